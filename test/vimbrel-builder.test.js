'use strict';
// The converter's JavaScript builder (vimbrel/src/convert/builder.js) on its
// own, as the add-on compiles it: a factory given a prototype, a define
// function, Array.prototype, the record's kinds by name and a compiler of
// shapes' creators (which the builder does without when it is not given),
// returning
// build(record, length, indicesFree, first, last, newNames, ...names,
// ...values). The records here are written with a small encoder that uses
// the kinds' names from record.h, where the walk and both builders take
// them from (the format is described there).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { test } = require('node:test');

const { buildDir } = require('./helpers/addon');
const { recordKinds } = require('./helpers/record-kinds');

const source = fs.readFileSync(path.join(__dirname, '..', 'vimbrel', 'src', 'convert', 'builder.js'), 'utf8');
const kinds = recordKinds();
const units = require(path.join(buildDir, 'fixtures', 'vimbrel-units.node'));
const { kNamedKey, kNumberKey, kNumber, kFalse, kTrue, kUndefined, kTable, kStored, kArrayTable, kMadeTable,
  kArrayRootFirst } = kinds;

// The encoder: a chunk is blocks, a block is a table's number and its
// pairs, a pair is a key (a name's number, or a number key) and a value.
const chunk = (...blocks) => blocks.flat();
const block = (table, ...pairs) => [table, pairs.length, ...pairs.flat()];
const named = (name, value) => [kNamedKey, name, ...value];
const numbered = (key, value) => [kNumberKey, key, ...value];
const number = (n) => [kNumber, n];
const FALSE = [kFalse, 0];
const TRUE = [kTrue, 0];
const UNDEFINED = [kUndefined, 0];
const table = (n) => [kTable, n];
const arrayTable = (n) => [kArrayTable, n];
// A table whose object a block of its own, earlier in the record, made.
const made = (n) => [kMadeTable, n];
const stored = (n) => [kStored, n];

// The add-on's define is native; this one does the same and counts.
// With `shapes`, the builder is also given a compileShape that makes the
// creators from the add-on's own source of them (shapeSource, through the
// test-only units add-on) and keeps the shapes it compiled (`compiled`, each
// name with its value's kind).
const builder = (proto, arrayProto = Array.prototype, shapes = false) => {
  const defined = [];
  const compiled = [];
  const define = (object, key, value) => {
    defined.push(String(key));
    Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  };
  const compileShape = (r, at, count, names) => {
    const shapeNames = [];
    const shapeKinds = [];
    for (let k = 0; k < count; k++) {
      shapeNames.push(names[r[at + 4 * k + 1]]);
      shapeKinds.push(r[at + 4 * k + 2]);
    }
    compiled.push(shapeNames.map((name, k) => `${name}:${shapeKinds[k]}`));
    return vm.runInThisContext(units.shapeSource(shapeNames, shapeKinds));
  };
  const factory = vm.runInThisContext(source);
  const build = shapes ? factory(proto, define, arrayProto, kinds, compileShape) : factory(proto, define, arrayProto, kinds);
  return { build, defined, compiled };
};
const record = (numbers) => new Float64Array(numbers);
// One whole conversion in one chunk.
const once = (build, numbers, names, values = [], indicesFree = false, first = true) =>
  build(record(numbers), numbers.length, indicesFree, first, true, names.length, ...names, ...values);

test('reads every kind that record.h names, and each has its own number', () => {
  for (const name of ['kNamedKey', 'kNumberKey', 'kNumber', 'kFalse', 'kTrue', 'kUndefined', 'kTable', 'kStored',
    'kArrayTable', 'kMadeTable', 'kArrayRootFirst']) {
    assert.ok(Number.isInteger(kinds[name]), name);
  }
  const values = [kNumber, kFalse, kTrue, kUndefined, kTable, kStored, kArrayTable, kMadeTable];
  assert.equal(new Set(values).size, values.length);
  assert.notEqual(kNamedKey, kNumberKey);
});

// { a: 1, b: 'x', c: { d: true }, 5: undefined }: names a b c d, value x.
const NAMES = ['a', 'b', 'c', 'd'];
const RECORD = chunk(
  block(0, named(0, number(1)), named(1, stored(0)), named(2, table(1)), numbered(5, UNDEFINED)),
  block(1, named(3, TRUE)),
);
const EXPECTED = { a: 1, b: 'x', c: { d: true }, 5: undefined };

test('builds the objects a record describes, with shared tables and every kind of value', () => {
  const { build } = builder(Object.prototype);
  assert.deepEqual(once(build, RECORD, NAMES, ['x']), EXPECTED);
  // A table met twice is one object; a cycle is kept.
  const cyclic = chunk(block(0, named(0, table(1)), named(1, table(1))), block(1, named(2, table(0))));
  const root = once(build, cyclic, ['a', 'b', 'up']);
  assert.equal(root.a, root.b);
  assert.equal(root.a.up, root);
  assert.deepEqual(Object.keys(root), ['a', 'b']);
});

test('defines the names and number keys that the prototype has, and assigns the rest', () => {
  const cases = [
    // [label, proto, indicesFree, record, names, values, built, defined]
    ['a name', { a: 1 }, false, block(0, named(0, number(7)), named(1, number(8))), ['a', 'b'], [], { a: 7, b: 8 }, ['a']],
    ['a string value is no name', { x: 1 }, false, block(0, named(0, stored(0))), ['a'], ['x'], { a: 'x' }, []],
    ['a number key', { 7: 1 }, false, block(0, numbered(7, number(7))), [], [], { 7: 7 }, ['7']],
    ['an index when indices are free', { 7: 1 }, true, block(0, numbered(7, number(7))), [], [], { 7: 7 }, []],
    ['a number key that is no index', { 0.5: 1 }, true, block(0, numbered(0.5, number(7))), [], [], { 0.5: 7 }, ['0.5']],
    ['false', {}, false, block(0, named(0, FALSE)), ['f'], [], { f: false }, []],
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
  const numbers = block(0, named(0, number(7)));
  const root = build(record(numbers), numbers.length, false, true, true, 1, 'a');
  assert.equal(called, 0);
  assert.deepEqual(Object.getOwnPropertyDescriptor(root, 'a'), { value: 7, writable: true, enumerable: true, configurable: true });
});

test('takes a conversion in chunks, keeping its objects and names, and starts afresh at the first', () => {
  const { build, defined } = builder({ bad: 1 });
  // Chunk 1: root { k0: 'v0', t: {...} } begun, with the names k0, t, bad.
  const one = chunk(block(0, named(0, stored(0)), named(1, table(1))), block(1, named(2, number(1))));
  build(record(one), one.length, false, true, false, 3, 'k0', 't', 'bad', 'v0');
  // Chunk 2: the same two tables go on with names of chunk 1 and a new one.
  const two = chunk(block(1, named(0, stored(0))), block(0, named(3, number(2)), named(2, number(9))));
  const root = build(record(two), two.length, false, false, true, 1, 'k1', 'v1');
  assert.deepEqual({ ...root }, { k0: 'v0', t: { bad: 1, k0: 'v1' }, k1: 2, bad: 9 });
  assert.deepEqual(defined, ['bad', 'bad']);
  // A new conversion numbers its names afresh: name 2 is now 'good'.
  const three = block(0, named(2, number(5)));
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

test('makes Arrays where the record names them, checking their indices against Array.prototype', () => {
  // [true, { list: ['x'] }] as a root Array, a nested object and an Array
  // met as a value; index 0 of the page's Array.prototype has a setter.
  let called = 0;
  const arrayProto = Object.create(Array.prototype, { 0: { set() { called++; }, configurable: true } });
  const { build, defined } = builder(Object.prototype, arrayProto);
  const numbers = chunk(
    block(0, numbered(0, TRUE), numbered(1, table(1))),
    block(1, named(0, arrayTable(2))),
    block(2, numbered(0, stored(0))),
  );
  const root = once(build, numbers, ['list'], ['x'], false, kArrayRootFirst);
  assert.ok(Array.isArray(root));
  assert.ok(Array.isArray(root[1].list));
  assert.deepEqual(root, [true, { list: ['x'] }]);
  assert.equal(called, 0);
  assert.deepEqual(defined, ['0', '0']);
  // Any other first chunk makes its root a plain object.
  assert.ok(!Array.isArray(once(build, block(0, numbered(0, TRUE)), [], [], false, true)));
});

test('makes the tables of a shape seen before with its creator, with the same results', () => {
  // A shape is a table's names with its values' kinds. Two tables of a: a
  // number, b: a text (as the walk records them: each table's pairs before
  // the pair that meets it); one of a: the root (not made yet), b: a made
  // table; one of b, a; one that has a number key; one of a, b: false; two
  // that hold themselves under b; then the root, which holds them all and
  // itself, and a list of records of one shape (made, then put in the list
  // under an index, one after another).
  const numbers = chunk(
    block(1, named(0, number(1)), named(1, stored(0))),
    block(2, named(0, number(2)), named(1, stored(1))),
    block(3, named(0, table(0)), named(1, made(1))),
    block(4, named(1, number(4)), named(0, UNDEFINED)),
    block(5, named(0, number(5)), numbered(7, FALSE)),
    block(6, named(0, number(6)), named(1, FALSE)),
    block(7, named(0, number(7)), named(1, table(7))),
    block(8, named(0, number(8)), named(1, table(8))),
    block(0, named(2, made(1)), named(3, made(2)), named(4, made(3)), named(5, made(4)), named(6, made(5))),
    block(0, named(7, made(6)), named(8, table(0)), named(9, made(7)), named(10, made(8)), named(11, table(9))),
    block(10, named(0, number(10))), block(9, numbered(1, made(10))),
    block(11, named(0, number(11))), block(9, numbered(2, made(11))),
    block(12, named(0, number(12))), block(9, numbered(3, made(12)), numbered(2 ** 31, made(12))),
    // Of one shape, the second holding itself: the creator leaves it to
    // the generic stores.
    block(13, named(0, number(13)), named(1, table(0))), block(14, named(0, number(14)), named(1, table(14))),
    block(0, named(12, made(13)), named(13, made(14))),
  );
  const names = ['a', 'b', 'one', 'two', 'three', 'four', 'five', 'six', 'self', 'seven', 'eight', 'list', 'thirteen',
    'fourteen'];
  const plain = builder(Object.prototype);
  const shaped = builder(Object.prototype, Array.prototype, true);
  const expected = once(plain.build, numbers, names, ['x', 'y']);
  for (let conversion = 0; conversion < 3; conversion++) {
    const root = once(shaped.build, numbers, names, ['x', 'y'], true);
    assert.deepEqual(root, expected);
    for (const name of ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight']) {
      assert.deepEqual(Object.keys(root[name]), Object.keys(expected[name]), name);
      assert.equal(Object.getPrototypeOf(root[name]), Object.prototype);
    }
    assert.equal(root.three.a, root);
    assert.equal(root.three.b, root.one);
    assert.equal(root.self, root);
    assert.equal(root.seven.b, root.seven);
    assert.equal(root.eight.b, root.eight);
    assert.deepEqual(root.list, { 1: { a: 10 }, 2: { a: 11 }, 3: { a: 12 }, [2 ** 31]: { a: 12 } });
    assert.equal(root.list[3], root.list[2 ** 31]);
    assert.equal(root.thirteen.b, root);
    assert.equal(root.fourteen.b, root.fourteen);
  }
  // a: number, b: text was seen a second time in the first conversion and
  // compiled once for all, as was the records' a: number; the others once in
  // each conversion; the table with a number key, and those that hold
  // themselves, never.
  const shape = (...pairs) => pairs.map(([name, kind]) => `${name}:${kind}`);
  assert.deepEqual(shaped.compiled, [
    shape(['a', kNumber], ['b', kStored]),
    shape(['a', kNumber]),
    shape(['a', kTable], ['b', kMadeTable]),
    shape(['b', kNumber], ['a', kUndefined]),
    shape(['a', kNumber], ['b', kFalse]),
    shape(['a', kNumber], ['b', kTable]),
  ]);
});

test('a creator defines its names past the prototype, "__proto__" included', () => {
  let called = 0;
  const names = ['toString', '__proto__', 'x'];
  const saved = names.map((name) => [name, Object.getOwnPropertyDescriptor(Object.prototype, name)]);
  const { build, compiled } = builder(Object.prototype, Array.prototype, true);
  const numbers = chunk(
    block(1, named(0, number(1)), named(1, number(2)), named(2, number(3))),
    block(2, named(0, number(4)), named(1, made(1)), named(2, number(6))),
    block(3, named(0, number(4)), named(1, made(1)), named(2, number(6))),
    block(0, numbered(1, made(1)), numbered(2, made(2)), numbered(3, made(3))),
  );
  let root;
  try {
    for (const [name] of saved) {
      Object.defineProperty(Object.prototype, name, { set() { called++; }, get() { called++; }, configurable: true });
    }
    root = once(build, numbers, names, [], true);
  } finally {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(Object.prototype, name, descriptor);
      else delete Object.prototype[name];
    }
  }
  assert.equal(called, 0);
  assert.equal(compiled.length, 1);
  const own = (value) => ({ value, writable: true, enumerable: true, configurable: true });
  for (const made of [root[2], root[3]]) {
    assert.deepEqual(Object.getOwnPropertyDescriptors(made), { toString: own(4), ['__proto__']: own(root[1]), x: own(6) });
    assert.equal(Object.getPrototypeOf(made), Object.prototype);
  }
});

test('a shape whose creator could not be made is built without one', () => {
  const factory = vm.runInThisContext(source);
  let asked = 0;
  const build = factory(Object.prototype, () => {}, Array.prototype, kinds, () => {
    asked++;
    return undefined;
  });
  const numbers = chunk(block(1, named(0, number(1))), block(2, named(0, number(2))), block(3, named(0, number(3))),
    block(0, numbered(1, table(1)), numbered(2, table(2)), numbered(3, table(3))));
  for (let conversion = 0; conversion < 2; conversion++) {
    assert.deepEqual(once(build, numbers, ['a'], [], true), { 1: { a: 1 }, 2: { a: 2 }, 3: { a: 3 } });
  }
  assert.equal(asked, 1);
});

test('builds a chain of tables whose first blocks come deepest first, in chunks, with and without indices free', () => {
  // Table t holds t + 1 under "next" (the walk records a table's pairs
  // before the pair that meets it): 3000 tables, deepest first.
  const depth = 3000;
  for (const indicesFree of [true, false]) {
    const { build } = builder(Object.prototype, Array.prototype, true);
    const numbers = [];
    for (let t = depth - 2; t >= 0; t--) numbers.push(...block(t, named(0, table(t + 1))));
    const half = 6 * Math.floor((depth - 1) / 2); // at a block's end
    build(record(numbers.slice(0, half)), half, indicesFree, true, false, 1, 'next');
    let node = build(record(numbers.slice(half)), numbers.length - half, indicesFree, false, true, 0);
    let length = 1;
    while (node.next !== undefined) {
      assert.deepEqual(Object.keys(node), ['next']);
      node = node.next;
      length++;
    }
    assert.equal(length, depth, `indicesFree ${indicesFree}`);
    assert.deepEqual(node, {});
  }
});
