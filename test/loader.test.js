'use strict';
// The package's loader (index.js at the top of the project), over package
// folders laid out in a temporary folder with this target's add-ons in
// prebuilds/<platform>-<arch>/: which binary it picks, when it loads it, and
// what it says when there is none.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { addonPath, buildDir, enginePath } = require('./helpers/addon');

const root = path.resolve(__dirname, '..');
const platformTag = `${process.platform}-${process.arch}`;
const sentrelBuilt = fs.existsSync(addonPath('sentrel'));

// The layouts go under the build folder and are removed by the next run, not
// at exit: Windows cannot delete a library that is still loaded.
const scratch = path.join(buildDir, 'loader-test');
fs.rmSync(scratch, { recursive: true, force: true });
let folders = 0;
function tempDir() {
  const dir = path.join(scratch, String(folders++));
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Lays out a package folder: the loader, and for each platform tag the named
// binaries (this target's own for the running platform, a file that is no
// library for any other). Returns the folder.
function layout(binaries, folder = path.join(tempDir(), 'vimbrel-sentrel'), prebuilds = folder) {
  fs.mkdirSync(folder, { recursive: true });
  for (const file of ['index.js', 'index.mjs']) fs.copyFileSync(path.join(root, file), path.join(folder, file));
  for (const [tag, names] of Object.entries(binaries)) {
    fs.mkdirSync(path.join(prebuilds, 'prebuilds', tag), { recursive: true });
    for (const name of names) {
      const target = path.join(prebuilds, 'prebuilds', tag, `${name}.node`);
      if (tag === platformTag) fs.copyFileSync(addonPath(name), target);
      else fs.writeFileSync(target, 'not a library for this platform');
    }
  }
  return folder;
}

test('the loader loads nothing until an add-on is asked for', () => {
  const loader = require(layout({ [platformTag]: ['vimbrel'], 'plan9-mips': ['sentrel'] }));
  assert.deepEqual(Object.keys(loader), ['vimbrel', 'sentrel']);
  // Asking for vimbrel works although sentrel has no binary here.
  const vimbrel = loader.vimbrel;
  assert.equal(typeof vimbrel.new, 'function');
  assert.equal(loader.vimbrel, vimbrel);
  const lua = vimbrel.new(enginePath());
  assert.equal(lua.dostring('return 40 + 2'), 42);
  lua.free();
});

test('an add-on with no binary for the platform throws, naming the platform and what there is', async (t) => {
  const cases = [
    {
      name: 'the add-on is built for other platforms only',
      binaries: { [platformTag]: ['vimbrel'], 'plan9-mips': ['sentrel'], 'beos-ppc': ['sentrel', 'vimbrel'] },
      ask: 'sentrel',
      message: `vimbrel-sentrel: sentrel has no binary for ${platformTag}. sentrel is built for: beos-ppc, plan9-mips; ${platformTag} has: vimbrel.`,
    },
    {
      name: 'nothing is built for the platform',
      binaries: { 'plan9-mips': ['vimbrel', 'sentrel'] },
      ask: 'vimbrel',
      message: `vimbrel-sentrel: vimbrel has no binary for ${platformTag}. vimbrel is built for: plan9-mips; ${platformTag} has: no add-on.`,
    },
    {
      name: 'the package has no prebuilds at all',
      binaries: {},
      ask: 'sentrel',
      message: `vimbrel-sentrel: sentrel has no binary for ${platformTag}. sentrel is built for: no platform; ${platformTag} has: no add-on.`,
    },
  ];
  for (const { name, binaries, ask, message } of cases) {
    await t.test(name, () => {
      const loader = require(layout(binaries));
      for (let attempt = 0; attempt < 2; attempt++) {
        assert.throws(() => loader[ask], (error) => {
          assert.equal(error.constructor, Error);
          assert.equal(error.code, 'ERR_NO_PREBUILT_BINARY');
          assert.equal(error.message, message);
          return true;
        });
      }
    });
  }
});

test('which add-ons a platform has is read from the files', { skip: !sentrelBuilt && `${platformTag} builds no sentrel.node` }, () => {
  const loader = require(layout({ [platformTag]: ['vimbrel', 'sentrel'] }));
  assert.equal(typeof loader.sentrel.start, 'function');
  assert.equal(typeof loader.sentrel.stop, 'function');
  assert.equal(loader.sentrel.stop(), false);
});

test('inside an Electron app.asar the binaries are taken from app.asar.unpacked', () => {
  const app = tempDir();
  const folder = path.join(app, 'app.asar', 'node_modules', 'vimbrel-sentrel');
  layout({}, folder);
  layout({ [platformTag]: ['vimbrel'] }, path.join(app, 'app.asar.unpacked', 'node_modules', 'vimbrel-sentrel'));
  assert.equal(typeof require(folder).vimbrel.new, 'function');
});

test('ES modules get the add-ons as named exports and the CommonJS exports as the default', async () => {
  const folder = layout({ [platformTag]: ['vimbrel'], 'plan9-mips': ['sentrel'] });
  const esm = await import(pathToFileURL(path.join(folder, 'index.mjs')).href);
  const cjs = require(folder);
  assert.deepEqual(Object.keys(esm).sort(), ['default', 'sentrel', 'vimbrel']);
  assert.equal(esm.default, cjs);
  assert.equal(esm.vimbrel, cjs.vimbrel);
  const lua = esm.vimbrel.new(enginePath());
  assert.equal(lua.dostring('return 6 * 7'), 42);
  lua.free();
  // An add-on without a binary does not fail the import: every use of its
  // name throws what reading it from the CommonJS exports throws.
  let expected;
  assert.throws(() => cjs.sentrel, (error) => (expected = error) instanceof Error);
  for (const use of [() => esm.sentrel.start, () => 'start' in esm.sentrel, () => Object.keys(esm.sentrel)]) {
    assert.throws(use, (error) => {
      assert.equal(error.code, 'ERR_NO_PREBUILT_BINARY');
      assert.equal(error.message, expected.message);
      return true;
    });
  }
});
