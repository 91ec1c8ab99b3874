'use strict';
// The module's export `new`, the LuaObject class, and loading engines.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  collectUntil,
  engineCopy,
  enginePath,
  isLoaded,
  isWindows,
  libSuffix,
  loadAddon,
  tempDir,
} = require('./helpers/addon');
const { engineLog } = require('./helpers/engine-log');
const { assertPlainError } = require('./helpers/errors');
const { runWorker } = require('./helpers/worker');

const vimbrel = loadAddon('vimbrel');
const METHODS = ['close', 'mount', 'umount', 'vroot', 'reset', 'dostring', 'run', 'setOutput', 'free', 'runAsync'];

test('the module exports a nameless function, new, and the LuaError class', () => {
  assert.deepEqual(Object.keys(vimbrel), ['new', 'LuaError']);
  assert.equal(typeof vimbrel.new, 'function');
  assert.equal(vimbrel.new.name, '');
  assert.equal(vimbrel.LuaError.name, 'LuaError');
  assert.ok(new vimbrel.LuaError('x') instanceof Error);
  assert.equal(new vimbrel.LuaError('x').name, 'LuaError');
});

test('a LuaObject carries its methods on a prototype that cannot be changed', () => {
  'use strict';
  const obj = vimbrel.new(enginePath());
  const proto = Object.getPrototypeOf(obj);
  assert.equal(proto.constructor.name, 'LuaObject');
  assert.deepEqual(Object.keys(proto), []);
  const own = Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor');
  assert.deepEqual(own, METHODS);
  const close = proto.close;
  assert.throws(() => {
    proto.close = () => 'replaced';
  }, TypeError);
  assert.equal(proto.close, close);
  obj.free();
});

test('new refuses anything but exactly one primitive string', () => {
  const good = enginePath();
  const cases = [[], [5], [null], [undefined], [{}], [new String(good)], [good, good]];
  for (const args of cases) {
    assertPlainError(() => vimbrel.new(...args), 'Invalid argument');
  }
});

test('the class constructor cannot be called directly without new or without a string', () => {
  const obj = vimbrel.new(enginePath());
  const LuaObject = obj.constructor;
  assert.throws(() => LuaObject(enginePath()), {
    name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'",
  });
  assert.throws(() => new LuaObject(5), TypeError);
  assert.throws(() => new LuaObject(), TypeError);
  obj.free();
});

test('objects from one path share one load, released by the last free()', () => {
  // The test engine numbers its calls per load: a fresh load starts at 1.
  const log = engineLog();
  const lib = engineCopy();
  const seqOfReset = (obj) => {
    log.clear();
    obj.reset();
    return log.entries()[0].seq;
  };
  const a = vimbrel.new(lib);
  const b = vimbrel.new(lib);
  assert.equal(seqOfReset(a), 1);
  assert.equal(seqOfReset(b), 2);
  a.free();
  assert.equal(seqOfReset(b), 3, 'unloaded while b still holds it');
  b.free();
  assert.equal(isLoaded(lib), false);
  // A later object loads it afresh.
  const c = vimbrel.new(lib);
  assert.equal(seqOfReset(c), 1);
  c.free();
});

test('garbage collection releases each object\'s load', async () => {
  const log = engineLog();
  const lib = engineCopy();
  let a = vimbrel.new(lib);
  let b = vimbrel.new(lib);
  let c = vimbrel.new(lib);
  b.free();
  // An object collected with an open Lua state: the state is closed
  // without the shutdown chunk.
  c.dostring('function onshutdown() system.log("shutdown hook") end');
  assert.ok(isLoaded(lib));
  a = b = c = null;
  assert.ok(await collectUntil(() => !isLoaded(lib)), 'library still loaded after collection');
  assert.deepEqual(log.calls(), []);
});

test('paths are passed to the loader whole and as Unicode', () => {
  const base = tempDir();
  // Letters outside ASCII, in the folder and the file name.
  const dir = path.join(base, 'Ünïcödé-目录');
  fs.mkdirSync(dir);
  const unicode = engineCopy(dir, `引擎-${process.pid}${libSuffix}`);
  vimbrel.new(unicode).free();

  // Exactly 259 UTF-16 units, the longest path a 260-unit buffer holds.
  const file = `e${libSuffix}`;
  let deep = base;
  while (deep.length + 1 + file.length < 259) {
    const room = 259 - (deep.length + 1 + file.length) - 1;
    deep = path.join(deep, 'd'.repeat(Math.max(1, Math.min(100, room))));
  }
  const p259 = path.join(deep, file);
  if (p259.length === 259) {
    fs.mkdirSync(deep, { recursive: true });
    engineCopy(deep, file);
    vimbrel.new(p259).free();
  } else {
    assert.fail(`could not build a 259-unit path (got ${p259.length})`);
  }

  // A NUL character ends the name.
  vimbrel.new(enginePath() + '\0ignored').free();

  // Longer paths go to the loader whole, never cut down to another file's
  // name: here the 300-unit path names no file.
  const long = path.join(base, 'x'.repeat(200), 'y'.repeat(90) + libSuffix);
  assertPlainError(() => vimbrel.new(long), 'No such file or directory');
});

test('a path longer than 259 units that names a library', () => {
  const base = tempDir();
  const deep = path.join(base, 'a'.repeat(150), 'b'.repeat(150));
  fs.mkdirSync(deep, { recursive: true });
  // More than 300 units.
  const lib = engineCopy(deep, `e${libSuffix}`);
  // Linux loads it. The Windows loader refuses paths past 259 units unless
  // long paths are enabled. Either way the add-on reports what happened: a
  // loaded engine runs, a refusal is the load error with the system's
  // reason, and nothing of it stays loaded.
  let obj;
  try {
    obj = vimbrel.new(lib);
  } catch (err) {
    assert.equal(isWindows, true, `refused on Linux: ${err.cause}`);
    assert.equal(Object.getPrototypeOf(err), Error.prototype);
    assert.equal(err.message, 'No such file or directory');
    assert.match(err.cause, /\S.* \(error \d+\)$/);
  }
  if (obj) {
    assert.equal(obj.dostring('return 6 * 7'), 42);
    obj.free();
  }
  assert.equal(isLoaded(lib), false);
});

test('every worker thread constructs through its own class', async () => {
  const before = vimbrel.new(enginePath());
  const proto = Object.getPrototypeOf(before);
  before.free();
  const run = () => runWorker('class-name');
  const names = await Promise.all([run(), run(), run()]);
  assert.deepEqual(names, ['LuaObject', 'LuaObject', 'LuaObject']);
  // The main environment's class is the one it had before the workers came
  // and went, and still constructs working objects.
  const obj = vimbrel.new(enginePath());
  assert.equal(Object.getPrototypeOf(obj), proto);
  assert.equal(obj.dostring('return 1 + 1'), 2);
  obj.free();
});
