'use strict';
// The Lua functions that reach the page: _luastdout, _luastderr,
// _luastdwarn and _luajs; chunks that attack them; nested and concurrent
// runs; with each test engine.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const vm = require('node:vm');
const { loadAddon } = require('./helpers/addon');
const { engineLog } = require('./helpers/engine-log');
const { describeEachEngine } = require('./helpers/engines');
const { installRenderer, STDOUT, STDERR, STDWARN } = require('./helpers/renderer');
const { runWorker, startWorker } = require('./helpers/worker');

const vimbrel = loadAddon('vimbrel');
const page = installRenderer();
describeEachEngine('the bridge', (engine) => {
  const lua = vimbrel.new(engine.path);

  // Runs `source` and returns its result, the texts _luastdout sent and every
  // message sent meanwhile (a copy, taken before the record is emptied).
  function run(source, obj = lua) {
    page.clear();
    const result = obj.dostring(source);
    const messages = page.messages.slice();
    return { result, out: page.take(STDOUT).concat(), messages };
  }

  // The message of the SyntaxError that compiling `source` raises: V8's own
  // text, which differs between Node.js versions.
  function syntaxErrorOf(source) {
    try {
      new vm.Script(source);
    } catch (err) {
      return err.message;
    }
    throw new Error(`${JSON.stringify(source)} compiles`);
  }

  const sent = (source, obj = lua) => page.sent(obj, source);

  test('each output function sends one message of texts on its own channel', () => {
    assert.deepEqual(sent('_luastdout() _luastderr("e") _luastdwarn("w", 1)'), [
      [STDOUT, []],
      [STDERR, ['e']],
      [STDWARN, ['w', '1']],
    ]);
  });

  test('texts arrive exactly as tostring made them', () => {
    const cases = [
      ['42', '42'],
      ['4.5', '4.5'],
      ['true', 'true'],
      ['nil', 'nil'],
      ['"say \\"hi\\""', 'say "hi"'],
      ['"back\\\\slash\\\\"', 'back\\slash\\'],
      ['"a\\nb"', 'a\nb'],
      ['"crlf\\r\\n"', 'crlf\r\n'],
      ['"\\r"', '\r'],
      ['"\\\\\\n"', '\\\n'],
      ['"z\\0z\\0001"', 'z\0z\u00001'],
      ['"tab\\tend"', 'tab\tend'],
      ['"ünïcødé ✓ 日本"', 'ünïcødé ✓ 日本'],
      ['"\\226\\128\\168"', '\u2028'],
      ['"\'single\'"', "'single'"],
      ['"${x}` </script>"', '${x}` </script>'],
    ];
    for (const [literal, expected] of cases) {
      assert.deepEqual(sent(`_luastdout(${literal})`), [[STDOUT, [expected]]], literal);
    }
    assert.deepEqual(sent('_luastdout(1, nil)'), [[STDOUT, ['1', 'nil']]]);
    const [[, [tableText]]] = sent('_luastdout({})');
    assert.match(tableText, /^table: /);
  });

  test('the formatting globals are looked up at each argument', () => {
    const chunk = `
      local saved = string.format
      _luastdout("a", "b")
      string.format = function(f, s) return saved(f, "<" .. s .. ">") end
      _luastdout("c")
      string.format = saved
      local t = tostring
      tostring = function(v) return "T" .. t(v) end
      _luastdout(1)
      tostring = t
    `;
    assert.deepEqual(sent(chunk), [
      [STDOUT, ['a', 'b']],
      [STDOUT, ['<c>']],
      [STDOUT, ['T1']],
    ]);
  });

  test('output errors reach the calling Lua code as Lua errors and send nothing', () => {
    const cases = [
      // A __tostring that raises: the very error value comes through.
      ['setmetatable({}, {__tostring = function() error({code = 7}) end})', 'table', '7'],
      // tostring giving a value that string.format refuses (LuaJIT's "%q"
      // takes any value and formats its tostring text).
      ...(engine.file === 'engine-luajit' ? [] : [['setmetatable({}, {__tostring = function() return {} end})', 'string', null]]),
    ];
    for (const [value, type, code] of cases) {
      const chunk = `local ok, err = pcall(_luastdout, ${value})
        return {ok = ok, type = type(err), code = type(err) == "table" and tostring(err.code) or nil}`;
      const { result, messages } = run(chunk);
      assert.equal(result.ok, false);
      assert.equal(Buffer.from(result.type).toString(), type);
      if (code) assert.equal(Buffer.from(result.code).toString(), code);
      assert.equal(messages.length, 0);
    }
    const notString = run(`string.format = function() return {} end
      local ok, err = pcall(_luastdout, "x") string.format = nil return err`);
    assert.equal(Buffer.from(notString.result).toString(), "'tostring' must return a string to 'print'");
    lua.close();
  });

  test('_luajs evaluates JavaScript and answers with a status', () => {
    global.pageValue = 'from the page';
    const cases = [
      ['"\'text\'"', ['text', 0]],
      ['"pageValue"', ['from the page', 0]],
      ['"1 + 1"', [null, 0]],
      ['"({a: 1})"', [null, 0]],
      ['"null"', [null, 0]],
      ['"var declared = 1"', [null, 0]],
      ['"(function() { return \'called\' + arguments.length })"', ['called0', 0]],
      ['"(function() { return function() { return 1 } })"', [null, 0]],
      ['42', [null, 0]],
      // Texts cross whole, NUL characters included, both ways.
      ['"\'cut\\\\u0000off\'"', ['cut\0off', 0]],
      ['"\'ok\'\\0 throw 1"', [null, 22, syntaxErrorOf("'ok'\0 throw 1")]],
      ['"throw new Error(\'a\\\\u0000b\')"', [null, 22, 'a\0b']],
      ['"throw new TypeError(\'bad thing\')"', [null, 22, 'bad thing']],
      ['"this is not JavaScript"', [null, 22, syntaxErrorOf('this is not JavaScript')]],
      ['"throw \'a string\'"', [null, 22, '']],
      ['"throw 5"', [null, 22, '']],
      ['"throw {message: 5}"', [null, 22, '']],
      // Any thrown object with a string `message` gives it, read once (a
      // getter runs).
      ['"throw {message: \'obj\'}"', [null, 22, 'obj']],
      ['"throw {get message() { return \'read \' + ++globalThis.getterRuns }}"', [null, 22, 'read 1']],
      ['"throw Object.assign(function() {}, {message: \'fn\'})"', [null, 22, 'fn']],
      ['"throw {get message() { throw new Error(\'x\') }}"', [null, 22, '']],
      ['"(function() { throw new Error(\'inside\') })"', [null, 22, 'inside']],
      ['', [null, 1025]],
      ['nil', [null, 1025]],
      ['true', [null, 1025]],
      ['{}', [null, 1025]],
    ];
    for (const [arg, expected] of cases) {
      global.getterRuns = 0;
      const result = lua.dostring(`local r = {_luajs(${arg})} r.n = select("#", _luajs(${arg})) return r`);
      const got = [];
      for (let i = 1; i <= result.n; i++) {
        const v = result[i];
        got.push(v instanceof ArrayBuffer ? Buffer.from(v).toString() : v === undefined ? null : v);
      }
      assert.deepEqual(got, expected, arg);
    }
    assert.equal(global.declared, 1);
    // No exception is left pending: the next call works.
    assert.equal(lua.dostring('return 3'), 3);
  });

  test('a page without a global require drops the output', () => {
    page.uninstall();
    try {
      assert.equal(lua.dostring('_luastdout("lost") return 1'), 1);
      assert.equal(lua.dostring('error("also lost")'), undefined);
      assert.equal(lua.dostring('return 2'), 2);
    } finally {
      page.install();
    }
  });

  test('hostile chunks never take the process down', () => {
    const obj = vimbrel.new(engine.path);
    const hostile = [
      // The error report's formatting is broken in every way.
      ['tostring = nil error("no tostring")', '[string "tostring = nil error("no tostring")"]:1: no tostring'],
      ['string = nil error("no string")', '[string "string = nil error("no string")"]:1: no string'],
      ['string.format = nil error(42, 0)', '42'],
      ['string.format = function() return {} end error("fmt")', /^\[string "string\.format = .*"\]:1: fmt$/],
      ['error(setmetatable({}, {__tostring = function() error("again") end}))', '(error object is a table value)'],
      // A __tostring that gives a table: Lua 5.1's "%q" refuses it, LuaJIT's
      // formats the table's own text.
      ['error(setmetatable({}, {__tostring = function() return {} end}))',
        engine.file === 'engine-luajit' ? /^table: / : '(error object is a table value)'],
      ['setmetatable(_G, {__index = function() error("trap") end}) error("trapped")', /^\[string "setmetatable.*"\]:1: trapped$/],
      // Formatting that gives no quoted literal: the error value's own text.
      ['string.format = function() return "1)+(" end _luastdout("x") error("x")', /^\[string ".*"\]:1: x$/],
      ['string.format = function() return "\\n\\\\" end error("x")', /^\[string ".*"\]:1: x$/],
    ];
    for (const [chunk, expected] of hostile) {
      page.clear();
      assert.equal(obj.dostring(chunk), undefined, chunk);
      const reports = page.take(STDERR);
      if (expected instanceof RegExp) {
        assert.equal(reports.length, 1, chunk);
        assert.match(reports[0][0], expected, chunk);
      } else if (expected !== null) {
        assert.deepEqual(reports, [[expected]], chunk);
      }
      obj.close();
      assert.equal(obj.dostring('return 1'), 1, chunk);
    }
    // Stack attacks: many results, deep recursion, runaway output.
    assert.equal(obj.dostring('return unpack((function() local t = {} for i = 1, 7000 do t[i] = i end return t end)())'), 7000);
    assert.equal(obj.dostring('local function f() return f() + 1 end f()'), undefined);
    assert.equal(obj.dostring('local function f(n) _luastdout(n) return f(n + 1) + 1 end f(1)'), undefined);
    assert.equal(obj.dostring('_luastdout(unpack((function() local t = {} for i = 1, 5000 do t[i] = i end return t end)()))'), undefined);
    assert.equal(page.messages.at(-1).args.length, 5000);
    assert.equal(obj.dostring('return "still here"').byteLength, 10);
    obj.free();
    page.clear();
  });

  test('outside a run the bridge does nothing: the shutdown chunk of close', () => {
    const log = engineLog();
    const obj = vimbrel.new(engine.path);
    obj.dostring(`function onshutdown()
        _luastdout("from shutdown")
        system.log(tostring(select("#", _luajs("globalThis.shutdownRan = true"))))
      end`);
    page.clear();
    assert.equal(obj.close(), undefined);
    assert.deepEqual(page.messages, []);
    assert.equal(global.shutdownRan, undefined);
    assert.deepEqual(log.calls(), [['shutdown'], ['log', '0']]);
    obj.free();
  });

  test('a shutdown chunk of close that fails is reported on the error channel, as a chunk is', () => {
    const log = engineLog();
    const obj = vimbrel.new(engine.path);
    const cases = [
      ['function system.shutdown() error("bye") end', ['[string "function system.shutdown() error("bye") end"]:1: bye']],
      ['system = nil', [`[string "do system.shutdown() end"]:1: attempt to index global 'system' (a nil value)`]],
      ['system.shutdown = nil', [`[string "do system.shutdown() end"]:1: attempt to call field 'shutdown' (a nil value)`]],
      ['function system.shutdown() error(setmetatable({}, {__tostring = function() return "as text" end})) end', ['as text']],
      // The report's formatting calls back into the page, which cannot close
      // or free the object while its state is being closed.
      [
        `function system.shutdown() error("late") end
         function tostring(v) _luajs("try { lua2.close() } catch (err) { refusals.push(err.message) }") return "formatted" end`,
        ['formatted'],
      ],
    ];
    global.lua2 = obj;
    global.refusals = [];
    for (const [change, reports] of cases) {
      obj.dostring(change);
      page.clear();
      assert.equal(obj.close(), undefined, change);
      assert.deepEqual(page.take(STDERR), [reports], change);
      // The state was closed: the next chunk runs in a fresh one.
      assert.equal(obj.dostring('return type(system.shutdown) == "function"'), true, change);
    }
    // The page's close() during the report was refused.
    assert.deepEqual(global.refusals, ['Device or resource busy']);
    obj.close();
    obj.free();
    delete global.lua2;
    delete global.refusals;
    assert.deepEqual(log.calls().filter(([call]) => call === 'shutdown').length, 1);
  });

  test('JavaScript run by a chunk may run other chunks, and the outer one goes on as itself', () => {
    const other = vimbrel.new(engine.path);
    global.lua = lua;
    global.other = other;
    other.dostring('name = "other"');
    lua.dostring('name = "outer"');
    const messages = sent(`
      _luastdout("before", name)
      local r1 = _luajs("(function() { return String(lua.dostring('_luastdout(\\"nested\\", name) return 1')) })")
      local r2 = _luajs("(function() { other.dostring('_luastdout(\\"other\\", name) error(\\"oops\\")'); return 'x' })")
      _luastdout("after", name, r1, r2)
    `);
    assert.deepEqual(messages, [
      [STDOUT, ['before', 'outer']],
      [STDOUT, ['nested', 'outer']],
      [STDOUT, ['other', 'other']],
      [STDERR, ['[string "_luastdout("other", name) error("oops")"]:1: oops']],
      [STDOUT, ['after', 'outer', '1', 'x']],
    ]);
    // The same from inside a coroutine, whose Lua stack is not the state's own.
    const fromCoroutine = lua.dostring(`
      local co = coroutine.create(function()
        local r = _luajs("(function() { return String(lua.dostring('return 40 + 2')) })")
        coroutine.yield(r)
        return (_luajs("(function() { lua.dostring('error(1)'); return 'went on' })"))
      end)
      local _, first = coroutine.resume(co)
      local _, second = coroutine.resume(co)
      return first .. " " .. second
    `);
    assert.equal(Buffer.from(fromCoroutine).toString(), '42 went on');
    other.free();
    page.clear();
  });

  test('close and free are refused while the object\'s own chunk runs', () => {
    const obj = vimbrel.new(engine.path);
    global.busy = obj;
    const result = obj.dostring(`
      local a, b, c = _luajs("busy.close()")
      local d, e, f = _luajs("busy.free()")
      _luastdout("still running")
      return {b, c, e, f}
    `);
    assert.deepEqual([result[1], Buffer.from(result[2]).toString(), result[3], Buffer.from(result[4]).toString()],
      [22, 'Device or resource busy', 22, 'Device or resource busy']);
    // Once the chunk is over they work.
    obj.close();
    obj.free();
    assert.throws(() => obj.dostring('return 1'), { message: 'Invalid argument' });
  });

  test('chunks of several threads take turns', async () => {
    const run = (id) => runWorker('take-turns', { id, engine: engine.path });
    page.clear();
    const workers = ['w1', 'w2', 'w3'].map(run);
    // The main thread runs chunks meanwhile, and its close() runs its
    // shutdown chunk while other threads are inside theirs.
    const obj = vimbrel.new(engine.path);
    for (let i = 0; i < 50; i++) {
      obj.dostring('function onshutdown() _luastdout("shutdown output") end return 1');
      obj.close();
    }
    const answers = await Promise.all(workers);
    for (const a of answers) assert.deepEqual(a, { total: 200 * 500500, sent: 200, mine: true });
    assert.deepEqual(page.messages, []);
    obj.free();
  });

  test('a worker that ends while holding objects leaves the main thread working', async () => {
    const w = startWorker('keep-running', { engine: engine.path });
    await new Promise((resolve) => setTimeout(resolve, 300));
    await w.terminate();
    assert.equal(lua.dostring('return 5'), 5);
  });
});
