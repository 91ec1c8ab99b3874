'use strict';
// The converter's JavaScript builder (vimbrel/src/convert/builder.js) on its
// own, as the add-on compiles it: a factory given a prototype and a define
// function, returning build(record, length, indicesFree, first, last,
// nameCount, ...names, ...values). A record holds blocks of a table's
// number, a pair count and the pairs, four numbers a pair: key kind (0 a
// name, by its number among the conversion's names; 1 a number), key,
// value kind (0 number, 1 false, 2 true, 3 undefined, 4 table, 5 a value
// of the chunk, by its number) and value.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { test } = require('node:test');

const source = fs.readFileSync(path.join(__dirname, '..', 'vimbrel', 'src', 'convert', 'builder.js'), 'utf8');
// The add-on's define is native; this one does the same and counts.
const builder = (proto) => {
  const defined = [];
  const define = (object, key, value) => {
    defined.push(String(key));
    Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  };
  return { build: vm.runInThisContext(source)(proto, define), defined };
};
const record = (numbers) => new Float64Array(numbers);
// One whole conversion in one chunk.
const once = (build, numbers, names, values = [], indicesFree = false) =>
  build(record(numbers), numbers.length, indicesFree, true, true, names.length, ...names, ...values);

// { a: 1, b: 'x', c: { d: true }, 5: undefined }: names a b c d, value x.
const NAMES = ['a', 'b', 'c', 'd'];
const RECORD = [0, 4, 0, 0, 0, 1, 0, 1, 5, 0, 0, 2, 4, 1, 1, 5, 3, 0, 1, 1, 0, 3, 2, 0];
const EXPECTED = { a: 1, b: 'x', c: { d: true }, 5: undefined };

test('builds the objects a record describes, with shared tables and every kind of value', () => {
  const { build } = builder(Object.prototype);
  assert.deepEqual(once(build, RECORD, NAMES, ['x']), EXPECTED);
  // A table met twice is one object; a cycle is kept.
  const cyclic = [0, 2, 0, 0, 4, 1, 0, 1, 4, 1, 1, 1, 0, 2, 4, 0];
  const root = once(build, cyclic, ['a', 'b', 'up']);
  assert.equal(root.a, root.b);
  assert.equal(root.a.up, root);
  assert.deepEqual(Object.keys(root), ['a', 'b']);
});

test('defines the names and number keys that the prototype has, and assigns the rest', () => {
  const cases = [
    // [label, proto, indicesFree, record, names, values, built, defined]
    ['a name', { a: 1 }, false, [0, 2, 0, 0, 0, 7, 0, 1, 0, 8], ['a', 'b'], [], { a: 7, b: 8 }, ['a']],
    ['a string value is no name', { x: 1 }, false, [0, 1, 0, 0, 5, 0], ['a'], ['x'], { a: 'x' }, []],
    ['a number key', { 7: 1 }, false, [0, 1, 1, 7, 0, 7], [], [], { 7: 7 }, ['7']],
    ['an index when indices are free', { 7: 1 }, true, [0, 1, 1, 7, 0, 7], [], [], { 7: 7 }, []],
    ['a number key that is no index', { 0.5: 1 }, true, [0, 1, 1, 0.5, 0, 7], [], [], { 0.5: 7 }, ['0.5']],
  ];
  for (const [label, proto, indicesFree, numbers, names, values, built, defined] of cases) {
    const b = builder(proto);
    assert.deepEqual({ ...once(b.build, numbers, names, values, indicesFree) }, built, label);
    assert.deepEqual(b.defined, defined, label);
  }
  // A setter of the prototype is never reached: `define` defines past it.
  let called = 0;
  const withSetter = Object.create(null, { a: { set() { called++; }, configurable: true } });
  const { build } = builder(withSetter);
  const numbers = [0, 1, 0, 0, 0, 7];
  const root = build(record(numbers), numbers.length, false, true, true, 1, 'a');
  assert.equal(called, 0);
  assert.deepEqual(Object.getOwnPropertyDescriptor(root, 'a'), { value: 7, writable: true, enumerable: true, configurable: true });
});

test('takes a conversion in chunks, keeping its objects and names, and starts afresh at the first', () => {
  const { build, defined } = builder({ bad: 1 });
  // Chunk 1: root { k0: 'v0', t: {...} } begun, with the names k0, t, bad.
  const one = [0, 2, 0, 0, 5, 0, 0, 1, 4, 1, 1, 1, 0, 2, 0, 1];
  build(record(one), one.length, false, true, false, 3, 'k0', 't', 'bad', 'v0');
  // Chunk 2: the same two tables go on with names of chunk 1 and a new one.
  const two = [1, 1, 0, 0, 5, 0, 0, 2, 0, 3, 0, 2, 0, 2, 0, 9];
  const root = build(record(two), two.length, false, false, true, 1, 'k1', 'v1');
  assert.deepEqual({ ...root }, { k0: 'v0', t: { bad: 1, k0: 'v1' }, k1: 2, bad: 9 });
  assert.deepEqual(defined, ['bad', 'bad']);
  // A new conversion numbers its names afresh: name 2 is now 'good'.
  const three = [0, 1, 0, 2, 0, 5];
  assert.deepEqual({ ...build(record(three), three.length, false, true, true, 3, 'x', 'y', 'good') }, { good: 5 });
  assert.deepEqual(defined, ['bad', 'bad']);
});

test('iterates no array, so a page that replaced the array iterator never runs', () => {
  const { build } = builder(Object.prototype);
  // Made before the iterator is replaced: a typed array made from an array
  // iterates it.
  const args = [record(RECORD), RECORD.length, false, true, true, NAMES.length].concat(NAMES, ['x']);
  const values = Array.prototype[Symbol.iterator];
  let ran = 0;
  Array.prototype[Symbol.iterator] = function () {
    ran++;
    return Reflect.apply(values, this, []);
  };
  let root;
  try {
    // Reflect.apply takes its arguments as an array-like, without iterating.
    root = Reflect.apply(build, undefined, args);
  } finally {
    Array.prototype[Symbol.iterator] = values;
  }
  assert.equal(ran, 0);
  assert.deepEqual(root, EXPECTED);
});
