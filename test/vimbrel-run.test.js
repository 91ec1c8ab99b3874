'use strict';
// run(source, options) with both test engines: arguments into Lua, exact
// results, LuaErrors, the time, instruction and memory limits that a chunk
// cannot escape, the options' refusals; and setOutput.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { enginePath, loadAddon } = require('./helpers/addon');
const { assertPlainError } = require('./helpers/errors');
const { describeEachEngine, testEngines } = require('./helpers/engines');
const { installRenderer, STDERR, STDOUT } = require('./helpers/renderer');
const { runWorker } = require('./helpers/worker');

const vimbrel = loadAddon('vimbrel');
const { LuaError } = vimbrel;

const bytesOf = (buffer) => Buffer.from(new Uint8Array(buffer));
const ALL_BYTES = Buffer.from(Array.from({ length: 256 }, (_, i) => i));

// Asserts that `fn` throws a LuaError with `code` whose message matches.
function assertLuaError(fn, code, message, label) {
  let caught;
  assert.throws(
    fn,
    (err) => {
      caught = err;
      assert.ok(err instanceof LuaError, label);
      assert.ok(err instanceof Error, label);
      assert.equal(err.name, 'LuaError', label);
      assert.equal(err.code, code, label);
      if (message instanceof RegExp) assert.match(err.message, message, label);
      else if (message !== undefined) assert.equal(err.message, message, label);
      return true;
    },
    label,
  );
  return caught;
}

describeEachEngine('run', (engine) => {
  const lua = vimbrel.new(engine.path);
  const luajit = engine.file === 'engine-luajit';

  test('every byte and the texts that break quoting cross as arguments exactly, both ways', () => {
    const texts = [']]', '"', '\\', '\0', '\n', "'", 'a]]..os.exit()..[[b', '\\"); x = 1 --', 'ünï 😀', ''];
    const check = `local s, n = ...
      assert(#s == n, "length " .. #s)
      return s`;
    for (const text of texts) {
      const bytes = Buffer.from(text);
      assert.equal(lua.run(check, { args: [text, bytes.length], strings: 'text' }), text, JSON.stringify(text));
      assert.deepEqual(bytesOf(lua.run(check, { args: [text, bytes.length] })), bytes, JSON.stringify(text));
    }
    // Each byte value alone and all of them at once, given as bytes.
    const each = lua.run(
      `local all = ...
       for i = 0, 255 do assert(all:byte(i + 1) == i, i) end
       return all`,
      { args: [ALL_BYTES] },
    );
    assert.deepEqual(bytesOf(each), ALL_BYTES);
    for (let i = 0; i < 256; i++) {
      assert.equal(lua.run('local s = ... return #s == 1 and s:byte()', { args: [Buffer.from([i])] }), i);
    }
  });

  test('ArrayBuffers, typed arrays, DataViews and Buffers become strings of their bytes', () => {
    const base = Uint8Array.from([0, 1, 2, 250, 251, 252, 253, 254, 255, 0]);
    const values = [
      ['ArrayBuffer', base.buffer, base],
      ['Uint8Array', base, base],
      ['a subarray', base.subarray(3, 6), base.subarray(3, 6)],
      ['Uint16Array', new Uint16Array(base.buffer, 2, 2), base.subarray(2, 6)],
      ['Float64Array', new Float64Array([1.5]), new Uint8Array(new Float64Array([1.5]).buffer)],
      ['DataView', new DataView(base.buffer, 1, 4), base.subarray(1, 5)],
      ['Buffer', Buffer.from('buffer\0bytes'), Buffer.from('buffer\0bytes')],
      ['empty', new ArrayBuffer(0), new Uint8Array(0)],
    ];
    for (const [label, value, expected] of values) {
      assert.deepEqual(bytesOf(lua.run('return ...', { args: [value] })), Buffer.from(expected), label);
    }
  });

  test('numbers cross exactly and come back exactly', () => {
    const numbers = [0, -0, 1, -1, 0.5, 0.1 + 0.2, 2 ** 31, 2 ** 40, 2 ** 53, -(2 ** 53), 1e300, 5e-324, NaN, Infinity, -Infinity];
    for (const n of numbers) {
      assert.ok(Object.is(lua.run('return ...', { args: [n] }), n), String(n));
      assert.ok(Object.is(lua.run('return (...)[1]', { args: [[n]] }), n), String(n));
      assert.ok(Object.is(lua.run('return {...}', { args: [n] })[1], n), String(n));
    }
    assert.equal(lua.run('return 0.1 + 0.2'), 0.1 + 0.2);
    assert.equal(lua.run('return 2^40'), 2 ** 40);
    assert.equal(lua.run('return 2^53 + 1'), 2 ** 53);
    assert.ok(Object.is(lua.run('return -0'), -0));
    assert.ok(Number.isNaN(lua.run('return 0/0')));
    assert.equal(lua.run('local n = ... return n == 2^53 and math.type == nil', { args: [2 ** 53] }), true);
    // dostring keeps its contract.
    assert.equal(lua.dostring('return 0.1 + 0.2'), 0);
  });

  test('values of every kind become their Lua values', () => {
    const chunk = `local a, b, c, d, e, f, g = ...
      return type(a), type(b), tostring(c), tostring(d), select("#", ...), e, f == nil, g`;
    assert.deepEqual(lua.run(chunk, { args: [true, false, null, undefined, 'x', undefined, 7], results: 'all', strings: 'text' }), [
      'boolean',
      'boolean',
      'nil',
      'nil',
      7,
      'x',
      true,
      7,
    ]);
    // Arrays are sequences 1..n (holes are nil); plain objects tables of
    // their own enumerable string keys.
    const hidden = Object.create({ inherited: 1 }, { hidden: { value: 1, enumerable: false }, shown: { value: 2, enumerable: true } });
    const seen = lua.run(
      `local list, object, proto, sym = ...
       local keys = {}
       for k, v in pairs(object) do keys[#keys + 1] = k .. "=" .. tostring(v) end
       table.sort(keys)
       local rest = {}
       for k in pairs(proto) do rest[#rest + 1] = k end
       return #list, list[1], list[2], list[3], table.concat(keys, ","), table.concat(rest, ","), next(sym)`,
      {
        args: [[1, undefined, 'three'], { b: 2, a: 'x', 10: 'ten', u: undefined }, Object.assign(Object.create(null), { only: 1 }), { [Symbol('s')]: 1 }],
        results: 'all',
        strings: 'text',
      },
    );
    assert.deepEqual(seen.slice(1, 6), [1, undefined, 'three', '10=ten,a=x,b=2', 'only']);
    assert.equal(seen[6], undefined);
    assert.throws(() => lua.run('return ...', { args: [hidden] }), TypeError);
  });

  test('the same object twice and cycles become the same table', () => {
    const shared = { n: 1 };
    const cyclic = { name: 'root', list: [] };
    cyclic.self = cyclic;
    cyclic.list.push(cyclic, shared);
    const answers = lua.run(
      `local a, b, c = ...
       return a == b, a.n, c.self == c, c.list[1] == c, c.list[2] == a, c.name`,
      { args: [shared, shared, cyclic], results: 'all', strings: 'text' },
    );
    assert.deepEqual(answers, [true, 1, true, true, true, 'root']);
    // And back: the table given comes back as one object, cycles kept.
    const back = lua.run('return ...', { args: [cyclic], arrays: true, strings: 'text' });
    assert.equal(back.self, back);
    assert.equal(back.list[0], back);
    assert.deepEqual(back.list[1], { n: 1 });
    // Nesting as deep as results allow.
    let deep = {};
    for (let i = 1; i < 2000; i++) deep = { t: deep };
    assert.equal(lua.run('local d, n = ... while d.t do d, n = d.t, n + 1 end return n', { args: [deep, 1] }), 2000);
    assert.throws(() => lua.run('return 1', { args: [{ t: deep }] }), { message: 'Lua table nested too deeply' });
  });

  test('a value Lua cannot take is a TypeError naming where it was, before any Lua runs', () => {
    class Point {}
    const cases = [
      [[() => 1], 'args[0]', 'a function'],
      [[1, Symbol('s')], 'args[1]', 'a symbol'],
      [[10n], 'args[0]', 'a bigint'],
      [[new Map()], 'args[0]', 'an object that is not a plain object or an array'],
      [[new Point()], 'args[0]', 'an object that is not a plain object or an array'],
      [[new Date()], 'args[0]', 'an object that is not a plain object or an array'],
      [[{ items: [1, 2, 3, function f() {}] }], 'args[0].items[3]', 'a function'],
      [[[[[1n]]]], 'args[0][0][0][0]', 'a bigint'],
      [[{ 'a b': { $ok: [Symbol.iterator] } }], 'args[0]["a b"].$ok[0]', 'a symbol'],
    ];
    for (const [args, where, what] of cases) {
      lua.run('ran = false');
      assert.throws(
        () => lua.run('ran = true', { args }),
        (err) => err instanceof TypeError && err.message === `${where} cannot be passed to Lua: ${what}`,
        where,
      );
      assert.equal(lua.run('return ran'), false, where);
    }
  });

  test('arguments are read whole first: a getter meets an idle object', () => {
    const obj = vimbrel.new(engine.path);
    obj.run('mark = "before"');
    const order = [];
    const args = [
      {
        get value() {
          order.push('getter');
          // The object is idle: close() is not refused, and the run that
          // reads this getter then runs in a fresh state.
          obj.close();
          order.push(obj.run('return mark', { strings: 'text' }) ?? 'fresh');
          return 'read';
        },
      },
    ];
    assert.equal(obj.run('local t = ... return (mark or "none") .. " " .. t.value', { args, strings: 'text' }), 'none read');
    assert.deepEqual(order, ['getter', 'fresh']);
    // A getter that frees the object: the run is refused afterwards.
    assertPlainError(() => obj.run('return 1', { args: [{ get x() { obj.free(); return 1; } }] }), 'Invalid argument');
    // A getter that throws: its exception, and nothing ran.
    const other = vimbrel.new(engine.path);
    other.run('ran = false');
    assert.throws(() => other.run('ran = true', { args: [{ get x() { throw new RangeError('mine'); } }] }), { name: 'RangeError', message: 'mine' });
    assert.equal(other.run('return ran'), false);
    other.free();
  });

  test('results: the first, or all of them; strings as buffers or text; arrays on request', () => {
    assert.equal(lua.run('return 1, 2, 3'), 1);
    assert.equal(lua.run('return'), undefined);
    assert.deepEqual(lua.run('return 1, nil, "x", {y = 2}', { results: 'all', strings: 'text' }), [1, undefined, 'x', { y: 2 }]);
    assert.deepEqual(lua.run('return', { results: 'all' }), []);
    assert.deepEqual(bytesOf(lua.run('return "\\255x"')), Buffer.from([255, 0x78]));
    assert.equal(lua.run('return "a\\255b\\0"', { strings: 'text' }), 'a\uFFFDb\0');
    // arrays: exactly the keys 1..n.
    const cases = [
      ['{1, 2, 3}', [1, 2, 3]],
      ['{"a", {"b"}, {x = 1}}', ['a', ['b'], { x: 1 }]],
      ['{[1] = 1, [2] = 2}', [1, 2]],
      ['{}', {}],
      ['{1, 2, nil, 4}', { 1: 1, 2: 2, 4: 4 }],
      ['{[2] = 2}', { 2: 2 }],
      ['{1, 2, x = 3}', { 1: 1, 2: 2, x: 3 }],
      ['{[1.5] = 1}', { '1.5': 1 }],
      ['{[0] = 0, 1}', { 0: 0, 1: 1 }],
    ];
    for (const [table, expected] of cases) {
      assert.deepEqual(lua.run(`return ${table}`, { arrays: true, strings: 'text' }), expected, table);
    }
    assert.deepEqual(lua.run('return {1, 2}'), { 1: 1, 2: 2 });
    const big = lua.run('local t = {} for i = 1, 5000 do t[i] = {i, tostring(i)} end return t', { arrays: true, strings: 'text' });
    assert.ok(Array.isArray(big) && big.length === 5000);
    assert.deepEqual(big[4999], [5000, '5000']);
    const cyclic = lua.run('local t = {1} t[2] = t return t', { arrays: true });
    assert.equal(cyclic[1], cyclic);
    // A list of records of one shape, made in runs and put in the Array one
    // after another, as often as a shape's creator is kept.
    for (let conversion = 0; conversion < 3; conversion++) {
      const records = lua.run('local t = {} for i = 1, 300 do t[i] = {id = i, name = "n" .. i} end return t',
        { arrays: true, strings: 'text' });
      assert.ok(Array.isArray(records));
      assert.deepEqual(records, Array.from({ length: 300 }, (_, i) => ({ id: i + 1, name: `n${i + 1}` })));
    }
    // No page code runs while an Array is filled.
    Object.defineProperty(Array.prototype, 0, { set() { throw new Error('page code ran'); }, configurable: true });
    try {
      assert.deepEqual(lua.run('return {7, 8}', { arrays: true }), [7, 8]);
      assert.deepEqual(lua.run('local t = {} for i = 1, 100 do t[i] = i end return t', { arrays: true })[0], 1);
      assert.deepEqual(lua.run('return 1, 2', { results: 'all' }), [1, 2]);
    } finally {
      delete Array.prototype[0];
    }
  });

  test('failures throw LuaErrors with their code, value and traceback, and send nothing', () => {
    const page = installRenderer();
    try {
      const syntax = assertLuaError(() => lua.run('x = = 1', { name: 'rules.lua' }), 'ERR_LUA_SYNTAX', /^rules\.lua:1: /);
      assert.equal('value' in syntax, false);
      const runtime = assertLuaError(
        () => lua.run('local a = 1\n\nerror("boom")', { name: 'rules.lua' }),
        'ERR_LUA_RUNTIME',
        'rules.lua:3: boom',
      );
      assert.equal('value' in runtime, false);
      assert.match(runtime.traceback, /^stack traceback:\n/);
      assert.match(runtime.traceback, /rules\.lua:3: in main chunk/);
      const table = assertLuaError(
        () => lua.run('error(setmetatable({code = 7}, {__tostring = function() return "seven" end}))'),
        'ERR_LUA_RUNTIME',
        'seven',
      );
      assert.deepEqual(table.value, { code: 7 });
      const plain = assertLuaError(() => lua.run('error({1, 2})', { arrays: true }), 'ERR_LUA_RUNTIME', /^table: /);
      assert.deepEqual(plain.value, [1, 2]);
      const number = assertLuaError(() => lua.run('error(2.5, 0)'), 'ERR_LUA_RUNTIME', '2.5');
      assert.equal(number.value, 2.5);
      const none = assertLuaError(() => lua.run('error()'), 'ERR_LUA_RUNTIME', 'nil');
      assert.ok('value' in none && none.value === undefined);
      assertLuaError(() => lua.run('local t = {} while true do t[#t + 1] = t end', { memory: 1 << 20 }), 'ERR_LUA_MEMORY', 'not enough memory');
      assertLuaError(() => lua.run('while true do end', { timeout: 20 }), 'ERR_LUA_TIMEOUT');
      assertLuaError(() => lua.run('while true do end', { instructions: 1000 }), 'ERR_LUA_BUDGET');
      // Without a name, the chunk is named by its text, as dostring's.
      assertLuaError(() => lua.run('error("x")'), 'ERR_LUA_RUNTIME', '[string "error("x")"]:1: x');
      assert.deepEqual(page.messages, []);
    } finally {
      page.uninstall();
    }
  });

  test('a limit ends a chunk that catches its error or removes the hook', () => {
    const chunks = [
      ['an endless loop', 'while true do end'],
      ['a pcall around the loop, looping on', 'while true do pcall(function() while true do end end) end'],
      ['a pcall in a coroutine', 'local co = coroutine.wrap(function() while true do pcall(function() while true do end end) end end) co()'],
      ['debug.sethook()', 'debug.sethook() while true do end'],
      ['a hook of its own', 'debug.sethook(function() end, "", 1e9) while true do end'],
      ['a saved sethook', 'local sh = saved_sethook sh() while true do end'],
      ['xpcall', 'while true do xpcall(function() while true do end end, function(e) return e end) end'],
    ];
    if (luajit) chunks.push(['jit.on()', 'jit.on() for i = 1, 1e15 do end']);
    lua.run('saved_sethook = debug.sethook');
    // A loop compiled in an earlier run does not run compiled in a limited one.
    if (luajit) lua.run('function hot() local x = 0 for i = 1, 1e6 do x = x + i end return x end hot() hot()');
    for (const [label, chunk] of chunks) {
      const began = Date.now();
      assertLuaError(() => lua.run(chunk, { timeout: 30 }), 'ERR_LUA_TIMEOUT', undefined, label);
      assert.ok(Date.now() - began < 5000, label);
      assertLuaError(() => lua.run(chunk, { instructions: 200000 }), 'ERR_LUA_BUDGET', undefined, label);
    }
    if (luajit) assertLuaError(() => lua.run('for i = 1, 1e15 do hot() end', { instructions: 1e6 }), 'ERR_LUA_BUDGET');
    // Between limited runs the chunk's own hooks work as before.
    assert.equal(lua.run('local n = 0 debug.sethook(function() n = n + 1 end, "", 1) local x = 1 debug.sethook() return n > 0'), true);
    // And the state runs on.
    assert.equal(lua.run('return 6 * 7'), 42);
  });

  test('the instruction budget counts instructions', () => {
    assert.equal(lua.run('local x = 0 for i = 1, 1000 do x = x + i end return x', { instructions: 1e5 }), 500500);
    assertLuaError(() => lua.run('local x = 0 for i = 1, 1e5 do x = x + i end return x', { instructions: 1e4 }), 'ERR_LUA_BUDGET');
    assert.equal(lua.run('return 1', { timeout: 1e9, instructions: Infinity, memory: Infinity }), 1);
  });

  test('a timeout longer than the clock can count is a long timeout, not a spent one', () => {
    // 1e13 ms and more would put the deadline past the clock's range.
    for (const timeout of [1e12, 1e13, 1e16, Number.MAX_VALUE]) {
      assert.equal(lua.run('local x = 0 for i = 1, 1e5 do x = x + i end return x', { timeout }), 5000050000, String(timeout));
    }
  });

  test('a limit inside a nested run reached through _luajs ends only that run', () => {
    globalThis.nestedLua = lua;
    try {
      const [status, message, after] = lua.run(
        `local r, status, message = _luajs("nestedLua.run('while true do end', { instructions: 1e5 })")
         return status, message, 40 + 2`,
        { results: 'all', strings: 'text' },
      );
      assert.equal(status, 22);
      assert.equal(message, "the run's instruction budget is spent");
      assert.equal(after, 42);
      // The outer run's own budget counts on after the nested one.
      assertLuaError(
        () => lua.run(`_luajs("nestedLua.run('return 1', { timeout: 1e6 })") while true do end`, { instructions: 1e5 }),
        'ERR_LUA_BUDGET',
      );
      const nested = lua.run(
        `local r, status, message = _luajs("String(nestedLua.run('local x = 0 for i = 1, 100 do x = x + 1 end return x', { instructions: 1e6 }))")
         return r`,
        { timeout: 5000, strings: 'text' },
      );
      assert.equal(nested, '100');
      // A nested run's arguments and traceback.
      globalThis.nestedTraceback = () => {
        try {
          lua.run('error("inner")', { name: 'inner.lua' });
        } catch (e) {
          return e.traceback;
        }
      };
      const [sum, failure] = lua.run(
        `local sum = _luajs("String(nestedLua.run('local a, b = ... return a.x + b[2]', { args: [{ x: 40 }, [1, 2]] }))")
         return sum, (_luajs("nestedTraceback()"))`,
        { results: 'all', strings: 'text' },
      );
      assert.equal(sum, '42');
      assert.match(failure, /^stack traceback:\n[^]*inner\.lua:1: in main chunk/);
    } finally {
      delete globalThis.nestedLua;
      delete globalThis.nestedTraceback;
    }
  });

  test('the memory cap fails allocations as memory that ran out, and the object works on', () => {
    const obj = vimbrel.new(engine.path);
    obj.run('kept = {}');
    for (let round = 0; round < 3; round++) {
      assertLuaError(() => obj.run('local s = string.rep("x", 4 * 1024 * 1024) kept[1] = s', { memory: 1024 * 1024 }), 'ERR_LUA_MEMORY');
      assertLuaError(
        () => obj.run('local t = {} for i = 1, 1e7 do t[i] = {i} end', { memory: 256 * 1024 }),
        'ERR_LUA_MEMORY',
        'not enough memory',
      );
    }
    // Within the cap, and without it, the state works.
    assert.equal(obj.run('local t = {} for i = 1, 1000 do t[i] = i end return #t', { memory: 1024 * 1024 }), 1000);
    assert.equal(obj.run('kept[1] = string.rep("x", 4 * 1024 * 1024) return #kept[1]'), 4 * 1024 * 1024);
    // A chunk that catches the failure goes on.
    assert.equal(obj.run('return (pcall(string.rep, "x", 1e7))', { memory: 1024 * 1024 }), false);
    // An error value's __tostring runs under the cap too: its text cannot
    // take more than the run may.
    const err = assertLuaError(
      () => obj.run('error(setmetatable({}, {__tostring = function() return string.rep("x", 1e7) end}))', { memory: 1024 * 1024 }),
      'ERR_LUA_RUNTIME',
      '(error object is a table value)',
    );
    assert.deepEqual(err.value, {});
    assertLuaError(
      () => obj.run('error(setmetatable({}, {__tostring = function() return "small" end}))', { memory: 1024 * 1024 }),
      'ERR_LUA_RUNTIME',
      'small',
    );
    obj.free();
  });

  test('runs that each fill their memory cap leave no garbage behind', () => {
    // Each run leaves about 100 kB of tables; kept, 300 runs would leave
    // 30 MB in the state.
    const obj = vimbrel.new(engine.path);
    for (let i = 0; i < 300; i++) {
      assertLuaError(() => obj.run('local t = {} while true do t[#t + 1] = {} end', { memory: 100000 }), 'ERR_LUA_MEMORY');
    }
    const kilobytes = obj.run('return collectgarbage("count")');
    assert.ok(kilobytes < 2048, `the state holds ${kilobytes} kB`);
    obj.free();
  });

  test('options are checked: a TypeError or RangeError naming the option', () => {
    const cases = [
      [{ bogus: 1 }, TypeError, 'Unknown option "bogus"'],
      [{ args: 'x' }, TypeError, 'The "args" option must be an array'],
      [{ args: { length: 1 } }, TypeError, 'The "args" option must be an array'],
      [{ name: 5 }, TypeError, 'The "name" option must be a string'],
      [{ results: 'last' }, TypeError, `The "results" option must be 'first' or 'all'`],
      [{ strings: true }, TypeError, `The "strings" option must be 'buffer' or 'text'`],
      [{ arrays: 1 }, TypeError, 'The "arrays" option must be a boolean'],
      [{ timeout: '5' }, TypeError, 'The "timeout" option must be a number'],
      [{ timeout: 0 }, RangeError, 'The "timeout" option must be a positive number or Infinity'],
      [{ timeout: NaN }, RangeError, 'The "timeout" option must be a positive number or Infinity'],
      [{ instructions: 1.5 }, RangeError, 'The "instructions" option must be a positive integer or Infinity'],
      [{ instructions: -1 }, RangeError, 'The "instructions" option must be a positive integer or Infinity'],
      [{ memory: null }, TypeError, 'The "memory" option must be a number'],
      [{ memory: 0 }, RangeError, 'The "memory" option must be a positive integer or Infinity'],
    ];
    lua.run('ran = false');
    for (const [options, type, message] of cases) {
      assert.throws(() => lua.run('ran = true', options), (err) => err.constructor === type && err.message === message, message);
    }
    for (const options of [null, 5, 'x']) {
      assert.throws(() => lua.run('ran = true', options), { name: 'TypeError', message: 'The options must be an object' });
    }
    assert.equal(lua.run('return ran'), false);
    assertPlainError(() => lua.run(), 'Invalid argument');
    assertPlainError(() => lua.run(5), 'Invalid argument');
    assertPlainError(() => lua.run('return 1', {}, 3), 'Invalid argument');
    // Undefined options are no options.
    assert.equal(lua.run('return 1', { args: undefined, timeout: undefined }), 1);
    assert.equal(lua.run('return 2', undefined), 2);
  });

  test('setOutput sends the object\'s output to a function, and null gives it back', () => {
    const page = installRenderer();
    const obj = vimbrel.new(engine.path);
    const got = [];
    try {
      obj.setOutput((channel, texts) => got.push([channel, texts]));
      obj.run('_luastdout("a", 1) _luastderr("b")');
      obj.dostring('error("failed", 0)');
      assert.deepEqual(got, [
        [STDOUT, ['a', '1']],
        [STDERR, ['b']],
        [STDERR, ['failed']],
      ]);
      assert.deepEqual(page.messages, []);
      // Other objects keep the page's IPC.
      lua.run('_luastdout("page")');
      assert.deepEqual(page.take(STDOUT), [['page']]);
      obj.setOutput(null);
      obj.run('_luastdout("back")');
      assert.deepEqual(page.take(STDOUT), [['back']]);
      for (const bad of [[], [1], [undefined], ['f'], [() => {}, 1]]) {
        assert.throws(() => obj.setOutput(...bad), { name: 'TypeError', message: 'setOutput takes a function, or null' });
      }
      // Refused while a chunk of the object runs; a throwing fn is dropped.
      globalThis.outputObject = obj;
      obj.setOutput(() => {
        throw new Error('thrown by the output function');
      });
      const [, status, message] = obj.run('_luastdout("x") return _luajs("outputObject.setOutput(null)")', { results: 'all', strings: 'text' });
      assert.deepEqual([status, message], [22, 'Device or resource busy']);
    } finally {
      delete globalThis.outputObject;
      page.uninstall();
      obj.free();
    }
  });

  test('setOutput where the page has no global require', () => {
    assert.equal(globalThis.require, undefined);
    const obj = vimbrel.new(engine.path);
    const got = [];
    obj.setOutput((...call) => got.push(call));
    obj.run('_luastdwarn("w")');
    obj.dostring('error("report", 0)');
    assert.deepEqual(got, [
      ['asynchronous-luastdwarn', ['w']],
      [STDERR, ['report']],
    ]);
    obj.free();
  });

  test('a source given as bytes reaches the engine exactly: Latin-1, every byte, NUL', () => {
    // What the standalone interpreter answers for this file saved as
    // Latin-1: one byte for "é" (233), and patterns over such bytes.
    const latin1 = Buffer.from(
      'local s = "café" return #s, s:byte(4), s:match("f(\xe9)") == "\xe9", ("\xe9t\xe9"):gsub("\xe9", "e"), #"\xe9"',
      'latin1',
    );
    assert.deepEqual(lua.run(latin1, { results: 'all', strings: 'text' }), [4, 233, true, 'ete', 1]);
    // The same text as a JavaScript string is its UTF-8: two bytes for "é".
    assert.deepEqual(lua.run(latin1.toString('latin1'), { results: 'all' }).slice(0, 2), [5, 0xc3]);
    // Every byte 0-255 inside a string literal, raw (but the quote, the
    // backslash and line breaks, which a literal cannot hold raw).
    const escaped = new Set([0x22, 0x5c, 0x0a, 0x0d]);
    const literal = Buffer.concat(
      [...ALL_BYTES].map((b) => (escaped.has(b) ? Buffer.from(`\\${b}`) : Buffer.from([b]))),
    );
    const source = Buffer.concat([Buffer.from('return "'), literal, Buffer.from('"')]);
    assert.deepEqual(bytesOf(lua.run(source)), ALL_BYTES);
    assert.equal(lua.run(Buffer.from('return #"a\0b", "x\0y"'), { results: 'all', strings: 'text' }).join('|'), '3|x\0y');
    assert.equal(lua.run(Buffer.from('-- a comment with a NUL \0 in it\nreturn 1')), 1);
  });

  test('a source may be any kind of bytes, and names its chunk like a string', () => {
    const bytes = Uint8Array.from(Buffer.from('..return 41 + 1..'));
    const window = bytes.subarray(2, bytes.length - 2);
    const kinds = [
      ['Buffer', Buffer.from('return 41 + 1')],
      ['Uint8Array window', window],
      ['ArrayBuffer', Uint8Array.from(Buffer.from('return 41 + 1')).buffer],
      ['DataView', new DataView(bytes.buffer, 2, bytes.length - 4)],
      ['Uint16Array', new Uint16Array(Uint8Array.from(Buffer.from('return 41 + 1 ')).buffer)],
    ];
    for (const [label, source] of kinds) assert.equal(lua.run(source), 42, label);
    assertLuaError(() => lua.run(Buffer.from('error("x")'), { name: 'file.lua' }), 'ERR_LUA_RUNTIME', 'file.lua:1: x');
    assertLuaError(() => lua.run(Buffer.from('error("x")')), 'ERR_LUA_RUNTIME', '[string "error("x")"]:1: x');
    for (const bad of [5, null, {}, [1], new Map(), () => 1]) assertPlainError(() => lua.run(bad), 'Invalid argument');
  });

  test('precompiled chunks are refused unless binary is true', () => {
    const dumped = lua.run('return string.dump(function(...) return 7, ... end)');
    assert.ok(bytesOf(dumped)[0] === 0x1b);
    for (const source of [dumped, Buffer.from(dumped), bytesOf(dumped).toString('latin1'), '\x1breturn 1']) {
      const err = assertLuaError(() => lua.run(source), 'ERR_LUA_SYNTAX', 'attempt to load a binary chunk (binary is false)');
      assert.equal('value' in err, false);
    }
    assertLuaError(
      () => lua.run(dumped, { name: 'tool.luac', binary: false }),
      'ERR_LUA_SYNTAX',
      'tool.luac: attempt to load a binary chunk (binary is false)',
    );
    assert.deepEqual(lua.run(dumped, { binary: true, results: 'all', args: [8] }), [7, 8]);
    // Text that merely contains the byte elsewhere is source.
    assert.equal(lua.run('return "\x1b"', { strings: 'text' }), '\x1b');
    assert.throws(() => lua.run(dumped, { binary: 1 }), { name: 'TypeError', message: 'The "binary" option must be a boolean' });
  });

  test('engines without the exports an option needs: "Operation not supported"', () => {
    const noAlloc = vimbrel.new(enginePath('engine-without-allocf'));
    assertPlainError(() => noAlloc.run('return 1', { memory: 1e6 }), 'Operation not supported');
    assert.equal(noAlloc.run('return 1', { timeout: 1e3 }), 1);
    noAlloc.free();
    const minimal = vimbrel.new(enginePath('engine-minimal'));
    assertPlainError(() => minimal.run('return ...', { args: [1] }), 'Operation not supported');
    assert.equal(minimal.run('return 7'), 7);
    minimal.free();
  }, { skip: engine.file !== 'engine' && 'the variants are built from Lua 5.1.5' });
});

test('setOutput in a worker and in a context without require; the warning, once per environment', async () => {
  const answer = await runWorker('set-output');
  assert.deepEqual(answer.got, [['asynchronous-luastdout', ['to the function']]]);
  assert.equal(answer.warnings.length, 1);
  assert.equal(answer.warnings[0][0], 'VIMBREL_NO_IPC_RENDERER');
  assert.match(answer.warnings[0][1], /require\('electron'\)\.ipcRenderer/);
  assert.match(answer.warnings[0][1], /setOutput/);
});

test("with binary: true each engine runs its own bytecode and refuses the other's as a syntax error", (t) => {
  const [plain, jit] = testEngines();
  if (plain.skip || jit.skip) return t.skip(plain.skip || jit.skip);
  const a = vimbrel.new(plain.path);
  const b = vimbrel.new(jit.path);
  const fromA = a.run('return string.dump(function() return "a" end)');
  const fromB = b.run('return string.dump(function() return "b" end)');
  assert.equal(a.run(fromA, { binary: true, strings: 'text' }), 'a');
  assert.equal(b.run(fromB, { binary: true, strings: 'text' }), 'b');
  assertLuaError(() => a.run(fromB, { binary: true }), 'ERR_LUA_SYNTAX');
  assertLuaError(() => b.run(fromA, { binary: true }), 'ERR_LUA_SYNTAX');
  a.free();
  b.free();
});
