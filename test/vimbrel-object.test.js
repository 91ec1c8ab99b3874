'use strict';
// LuaObject's engine commands and its life cycle: close, free, mount,
// umount, vroot, reset.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { enginePath, loadAddon } = require('./helpers/addon');
const { engineLog } = require('./helpers/engine-log');
const { assertPlainError } = require('./helpers/errors');

const vimbrel = loadAddon('vimbrel');
const log = engineLog();

function fresh() {
  log.clear();
  return vimbrel.new(enginePath());
}

test('refused calls throw "Invalid argument" and reach no engine entry point', () => {
  const obj = fresh();
  const refused = [
    ['mount'],
    ['mount', 'a'],
    ['mount', 'a', 'b', 'c'],
    ['mount', 1, 'b'],
    ['mount', 'a', 2],
    ['mount', new String('a'), 'b'],
    ['umount'],
    ['umount', 'a', 'b'],
    ['umount', null],
    ['vroot'],
    ['vroot', 'a', 'b'],
    ['vroot', {}],
    ['reset', 1],
    ['reset', undefined],
    ['close', 1],
    ['free', 1],
  ];
  for (const [method, ...args] of refused) {
    assertPlainError(() => obj[method](...args), 'Invalid argument');
  }
  assert.deepEqual(log.calls(), []);
  // free(1) changed nothing: the library is still bound.
  obj.reset();
  assert.deepEqual(log.calls(), [['resetScore']]);
  obj.free();
});

test('strings reach the engine as NUL-terminated UTF-8', () => {
  const obj = fresh();
  assert.equal(obj.mount('', ''), undefined);
  assert.equal(obj.mount('archiv ü.rom', '/日本'), undefined);
  assert.equal(obj.umount('/mnt'), undefined);
  assert.equal(obj.vroot('C:\\Spiele\\Ölpreis'), undefined);
  obj.vroot('ab\0cd');
  assert.equal(obj.reset(), undefined);
  assert.deepEqual(log.calls(), [
    ['mountROMFS', '', ''],
    ['mountROMFS', 'archiv ü.rom', '/日本'],
    ['umountROMFS', '/mnt'],
    ['initVROOTUTF8', 'C:\\Spiele\\Ölpreis'],
    ['initVROOTUTF8', 'ab'],
    ['resetScore'],
  ]);
  obj.free();
});

test('mount and umount report any result but 0, as the cause; vroot and reset ignore theirs', () => {
  const obj = fresh();
  for (const rc of [1, -1, 2147483647, -2147483648]) {
    for (const [method, args] of [['mount', [`rc=${rc}`, 'x']], ['umount', [`rc=${rc}`]]]) {
      assertPlainError(() => obj[method](...args), 'No such file or directory', method);
      // The engine's return code is the cause, as `new Error(message, { cause })` sets it.
      assert.throws(() => obj[method](...args), (err) => {
        assert.deepEqual(Object.getOwnPropertyDescriptor(err, 'cause'), {
          value: rc,
          writable: true,
          enumerable: false,
          configurable: true,
        }, `${method} ${rc}`);
        return true;
      });
    }
  }
  obj.mount('rc=0', 'x');
  obj.umount('rc=0');
  // The test engine's initVROOTUTF8 and resetScore return 7.
  obj.vroot('rc=5');
  obj.reset();
  obj.free();
});

test('close and free on objects that hold no Lua state', () => {
  const obj = fresh();
  assert.equal(obj.close(), undefined);
  assert.equal(obj.close(), undefined);
  assert.equal(obj.free(), undefined);
  // Released: engine commands are refused, close and free do nothing.
  for (const [method, ...args] of [['mount', 'a', 'b'], ['umount', 'a'], ['vroot', 'a'], ['reset']]) {
    assertPlainError(() => obj[method](...args), 'Invalid argument');
  }
  assert.equal(obj.close(), undefined);
  assert.equal(obj.free(), undefined);
  assert.deepEqual(log.calls(), []);
});

test('objects from one path share the engine\'s global state', () => {
  const a = fresh();
  const b = vimbrel.new(enginePath());
  a.reset();
  b.reset();
  a.reset();
  const seqs = log.entries().map((e) => e.seq);
  assert.deepEqual(seqs, [seqs[0], seqs[0] + 1, seqs[0] + 2]);
  a.free();
  b.free();
});

test('close ends an open state with the shutdown chunk; refused, it leaves it open', () => {
  const obj = fresh();
  obj.dostring('kept = 1');
  assert.throws(() => obj.close('now'), { message: 'Invalid argument' });
  assert.throws(() => obj.free('now'), { message: 'Invalid argument' });
  assert.equal(obj.dostring('return kept'), 1);
  assert.deepEqual(log.calls(), []);
  assert.equal(obj.close(), undefined);
  assert.deepEqual(log.calls(), [['shutdown']]);
  assert.equal(obj.dostring('return kept'), undefined);
  // free() closes a state the same way before it releases the library.
  obj.dostring('kept = 2');
  obj.free();
  assert.deepEqual(log.calls(), [['shutdown'], ['shutdown']]);
});
