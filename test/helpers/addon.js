'use strict';
// Where the built add-ons and test engines are, for the target this process
// runs on: build/win32-ia32 or build/win32-x64 under 32-bit or 64-bit Windows
// Node.js, build/linux-x64 on Linux.
// ADDON_DIR overrides it (the sanitizer run uses build/linux-x64-asan).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const root = path.resolve(__dirname, '..', '..');
const isWindows = process.platform === 'win32';
const buildDir = process.env.ADDON_DIR
  ? path.resolve(process.env.ADDON_DIR)
  : path.join(root, 'build', isWindows ? `win32-${process.arch}` : 'linux-x64');
const libSuffix = isWindows ? '.dll' : '.so';

function addonPath(name) {
  return path.join(buildDir, `${name}.node`);
}

function loadAddon(name) {
  return require(addonPath(name));
}

// The path of a test engine: 'engine', 'engine-minimal', 'engine-without-<export>',
// 'engine-luajit' (the suites that run with each engine take its path from
// helpers/engines.js). The default is 'engine'.
function enginePath(name = 'engine') {
  return path.join(buildDir, 'fixtures', name + libSuffix);
}

const requiredExports = fs
  .readFileSync(path.join(buildDir, 'fixtures', 'required-exports.txt'), 'utf8')
  .split('\n')
  .filter(Boolean);

// A fresh folder for one test, removed when the process exits.
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vimbrel-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A private copy of the test engine: a library file that no other test has
// loaded, so a test can watch it load and unload.
function engineCopy(dir = tempDir(), file = `engine-${process.pid}-${Math.random().toString(36).slice(2)}${libSuffix}`) {
  const target = path.join(dir, file);
  fs.copyFileSync(enginePath(), target);
  return target;
}

// Which of `files` are loaded in this process, by file name. (A report is
// slow to take under Wine: a few seconds.)
function loadedAmong(files) {
  const loaded = new Set(
    process.report.getReport().sharedObjects.map((lib) => path.basename(lib.replace(/\\/g, '/')).toLowerCase()),
  );
  return files.filter((file) => loaded.has(path.basename(file).toLowerCase()));
}

// Whether a library of that file name is loaded in this process.
function isLoaded(file) {
  return loadedAmong([file]).length === 1;
}

// The garbage collector, whatever flags the test runner gave this process
// (some runners start a test file without --expose-gc): V8 takes the flag at
// run time, and a context made after that has `gc` as a global.
function gc() {
  if (typeof global.gc !== 'function') {
    v8.setFlagsFromString('--expose-gc');
    global.gc = vm.runInNewContext('gc');
  }
  global.gc();
}

// Runs the garbage collector until `done()` holds, giving deferred
// finalizers their turn in between. Returns whether it held.
async function collectUntil(done, rounds = 20) {
  for (let i = 0; i < rounds; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
    if (done()) return true;
  }
  return false;
}

module.exports = {
  addonPath,
  buildDir,
  collectUntil,
  engineCopy,
  enginePath,
  gc,
  isLoaded,
  isWindows,
  libSuffix,
  loadedAmong,
  loadAddon,
  requiredExports,
  tempDir,
};
