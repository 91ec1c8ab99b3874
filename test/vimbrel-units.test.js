'use strict';
// The host's pure units, each driven directly through the test-only
// vimbrel-units add-on (test/fixtures/units) with a table of cases; the
// suites of dostring and run reach them only end to end.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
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
