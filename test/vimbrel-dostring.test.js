'use strict';
// dostring: running chunks, their results as JavaScript values, and their
// failures; with each test engine.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { enginePath, loadAddon } = require('./helpers/addon');
const { describeEachEngine } = require('./helpers/engines');
const { installRenderer, STDERR } = require('./helpers/renderer');

const vimbrel = loadAddon('vimbrel');
const page = installRenderer();
describeEachEngine('dostring', (engine) => {
  const lua = vimbrel.new(engine.path);

  const bytes = (value) => [...new Uint8Array(value)];
  const text = (buffer) => Buffer.from(buffer).toString('utf8');

  test('a chunk\'s last result comes back', () => {
    const cases = [
      ['return 1, 2, 3', 3],
      ['return 5, nil', undefined],
      ['return nil, 5', 5],
      ['x = 1', undefined],
      ['return ...', undefined],
      ['return', undefined],
    ];
    for (const [source, expected] of cases) {
      assert.equal(lua.dostring(source), expected, source);
    }
    lua.dostring('kept = 41');
    assert.equal(lua.dostring('return kept + 1'), 42);
  });

  test('numbers are truncated to signed 32-bit integers', () => {
    const cases = [
      ['2.75', 2],
      ['-2.75', -2],
      ['-0.5', 0],
      ['2147483647.9', 2147483647],
      ['-2147483648.9', -2147483648],
      ['2147483648', -2147483648],
      ['1e300', -2147483648],
      ['-2147483649', -2147483648],
      ['0/0', -2147483648],
      ['1/0', -2147483648],
      ['-1/0', -2147483648],
    ];
    for (const [expr, expected] of cases) {
      assert.ok(Object.is(lua.dostring(`return ${expr}`), expected), `${expr} gave ${lua.dostring(`return ${expr}`)}`);
    }
  });

  test('scalars of every other type', () => {
    assert.equal(lua.dostring('return true'), true);
    assert.equal(lua.dostring('return false'), false);
    for (const source of ['return nil', 'return print', 'return coroutine.create(print)', 'return io.stdout', 'return newproxy()']) {
      assert.equal(lua.dostring(source), undefined, source);
    }
  });

  test('strings come back as ArrayBuffers of their exact bytes', () => {
    const cases = [
      ['"abc"', [0x61, 0x62, 0x63]],
      ['""', []],
      ['"a\\0b"', [0x61, 0, 0x62]],
      ['"\\0"', [0]],
      ['"\\255\\1"', [255, 1]],
      ['"ü"', [0xc3, 0xbc]],
    ];
    for (const [literal, expected] of cases) {
      const value = lua.dostring(`return ${literal}`);
      assert.ok(value instanceof ArrayBuffer, literal);
      assert.deepEqual(bytes(value), expected, literal);
    }
    const big = lua.dostring('return string.rep("xy", 100000)');
    assert.equal(big.byteLength, 200000);
  });

  test('tables become plain objects at any depth', () => {
    const seq = lua.dostring('return {10, 20}');
    assert.equal(Object.getPrototypeOf(seq), Object.prototype);
    assert.equal(Array.isArray(seq), false);
    assert.deepEqual(Object.keys(seq), ['1', '2']);
    assert.deepEqual([seq[1], seq[2]], [10, 20]);

    const nested = lua.dostring('return {a = {b = {c = "deep"}}, [true] = false, [-3] = 1}');
    assert.equal(text(nested.a.b.c), 'deep');
    assert.equal(nested.true, false);
    assert.equal(nested['-3'], 1);

    const withFunction = lua.dostring('return {f = print}');
    assert.ok('f' in withFunction);
    assert.equal(withFunction.f, undefined);

    assert.deepEqual(lua.dostring('return {}'), {});
    // "__proto__" is a key like any other: an own property, not the prototype.
    const proto = lua.dostring('return {__proto__ = {polluted = true}, other = 1}');
    assert.equal(Object.getPrototypeOf(proto), Object.prototype);
    assert.deepEqual(Object.keys(proto).sort(), ['__proto__', 'other']);
    assert.equal(Object.getOwnPropertyDescriptor(proto, '__proto__').value.polluted, true);
    assert.equal(proto.polluted, undefined);
    // Keys that give the same property name: one property.
    assert.deepEqual(Object.keys(lua.dostring('return {[1] = "n", ["1"] = "s"}')), ['1']);
    // Number keys give String(n) of the untruncated number: distinct numbers,
    // distinct properties.
    assert.deepEqual(Object.keys(lua.dostring('return {[1.25] = 1, [1.75] = 2}')).sort(), ['1.25', '1.75']);
    // Keys are always strings, even string keys of nested tables.
    const keyed = lua.dostring('return {[{1, 2}] = "t", name = {inner = "v"}}');
    assert.deepEqual(Object.keys(keyed).sort(), ['[object Object]', 'name']);
    assert.equal(text(keyed.name.inner), 'v');
  });

  test('a table that holds itself gives an object that holds itself', () => {
    const self = lua.dostring('local t = {} t.me = t t[t] = 1 return t');
    assert.equal(self.me, self);
    const shared = lua.dostring('local s = {v = 1} return {a = s, b = s, c = {d = s}}');
    assert.equal(shared.a, shared.b);
    assert.equal(shared.c.d, shared.a);
    const ring = lua.dostring('local a, b = {}, {} a.next = b b.next = a return a');
    assert.equal(ring.next.next, ring);
  });

  test('large tables convert like small ones', () => {
    // Large results are built another way than small ones; there too, keys of
    // different types that give one name leave the pair the traversal gives
    // last, and a table's identity holds.
    const { t, order } = lua.dostring(`
      local t = {}
      for i = 1, 60 do t[i] = i + 0.75 end
      t["5"] = "five"; t["17"] = 1e10; t[0] = -2.5; t[4294967294] = 3; t[4294967295] = 4; t[-1] = 5; t[1.5] = 6
      t.me = t
      local order = {}
      for k, v in pairs(t) do
        if k ~= "me" then order[#order + 1] = {type(k) == "number" and string.format("%.17g", k) or k, v} end
      end
      return {t = t, order = order}`);
    assert.equal(t.me, t);
    delete t.me;
    const expected = {};
    for (const [, pair] of Object.entries(order).sort(([a], [b]) => a - b)) {
      const [name, value] = [pair[1], pair[2]];
      expected[text(name)] = value instanceof ArrayBuffer ? text(value) : value;
    }
    const actual = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, v instanceof ArrayBuffer ? text(v) : v]));
    assert.deepEqual(actual, expected);
    assert.equal(Object.keys(actual).length, 65);
    assert.equal(actual['3'], 3);
    assert.equal(actual['4294967294'], 3);
  });

  test('many tables that hold themselves, their list, an earlier table or an empty one keep each of them', () => {
    // Enough tables for the builder's shapes, each of one set of names, whose
    // values are the table itself, the list that holds it (not made yet when
    // the first is made), the table before it and a new empty table.
    lua.dostring(`
      records = {}
      for i = 1, 70 do
        local t = {n = i, list = records, prev = records[i - 1] or false, empty = {}}
        t.self = t
        records[i] = t
      end`);
    for (let conversion = 0; conversion < 3; conversion++) {
      const records = lua.dostring('return records');
      const empties = new Set();
      for (let i = 1; i <= 70; i++) {
        const t = records[i];
        assert.equal(t.self, t, `table ${i}`);
        assert.equal(t.list, records, `table ${i}`);
        assert.equal(t.prev, i === 1 ? false : records[i - 1], `table ${i}`);
        assert.deepEqual(t.empty, {});
        empties.add(t.empty);
        assert.equal(t.n, i);
      }
      assert.equal(empties.size, 70);
    }
    // Tables of one shape in a list, each holding under b either the table
    // that holds the list (not made yet) or itself.
    lua.dostring(`
      wrapper = {}
      wrapper.items = {}
      for i = 1, 70 do
        local t = {n = i}
        t.b = i % 2 == 0 and t or wrapper
        wrapper.items[i] = t
      end`);
    for (let conversion = 0; conversion < 3; conversion++) {
      const wrapper = lua.dostring('return wrapper');
      for (let i = 1; i <= 70; i++) {
        const t = wrapper.items[i];
        assert.equal(t.b, i % 2 === 0 ? t : wrapper, `table ${i}`);
        assert.equal(t.n, i);
      }
    }
  });

  test('many tables of one set of names convert as one table alone does, whatever the names', () => {
    // Names that a JavaScript literal would have to escape or would take
    // another way ("__proto__"), a name the prototype has, an index, an
    // empty name and bytes that are no UTF-8: a list of such tables is
    // built by the JavaScript builder, from its second table on through the
    // creator of their shape; each table alone (7 pairs) through Node-API.
    lua.dostring(`
      shared = {v = "shared"}
      list = {}
      for i = 1, 40 do
        list[i] = {['a"b'] = i, ["back\\\\slash"] = "s" .. i, ["new\\nline"] = i % 2 == 0, ["\\195\\169\\255"] = shared,
          __proto__ = {i}, toString = -i, ["1"] = false}
      end
      list[41] = {toString = 1, __proto__ = 2}
      list[42] = {__proto__ = 3, toString = 4}
      list[43] = list`);
    const describe = (value, seen = new Set()) => {
      if (value instanceof ArrayBuffer) return ['bytes', bytes(value)];
      if (value === null || typeof value !== 'object') return value;
      if (seen.has(value)) return 'seen';
      seen.add(value);
      return [Object.getPrototypeOf(value) === Object.prototype,
        Object.keys(value).map((key) => [key, Object.getOwnPropertyDescriptor(value, key).writable, describe(value[key], seen)])];
    };
    for (let conversion = 0; conversion < 3; conversion++) {
      const list = lua.dostring('return list');
      assert.equal(list[43], list);
      assert.equal(list[1]['\u00e9\ufffd'], list[40]['\u00e9\ufffd']);
      for (const i of [1, 2, 3, 39, 40, 41, 42]) {
        assert.deepEqual(describe(list[i]), describe(lua.dostring(`return list[${i}]`)), `table ${i}`);
      }
      assert.deepEqual(Object.keys(list[2]).sort(), ['1', '__proto__', 'a"b', 'back\\slash', 'new\nline', 'toString', '\u00e9\ufffd']);
      assert.equal(list[2]['a"b'], 2);
      assert.equal(text(list[2]['back\\slash']), 's2');
      assert.equal(list[2]['new\nline'], true);
      assert.equal(list[2].toString, -2);
      assert.equal(list[2]['1'], false);
      assert.deepEqual(Object.getOwnPropertyDescriptor(list[2], '__proto__').value, { 1: 2 });
      assert.equal(Object.getPrototypeOf(list[2]), Object.prototype);
    }
  });

  test('results beyond the shared names and the kept room convert whole, again and again', () => {
    // More distinct names than a conversion shares, names met again after
    // that in other tables, string values across many batches, and results
    // of decreasing and growing size one after another in one environment.
    lua.dostring(`
      function big(n)
        local t = {}
        for i = 1, n do t["k" .. i] = "v" .. i end
        t.sub = {["k" .. n] = 1, k1 = 2, x = {["k" .. (n - 1)] = 3}}
        return t
      end`);
    for (const n of [70000, 10, 140000, 70000]) {
      const t = lua.dostring(`return big(${n})`);
      assert.equal(Object.keys(t).length, n + 1, `n = ${n}`);
      for (const i of [1, 2, 1024, 1025, n - 1, n].filter((k) => k <= n)) assert.equal(text(t[`k${i}`]), `v${i}`, `n = ${n}, k${i}`);
      assert.deepEqual(Object.keys(t.sub).sort(), [`k${n}`, 'k1', 'x'].sort());
      assert.equal(t.sub[`k${n}`], 1);
      assert.equal(t.sub.k1, 2);
      assert.deepEqual(t.sub.x, { [`k${n - 1}`]: 3 });
    }
  });

  test('deeply nested tables convert whole, up to a limit', () => {
    const build = (depth) => `local t = {v = "leaf"} for i = 1, ${depth} do t = {t = t} end return t`;
    let node = lua.dostring(build(1000));
    for (let i = 0; i < 1000; i++) node = node.t;
    assert.equal(text(node.v), 'leaf');
    assert.throws(() => lua.dostring(build(5000)), { message: 'Lua table nested too deeply' });
    // The state goes on working.
    assert.equal(lua.dostring('return 7'), 7);
  });

  test('an engine without lua_checkstack and lua_topointer still converts safely', () => {
    const minimal = vimbrel.new(enginePath('engine-minimal'));
    assert.equal(text(minimal.dostring('return {a = {b = "x"}}').a.b), 'x');
    assert.throws(() => minimal.dostring('local t = {} t.t = t return t'), { message: 'Lua table nested too deeply' });
    assert.equal(minimal.dostring('return 1, 2, {3}')[1], 3);
    minimal.free();
  });

  test('a failing chunk sends its error on the error channel and yields undefined', () => {
    page.clear();
    assert.equal(lua.dostring('this is not Lua'), undefined);
    assert.equal(lua.dostring('error("boom")'), undefined);
    assert.equal(lua.dostring('error(setmetatable({}, {__tostring = function() return "custom" end}))'), undefined);
    assert.equal(lua.dostring('error({})'), undefined);
    const reports = page.take(STDERR);
    assert.equal(reports.length, 4);
    for (const report of reports) assert.equal(report.length, 1);
    assert.match(reports[0][0], /^\[string "this is not Lua"\]:1: /);
    assert.equal(reports[1][0], '[string "error("boom")"]:1: boom');
    assert.equal(reports[2][0], 'custom');
    assert.match(reports[3][0], /^table: /);
    // Globals that the chunk set before failing remain.
    lua.dostring('before = 1 error("x")');
    assert.equal(lua.dostring('return before'), 1);
  });

  test('a source string runs whole, NUL characters included', () => {
    // The text after a NUL is part of the chunk: here a syntax error.
    page.clear();
    assert.equal(lua.dostring('return 1\0 error("x")'), undefined);
    const [[report]] = page.take(STDERR);
    // (Lua 5.1 names the stray NUL in its message, LuaJIT does not.)
    assert.match(report, /'<eof>' expected/);
    // A NUL inside a string literal is a byte of the string.
    assert.deepEqual(bytes(lua.dostring('return "a\0b"')), [0x61, 0, 0x62]);
    assert.equal(lua.dostring('return 5 -- \0 a comment'), 5);
  });

  test('dostring refuses anything but one primitive string', () => {
    const fresh = vimbrel.new(engine.path);
    for (const args of [[], ['return 1', 'x'], [1], [null], [new String('return 1')]]) {
      assert.throws(() => fresh.dostring(...args), { message: 'Invalid argument' });
    }
    // The refused calls made the state: it is there for close() to end.
    fresh.dostring('kept = 1');
    fresh.close();
    assert.equal(fresh.dostring('return kept'), undefined);
    fresh.free();
    assert.throws(() => fresh.dostring('return 1'), { message: 'Invalid argument' });
  });

  test('a state that cannot be made throws "No such device" until it can', () => {
    const obj = vimbrel.new(engine.path);
    obj.vroot('newstate-fail:2');
    assert.throws(() => obj.dostring('return 1'), { message: 'No such device' });
    assert.throws(() => obj.dostring('return 1'), { message: 'No such device' });
    assert.equal(obj.dostring('return 1'), 1);
    obj.free();
  });

  test('what earlier calls left never reaches the error report', () => {
    const obj = vimbrel.new(engine.path);
    page.clear();
    obj.dostring('return 1, 2, 3, {4}');
    obj.dostring('error("first")');
    obj.dostring('return "a", "b"');
    obj.dostring('error("second")');
    assert.deepEqual(page.take(STDERR), [['[string "error("first")"]:1: first'], ['[string "error("second")"]:1: second']]);
    obj.free();
  });
});
