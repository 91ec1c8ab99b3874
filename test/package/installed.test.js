'use strict';
// Run by scripts/test-package.sh from an application folder into which the
// packed package was installed with npm: the package as a user gets it, on
// the platform this Node.js runs on. TEST_ENGINE names the test engine
// library for that platform.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const platformTag = `${process.platform}-${process.arch}`;
const installed = path.dirname(require.resolve('vimbrel-sentrel/package.json'));
const prebuilds = path.join(installed, 'prebuilds');
const has = (tag, name) => fs.existsSync(path.join(prebuilds, tag, `${name}.node`));

test('the package installed from its tarball holds the loaders, the types, the documents and the prebuilds', () => {
  assert.equal(path.basename(path.dirname(installed)), 'node_modules');
  const files = fs.readdirSync(installed).sort();
  assert.deepEqual(files.filter((f) => !/^(readme|license)/i.test(f)), [
    'docs',
    'index.d.ts',
    'index.js',
    'index.mjs',
    'package.json',
    'prebuilds',
  ]);
  // The README's users' part cites docs/behaviour.md.
  assert.deepEqual(fs.readdirSync(path.join(installed, 'docs')), ['behaviour.md']);
  assert.match(fs.readFileSync(path.join(installed, 'README.md'), 'utf8'), /docs\/behaviour\.md/);
  assert.deepEqual(fs.readdirSync(prebuilds).sort(), ['linux-x64', 'win32-ia32', 'win32-x64']);
  for (const tag of ['linux-x64', 'win32-ia32', 'win32-x64']) {
    assert.ok(has(tag, 'vimbrel'), `${tag} has vimbrel.node`);
    for (const file of fs.readdirSync(path.join(prebuilds, tag))) {
      assert.match(file, /^(vimbrel|sentrel)\.node$/);
    }
  }
  // Every shipped build has the printer monitor.
  for (const tag of ['linux-x64', 'win32-ia32', 'win32-x64']) assert.ok(has(tag, 'sentrel'), `${tag} has sentrel.node`);
});

test('vimbrel from the installed package runs a chunk', () => {
  const { vimbrel } = require('vimbrel-sentrel');
  const lua = vimbrel.new(path.resolve(process.env.TEST_ENGINE));
  assert.equal(lua.dostring('return 6 * 7'), 42);
  const text = lua.dostring('return "hi"');
  assert.ok(text instanceof ArrayBuffer);
  assert.deepEqual([...new Uint8Array(text)], [0x68, 0x69]);
  assert.deepEqual(lua.dostring('return { answer = 42, yes = true }'), { answer: 42, yes: true });
  lua.free();
  // The binary is the one for this platform, out of the installed package.
  const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
  assert.deepEqual(loaded, [path.join(prebuilds, platformTag, 'vimbrel.node')]);
});

test('sentrel loads where the package has it and says why not elsewhere', () => {
  const addons = require('vimbrel-sentrel');
  if (has(platformTag, 'sentrel')) {
    assert.equal(typeof addons.sentrel.start, 'function');
    assert.equal(addons.sentrel.stop(), false);
  } else {
    assert.throws(() => addons.sentrel, {
      name: 'Error',
      code: 'ERR_NO_PREBUILT_BINARY',
      message: new RegExp(`sentrel has no binary for ${platformTag}\\. sentrel is built for: .*win32-ia32, win32-x64`),
    });
  }
});
