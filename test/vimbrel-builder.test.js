'use strict';
// The converter's JavaScript builder (vimbrel/src/convert/builder.js) on its
// own, as the add-on compiles it: a factory given a prototype, returning
// [put, build]. A record holds blocks of a table's number, a pair count and
// the pairs, four numbers a pair: key kind (0 a stored name, 1 a number),
// key, value kind (0 number, 1 false, 2 true, 3 undefined, 4 table,
// 5 stored) and value.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { test } = require('node:test');

const source = fs.readFileSync(path.join(__dirname, '..', 'vimbrel', 'src', 'convert', 'builder.js'), 'utf8');
const builder = (proto) => vm.runInThisContext(source)(proto);
const record = (numbers) => new Float64Array(numbers);

// { a: 1, b: 'x', c: { d: true }, 5: undefined }, stored: a b x c d.
const STORED = ['a', 'b', 'x', 'c', 'd'];
const RECORD = [0, 4, 0, 0, 0, 1, 0, 1, 5, 2, 0, 3, 4, 1, 1, 5, 3, 0, 1, 1, 0, 4, 2, 0];
const EXPECTED = { a: 1, b: 'x', c: { d: true }, 5: undefined };

test('builds the objects a record describes, with shared tables and every kind of value', () => {
  const [, build] = builder(Object.prototype);
  assert.deepEqual(build(false, record(RECORD), RECORD.length, 2, 0, ...STORED), EXPECTED);
  // A table met twice is one object; a cycle is kept.
  const cyclic = [0, 2, 0, 0, 4, 1, 0, 1, 4, 1, 1, 1, 0, 2, 4, 0];
  const root = build(false, record(cyclic), cyclic.length, 2, 0, 'a', 'b', 'up');
  assert.equal(root.a, root.b);
  assert.equal(root.a.up, root);
  assert.deepEqual(Object.keys(root), ['a', 'b']);
});

test('gives up when a name or a number key is a property of the prototype', () => {
  const cases = [
    // [label, proto, indicesFree, record, stored, built]
    ['a stored name', { a: 1 }, false, [0, 1, 0, 0, 0, 7], ['a'], undefined],
    ['a string value', { x: 1 }, false, [0, 1, 0, 0, 5, 1], ['a', 'x'], undefined],
    ['a number key', { 7: 1 }, false, [0, 1, 1, 7, 0, 7], [], undefined],
    ['an index when indices are free', { 7: 1 }, true, [0, 1, 1, 7, 0, 7], [], { 7: 7 }],
    ['a number key that is no index', { 0.5: 1 }, true, [0, 1, 1, 0.5, 0, 7], [], undefined],
  ];
  for (const [label, proto, indicesFree, numbers, stored, built] of cases) {
    const [, build] = builder(proto);
    assert.deepEqual(build(indicesFree, record(numbers), numbers.length, 1, 0, ...stored), built, label);
  }
});

test('takes the stored values in batches of 1024 and starts afresh after each build', () => {
  const [put, build] = builder(Object.prototype);
  const names = Array.from({ length: 1030 }, (_, i) => `k${i}`);
  const numbers = [0, names.length];
  names.forEach((_, i) => numbers.push(0, i, 0, i));
  put(0, ...names.slice(0, 1024));
  const root = build(false, record(numbers), numbers.length, 1, 1024, ...names.slice(1024));
  assert.equal(Object.keys(root).length, 1030);
  assert.equal(root.k0, 0);
  assert.equal(root.k1029, 1029);
  // Nothing of that build is left: an unsafe name there does not taint the
  // next one, and the next one's batches are its own.
  const [, buildUnsafe] = builder({ bad: 1 });
  assert.equal(buildUnsafe(false, record([0, 1, 0, 0, 0, 1]), 6, 1, 0, 'bad'), undefined);
  assert.deepEqual(buildUnsafe(false, record([0, 1, 0, 0, 0, 1]), 6, 1, 0, 'good'), { good: 1 });
  assert.deepEqual(build(false, record(RECORD), RECORD.length, 2, 0, ...STORED), EXPECTED);
});

test('iterates no array, so a page that replaced the array iterator never runs', () => {
  const [put, build] = builder(Object.prototype);
  // Made before the iterator is replaced: a typed array made from an array
  // iterates it.
  const args = [false, record(RECORD), RECORD.length, 2, 0].concat(STORED);
  const values = Array.prototype[Symbol.iterator];
  let ran = 0;
  Array.prototype[Symbol.iterator] = function () {
    ran++;
    return Reflect.apply(values, this, []);
  };
  let root;
  try {
    // Reflect.apply takes its arguments as an array-like, without iterating.
    Reflect.apply(put, undefined, [0]);
    root = Reflect.apply(build, undefined, args);
  } finally {
    Array.prototype[Symbol.iterator] = values;
  }
  assert.equal(ran, 0);
  assert.deepEqual(root, EXPECTED);
});
