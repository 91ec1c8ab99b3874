'use strict';
// The host's pure units, each driven directly through the test-only
// vimbrel-units add-on (test/fixtures/units) with a table of cases; the
// suites of dostring and run reach them only end to end.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { inspect } = require('node:util');
const { buildDir } = require('./helpers/addon');
const { recordKinds } = require('./helpers/record-kinds');

const units = require(path.join(buildDir, 'fixtures', 'vimbrel-units.node'));
const bytes = (text) => Buffer.from(text, 'latin1');

test('readQuoted reads what %q writes and refuses anything else', () => {
  const cases = [
    // [literal, what it denotes or null]
    ['""', ''],
    ['"plain"', 'plain'],
    ['"a\\\\b"', 'a\\b'],
    ['"say \\"hi\\""', 'say "hi"'],
    ["\"it\\'s\"", "it's"],
    ['"line\\\nbreak"', 'line\nbreak'],
    ['"cr\\\rx"', 'cr\nx'],
    ['"pair\\\r\nx"', 'pair\nx'],
    ['"pair\\\n\rx"', 'pair\nx'],
    ['"\\a\\b\\f\\n\\r\\t\\v"', '\x07\b\f\n\r\t\v'],
    ['"\\0\\9\\65\\255"', '\x00\x09A\xff'],
    ['"\\0011"', '\x011'],
    ['"\\256"', null],
    ['"open', null],
    ['open"', null],
    ['"', null],
    ['', null],
    ["'single'", 'single'],
    ["'mixed\"", null],
    ['"bare " quote"', null],
    ['"bare \n line"', null],
    ['"bare \r return"', null],
    ['"escaped close\\"', null],
  ];
  for (const [literal, body] of cases) {
    const read = units.readQuoted(bytes(literal));
    assert.deepEqual(read === null ? null : read.toString('latin1'), body, JSON.stringify(literal));
  }
});

test('IdentityMap finds what it keeps, forgets it at each clear and survives its generation wrapping', () => {
  const cases = [
    // [label, steps, answers]
    ['empty', [['find', 8], ['size']], [-1, 0]],
    ['insert and find', [['insert', 8, 3], ['find', 8], ['find', 16], ['size']], [undefined, 3, -1, 1]],
    ['findOrInsert', [['findOrInsert', 8, 5], ['findOrInsert', 8, 6], ['find', 8]], [-1, 5, 5]],
    ['clear forgets', [['insert', 8, 3], ['clear'], ['find', 8], ['size'], ['findOrInsert', 8, 4]],
      [undefined, undefined, -1, 0, -1]],
    // Keys that share their low bits probe past each other.
    ['colliding keys', [['insert', 0x100000, 1], ['insert', 0x200000, 2], ['insert', 0x300000, 3],
      ['find', 0x100000], ['find', 0x200000], ['find', 0x300000]], [undefined, undefined, undefined, 1, 2, 3]],
    // The last generation before the wrap: clearing it starts over from
    // clean slots, so nothing of any earlier generation looks current.
    ['wrap-around', [['setGeneration', 0xffffffff], ['insert', 8, 7], ['find', 8], ['clear'], ['generation'],
      ['find', 8], ['findOrInsert', 8, 9], ['find', 8]], [undefined, undefined, 7, undefined, 1, -1, -1, 9]],
    // Slots stamped with generation 1 long ago would look current after a
    // wrap that kept them: the wrap clears them.
    ['stale stamps after the wrap', [['insert', 24, 1], ['setGeneration', 0xffffffff], ['clear'], ['find', 24]],
      [undefined, undefined, undefined, -1]],
  ];
  for (const [label, steps, answers] of cases) assert.deepEqual(units.identityMap(steps), answers, label);
  // Growing keeps every entry (16 slots at first, doubled at half full).
  const many = Array.from({ length: 1000 }, (_, i) => ['insert', (i + 1) * 8, i]);
  const found = Array.from({ length: 1000 }, (_, i) => ['find', (i + 1) * 8]);
  assert.deepEqual(units.identityMap([...many, ...found, ['size']]).slice(1000),
    [...Array.from({ length: 1000 }, (_, i) => i), 1000]);
});

test('number keys are named as String(n) names them', () => {
  const cases = [0, -0, 1, -1, 7, 0.5, -0.25, 2147483647, 2147483648, 4294967295, 4294967296, 2 ** 53, 2 ** 53 + 2,
    1e20, 1e21, 123456789012345680000, 1e-6, 1e-7, 1.5e-300, 1e300, -1e300, 5e-324, Number.MAX_VALUE, 1 / 3,
    Infinity, -Infinity, NaN];
  for (const n of cases) assert.equal(units.numberKeyName(n), String(n), String(n));
});

test('idleLevelsFor takes levels only when the stack is short, and refuses below what they can save', () => {
  // A whole run: 225 C levels of 11 KiB and 48 KiB; each idle level saves
  // 11 KiB less 384 bytes, and at most 197 are taken.
  const whole = 225 * 11 * 1024 + 48 * 1024;
  const saving = 11 * 1024 - 384;
  const cases = [
    // [bytes left, levels]
    [2 ** 31, 0],
    [whole, 0],
    [whole - 1, 1],
    [whole - saving, 1],
    [whole - saving - 1, 2],
    [whole - 197 * saving, 197],
    [whole - 197 * saving - 1, -1],
    [0, -1],
  ];
  for (const [left, levels] of cases) assert.equal(units.idleLevelsFor(left), levels, String(left));
});

test('numbers truncate toward zero to an int32, and anything out of range or NaN gives -2147483648', () => {
  const cases = [
    [0, 0], [-0, 0], [1.9, 1], [-1.9, -1], [2147483647, 2147483647], [2147483647.9, 2147483647],
    [-2147483648, -2147483648], [-2147483648.9, -2147483648], [2147483648, -2147483648],
    [-2147483649, -2147483648], [4294967296, -2147483648], [1e300, -2147483648], [Infinity, -2147483648],
    [-Infinity, -2147483648], [NaN, -2147483648],
  ];
  for (const [n, int32] of cases) assert.equal(units.truncateToInt32(n), int32, String(n));
  assert.ok(Object.is(units.truncateToInt32(-0.5), 0));
});

test('the add-on hands builder.js the kinds that record.h names', () => {
  assert.deepEqual(units.kinds(), recordKinds());
});

test("run's options read into the plain options, undefined as no option and Infinity as no limit", () => {
  const none = {
    named: false, name: '', allResults: false, stringsAsText: false, arrays: false, timed: false, timeoutMs: 0,
    counted: false, instructions: 0, capped: false, memory: 0, binary: false, waitMs: -1, abortable: false,
    args: null, signal: null,
  };
  const args = [1];
  const signal = new AbortController().signal;
  const likeSignal = { aborted: false, addEventListener() {} };
  // Memory is capped below SIZE_MAX; on a 64-bit target SIZE_MAX is past
  // 2^53, where every whole number is refused first.
  const sizeMax = units.sizeMax();
  const wide = sizeMax > 2 ** 53;
  const cases = [
    // [options, read with runAsync's signal, the fields that differ from none]
    [undefined, false, {}],
    [{}, false, {}],
    [[], false, {}],
    [{ args: undefined, name: undefined, results: undefined, strings: undefined, arrays: undefined, timeout: undefined,
      instructions: undefined, memory: undefined, binary: undefined, wait: undefined, signal: undefined }, true, {}],
    // Only own enumerable string keys are options.
    [Object.create({ bogus: 1 }), false, {}],
    [Object.defineProperty({}, 'bogus', { value: 1, enumerable: false }), false, {}],
    [{ [Symbol('bogus')]: 1 }, false, {}],
    [{ args }, false, { args }],
    [{ name: '' }, false, { named: true, name: '@' }],
    [{ name: 'tool.lua' }, false, { named: true, name: '@tool.lua' }],
    [{ results: 'first', strings: 'buffer', arrays: false, binary: false }, false, {}],
    [{ results: 'all', strings: 'text', arrays: true, binary: true }, false,
      { allResults: true, stringsAsText: true, arrays: true, binary: true }],
    [{ timeout: 5e-324 }, false, { timed: true, timeoutMs: 5e-324 }],
    [{ timeout: 0.5 }, false, { timed: true, timeoutMs: 0.5 }],
    [{ timeout: Infinity, instructions: Infinity, memory: Infinity }, false, {}],
    [{ instructions: 1 }, false, { counted: true, instructions: 1 }],
    [{ instructions: 2 ** 53 }, false, { counted: true, instructions: 2 ** 53 }],
    [{ memory: 1 }, false, { capped: true, memory: 1 }],
    [{ memory: 2 ** 53 }, false, wide ? { capped: true, memory: 2 ** 53 } : {}],
    ...(wide ? [] : [
      [{ memory: sizeMax - 1 }, false, { capped: true, memory: sizeMax - 1 }],
      [{ memory: sizeMax }, false, {}],
    ]),
    [{ wait: 0 }, false, { waitMs: 0 }],
    [{ wait: 2.5 }, false, { waitMs: 2.5 }],
    [{ wait: Infinity }, false, {}],
    [{ signal }, true, { abortable: true, signal }],
    // A signal is told by its shape, as Node's own APIs tell it.
    [{ signal: likeSignal }, true, { abortable: true, signal: likeSignal }],
    [{ get timeout() { return 7; } }, false, { timed: true, timeoutMs: 7 }],
  ];
  for (const [options, withSignal, fields] of cases) {
    const read = units.readRunOptions(options, withSignal);
    const label = `${inspect(options)}${withSignal ? ' (with a signal)' : ''}`;
    assert.deepEqual(read, { ...none, ...fields }, label);
    // The values handed back are the very ones given.
    if (fields.args) assert.equal(read.args, fields.args, label);
    if (fields.signal) assert.equal(read.signal, fields.signal, label);
  }
});

// The end-to-end suites check each option's refusal once; these are the
// boundaries they do not reach.
test("run's options refuse a wrong type with a TypeError and a number out of range with a RangeError", () => {
  const positive = 'a positive number or Infinity';
  const whole = 'a positive integer or Infinity';
  const cases = [
    // [options, read with runAsync's signal, error, message]
    [() => {}, false, TypeError, 'The options must be an object'],
    // An unknown name is refused whatever its value, undefined included.
    [{ bogus: undefined }, false, TypeError, 'Unknown option "bogus"'],
    [['x'], false, TypeError, 'Unknown option "0"'],
    [{ signal: undefined }, false, TypeError, 'Unknown option "signal"'],
    [{ args: new Uint8Array(1) }, false, TypeError, 'The "args" option must be an array'],
    [{ results: 1 }, false, TypeError, `The "results" option must be 'first' or 'all'`],
    [{ strings: 'TEXT' }, false, TypeError, `The "strings" option must be 'buffer' or 'text'`],
    [{ timeout: 1n }, false, TypeError, 'The "timeout" option must be a number'],
    [{ timeout: -0 }, false, RangeError, `The "timeout" option must be ${positive}`],
    [{ timeout: -5e-324 }, false, RangeError, `The "timeout" option must be ${positive}`],
    [{ timeout: -Infinity }, false, RangeError, `The "timeout" option must be ${positive}`],
    [{ instructions: 0 }, false, RangeError, `The "instructions" option must be ${whole}`],
    [{ instructions: 2 ** 53 + 2 }, false, RangeError, `The "instructions" option must be ${whole}`],
    [{ memory: -Infinity }, false, RangeError, `The "memory" option must be ${whole}`],
    [{ memory: 2 ** 53 + 2 }, false, RangeError, `The "memory" option must be ${whole}`],
    [{ wait: -5e-324 }, false, RangeError, 'The "wait" option must be 0 or more milliseconds, or Infinity'],
    [{ wait: -Infinity }, false, RangeError, 'The "wait" option must be 0 or more milliseconds, or Infinity'],
    [{ wait: NaN }, false, RangeError, 'The "wait" option must be 0 or more milliseconds, or Infinity'],
    [{ signal: null }, true, TypeError, 'The "signal" option must be an AbortSignal'],
    [{ signal: { aborted: 'no', addEventListener() {} } }, true, TypeError,
      'The "signal" option must be an AbortSignal'],
    [{ signal: { aborted: false } }, true, TypeError, 'The "signal" option must be an AbortSignal'],
  ];
  for (const [options, withSignal, type, message] of cases) {
    assert.throws(() => units.readRunOptions(options, withSignal),
      (err) => err.constructor === type && err.message === message, message);
  }
  // What a getter throws is the reader's exception.
  const mine = new Error('mine');
  assert.throws(() => units.readRunOptions({ get name() { throw mine; } }, false), (err) => err === mine);
});

test('a source is taken for a precompiled chunk by its first byte alone', () => {
  const cases = [
    // [bytes, length given or undefined for all, a precompiled chunk]
    ['', undefined, false],
    ['\x1b', undefined, true],
    ['\x1bLua', undefined, true],
    ['\x1bLJ', undefined, true],
    ['\x1bnot bytecode', undefined, true],
    // Only the first byte counts, and only within the source's length.
    ['\x1bLua', 0, false],
    ['\x1bLua', 1, true],
    ['a\x1b', undefined, false],
    ['\x00\x1bLua', undefined, false],
    [' \x1bLua', undefined, false],
    ['\x1c', undefined, false],
    ['\x9b', undefined, false],
  ];
  for (const [source, length, binary] of cases) {
    const label = `${JSON.stringify(source)}, length ${length ?? 'all'}`;
    assert.equal(units.isBinaryChunk(bytes(source), length), binary, label);
  }
});
