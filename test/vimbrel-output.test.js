'use strict';
// Output texts with both test engines: every byte value that Lua's "%q"
// escapes (the engines escape differently), replaced formatters, the error
// report's fallbacks, and the page function that sends the messages.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { enginePath, gc, loadAddon } = require('./helpers/addon');
const { hugeTextSkip } = require('./helpers/huge');
const { describeEachEngine } = require('./helpers/engines');
const { installRenderer, STDOUT, STDERR } = require('./helpers/renderer');

const vimbrel = loadAddon('vimbrel');
const page = installRenderer();

// Lua source for a string of exactly these bytes.
const luaBytes = (bytes) => (bytes.length ? `string.char(${[...bytes].join(',')})` : '""');

// The texts: [label, bytes]. Each must arrive as the JavaScript string that
// its bytes denote as UTF-8.
const TEXTS = [
  ...Array.from({ length: 32 }, (_, c) => [`control ${c}`, Buffer.from([0x61, c, 0x62])]),
  ...Array.from({ length: 32 }, (_, c) => [`control ${c} then a digit`, Buffer.from([c, 0x37])]),
  ...Array.from({ length: 32 }, (_, c) => [`control ${c} at the end`, Buffer.from([0x7a, c])]),
  ['DEL', Buffer.from([0x7f])],
  ['DEL then digits', Buffer.from('\x7f123', 'latin1')],
  ['NUL then digits', Buffer.from('\x001\x0012\x00123\x009', 'latin1')],
  ['NULs only', Buffer.from([0, 0, 0])],
  ['CR LF', Buffer.from('one\r\ntwo\n\rthree\r\n')],
  ['backslashes', Buffer.from('\\ \\\\ \\n \\0 \\" \\r\\n \\')],
  ['quotes', Buffer.from(`"double" 'single' \`back\` "`)],
  ['UTF-8', Buffer.from('ünïcødé ✓ 日本 😀 \u2028\u2029')],
  ['escape-looking text', Buffer.from('\\u0041 \\x41 \\101 ${x} </script>')],
  ['empty', Buffer.alloc(0)],
  ['all bytes 0-127', Buffer.from(Array.from({ length: 128 }, (_, i) => i))],
];

const sent = (lua, source) => page.sent(lua, source);

describeEachEngine('output', (engine) => {
  const lua = vimbrel.new(engine.path);

  test('every text arrives exactly, in output and in the error report', () => {
    for (const [label, bytes] of TEXTS) {
      const expected = bytes.toString('utf8');
      assert.deepEqual(sent(lua, `_luastdout(${luaBytes(bytes)})`), [[STDOUT, [expected]]], label);
      assert.deepEqual(sent(lua, `error(${luaBytes(bytes)}, 0)`), [[STDERR, [expected]]], label);
    }
    // All of them in one message, in order.
    const all = TEXTS.map(([, bytes]) => luaBytes(bytes)).join(', ');
    assert.deepEqual(sent(lua, `_luastdout(${all})`), [[STDOUT, TEXTS.map(([, b]) => b.toString('utf8'))]]);
  });

  test('bytes that are no UTF-8 arrive as U+FFFD, as JavaScript decodes them', () => {
    const bytes = Buffer.from([0x61, 0xff, 0x62, 0xc3, 0x28, 0xe2, 0x82]);
    assert.deepEqual(sent(lua, `_luastdout(${luaBytes(bytes)})`), [[STDOUT, [bytes.toString('utf8')]]]);
  });

  test('a replaced string.format: a quoted literal is read back, any other text sent as it stands', () => {
    // [what the formatter returns (Lua source), what arrives]
    const cases = [
      ['"\\"plain\\""', 'plain'],
      ['"\'single quoted\'"', 'single quoted'],
      ['"\\"\\\\a\\\\b\\\\f\\\\n\\\\r\\\\t\\\\v\\""', '\x07\b\f\n\r\t\v'],
      // A decimal escape takes at most three digits: \0677 is "C" then "7".
      ['"\\"\\\\65\\\\066\\\\0677\\""', 'ABC7'],
      ['"\\"line\\\\\\nfeed\\""', 'line\nfeed'],
      ['"\\"cr lf\\\\\\r\\nend\\""', 'cr lf\nend'],
      ['"\\"lf cr\\\\\\n\\rend\\""', 'lf cr\nend'],
      ['"\\"two\\\\\\n\\\\\\nbreaks\\""', 'two\n\nbreaks'],
      ['"\\"\\\\q\\\\\'\\\\?\\""', "q'?"],
      ['"\\"\\""', ''],
      // Not literals: sent as they stand.
      ['"1)+("', '1)+('],
      ['"abc\\\\"', 'abc\\'],
      ['"\\"abc\\\\\\""', '"abc\\"'],
      ['"\\"unterminated"', '"unterminated'],
      ['"\\"a\\"b\\""', '"a"b"'],
      ['"\\"raw\\nline feed\\""', '"raw\nline feed"'],
      ['"\\"\\\\256\\""', '"\\256"'],
      ['"\\"mixed\'"', '"mixed\''],
      ['"\\""', '"'],
      ['""', ''],
      ['"\\"x\\"); globalThis.pwned = 1; (\\""', '"x"); globalThis.pwned = 1; ("'],
      // Numbers: their Lua text.
      ['42', '42'],
      ['2.5', '2.5'],
      ['1/0', 'inf'],
      ['-1/0', '-inf'],
    ];
    for (const [result, expected] of cases) {
      const chunk = `local saved = string.format
        string.format = function() return ${result} end
        _luastdout("x")
        string.format = saved`;
      assert.deepEqual(sent(lua, chunk), [[STDOUT, [expected]]], result);
    }
    assert.equal(globalThis.pwned, undefined);
  });

  test('every failing chunk sends exactly one report, with the error value\'s own text as the fallback', () => {
    const own = (chunk) => new RegExp(`^\\[string ".*"\\]:\\d+: ${chunk}$`);
    // [chunk, the one report]
    const cases = [
      ['string.format = function() return 1/0 end error("own text")', own('own text')],
      ['string.format = function() return 7 end error("own text")', own('own text')],
      ['string.format = function() return "bare" end error("own text")', own('own text')],
      ['string.format = function() return "abc\\\\" end error("own text")', own('own text')],
      ['string.format = function() return "\\"\\\\999\\"" end error("own text")', own('own text')],
      ['string.format = function() error("formatter fails") end error("own text")', own('own text')],
      ['string.format = function() return "\\"from the formatter\\"" end error("x")', 'from the formatter'],
      ['string.format = function() return 1/0 end error(12.5, 0)', '12.5'],
      ['string.format = function() return 1/0 end error(1/0, 0)', 'inf'],
      ['string.format = nil error(true)', '(error object is a boolean value)'],
      ['tostring = nil error({})', '(error object is a table value)'],
      ['tostring = nil error(nil)', '(error object is a nil value)'],
      ['string.format = function() return "1)+(" end _luastdout("out") error("own text")', own('own text')],
    ];
    for (const [chunk, expected] of cases) {
      const obj = vimbrel.new(engine.path);
      page.clear();
      assert.equal(obj.dostring(chunk), undefined, chunk);
      const reports = page.messages.filter((m) => m.channel === STDERR).map((m) => m.args);
      assert.equal(reports.length, 1, chunk);
      assert.equal(reports[0].length, 1, chunk);
      if (expected instanceof RegExp) assert.match(reports[0][0], expected, chunk);
      else assert.equal(reports[0][0], expected, chunk);
      obj.free();
    }
    page.clear();
  });

  test('the page\'s require is looked up at every message; ipc == null sends nothing', () => {
    const got = [];
    const saved = globalThis.require;
    try {
      for (const ipcRenderer of [null, undefined]) {
        globalThis.require = () => ({ ipcRenderer });
        assert.equal(lua.dostring('_luastdout("nowhere") return 1'), 1);
      }
      lua.dostring('function step(n) _luastdout("m" .. n) end');
      globalThis.require = () => ({ ipcRenderer: { send: (c, a) => got.push(['first', c, a]) } });
      lua.dostring('step(1)');
      globalThis.require = () => ({ ipcRenderer: { send: (c, a) => got.push(['second', c, a]) } });
      lua.dostring('step(2)');
      // A page that throws from require or send: the message is dropped,
      // the chunk goes on, and no exception is left pending.
      globalThis.require = () => { throw new Error('no electron here'); };
      assert.equal(lua.dostring('step(3) return 3'), 3);
      globalThis.require = () => ({ ipcRenderer: { send() { throw new Error('send fails'); } } });
      assert.equal(lua.dostring('step(4) error("reported nowhere")'), undefined);
      delete globalThis.require;
      assert.equal(lua.dostring('step(5) return 5'), 5);
    } finally {
      globalThis.require = saved;
    }
    assert.deepEqual(got, [['first', STDOUT, ['m1']], ['second', STDOUT, ['m2']]]);
    assert.deepEqual(sent(lua, '_luastdout("back")'), [[STDOUT, ['back']]]);
  });

  test('what the page did to arrays and globals does not reach the texts', () => {
    // The record is kept in plain variables: an array's push would run
    // the setter below.
    let channel;
    let texts;
    const saved = globalThis.require;
    globalThis.require = () => ({ ipcRenderer: { send: (c, a) => { channel = c; texts = a; } } });
    const slice = Array.prototype.slice;
    Array.prototype.slice = () => { throw new Error('slice replaced'); };
    Object.defineProperty(Array.prototype, '0', { set() { throw new Error('setter ran'); }, configurable: true });
    try {
      lua.dostring('_luastdout("a", "b")');
    } finally {
      Array.prototype.slice = slice;
      delete Array.prototype[0];
      globalThis.require = saved;
    }
    assert.equal(channel, STDOUT);
    assert.deepEqual(texts, ['a', 'b']);
  });

  test('strings sent as their own bytes arrive as the full formatting gives them', () => {
    // The same messages through the plain engine (strings sent as they
    // are), through a tostring that only wraps the engine's own (every
    // value formatted and read back), through an engine without the
    // optional entry points, and as a message too long to keep the
    // formatted values beside the arguments (each formatted in place).
    const texts = TEXTS.map(([, bytes]) => luaBytes(bytes)).join(', ');
    const expected = TEXTS.map(([, b]) => b.toString('utf8'));
    const mixed = `"a", 1.5, ${texts}, 2^53, setmetatable({}, {__tostring = function() return "tbl" end}), "z"`;
    const mixedExpected = ['a', '1.5', ...expected, '9.007199254741e+15', 'tbl', 'z'];
    const engines = [engine.path];
    if (engine.file === 'engine') engines.push(enginePath('engine-minimal'));
    for (const file of engines) {
      for (const wrap of ['', 'local own = tostring tostring = function(v) return own(v) end']) {
        const obj = vimbrel.new(file);
        obj.dostring(wrap);
        const label = `${file} ${wrap || 'own tostring'}`;
        assert.deepEqual(sent(obj, `_luastdout(${texts})`), [[STDOUT, expected]], label);
        assert.deepEqual(sent(obj, `_luastdout(${mixed})`), [[STDOUT, mixedExpected]], label);
        const many = Array.from({ length: 5000 }, (_, i) => `s${i}\n"${i}"`);
        assert.deepEqual(
          sent(obj, 'local t = {} for i = 0, 4999 do t[#t + 1] = "s" .. i .. "\\n\\"" .. i .. "\\"" end ' +
            '_luastdout(unpack(t))'),
          [[STDOUT, many]],
          label,
        );
        obj.free();
      }
    }
  });

  test('replaced formatters and metamethods are called as before, at every argument', () => {
    const luaJit = engine.file === 'engine-luajit';
    // [what the chunk changes, the arguments, the texts that arrive]
    const cases = [
      ['string.format = function(f, v) return \'"F\' .. v .. \'"\' end', '"a", "b"', ['Fa', 'Fb']],
      ['tostring = function(v) return "T" .. v end', '"a", "b"', ['Ta', 'Tb']],
      ['local own = string.format string = {format = function(...) return own(...) end}', '"a\\n"', ['a\n']],
      // The engine's own tostring is what decides: LuaJIT's ignores a
      // __tostring of the strings' metatable.
      ['getmetatable("").__tostring = function(s) return "M" .. s end', '"a", "b"',
        luaJit ? ['a', 'b'] : ['Ma', 'Mb']],
      // A formatter replaced by a __tostring while a message is formatted
      // serves from the next argument on.
      ['meta = {__tostring = function() string.format = function() return \'"X"\' end return "t" end}',
        '"s", setmetatable({}, meta), "s"', ['s', 't', 'X']],
      // A global read through __index is read once per argument.
      ['local own = tostring tostring = nil n = 0 ' +
        'setmetatable(_G, {__index = function(_, k) if k == "tostring" then n = n + 1 return own end end})',
        '"a", "b", "c") _luastdout(n', ['a', 'b', 'c']],
    ];
    for (const [change, args, texts] of cases) {
      const obj = vimbrel.new(engine.path);
      assert.equal(obj.dostring(`${change} return 1`), 1, change);
      const messages = sent(obj, `_luastdout(${args})`);
      assert.deepEqual(messages[0], [STDOUT, texts], change);
      if (messages.length > 1) assert.deepEqual(messages[1], [STDOUT, ['3']], change);
      obj.free();
    }
  });

  test('a formatter that a finalizer replaces during a call serves the arguments after it', (t) => {
    // Finalizers, always pending (each leaves a new garbage proxy), replace
    // tostring whenever the collector steps. The table stores before each
    // call allocate without stepping it, so that many steps come inside
    // the call. Each call's code: "n" tostring stayed the engine's own,
    // "r" it was replaced before the call, "d" during it. Every argument
    // formatted after the replacement gives "X". With Lua 5.1 these
    // strings take the fast path, where a step can come only before the
    // first argument's text is decided: both give "X". LuaJIT's tostring
    // is no C function the host recognises, so its calls take the full
    // path, where a step may also come while an argument is formatted,
    // after its tostring was read: the texts before the replacement stay
    // the engine's own.
    const obj = vimbrel.new(engine.path);
    page.clear();
    const codes = Buffer.from(obj.dostring(`
      local own, replaced = tostring, function() return "X" end
      proto = newproxy(true)
      getmetatable(proto).__gc = function() newproxy(proto) tostring = replaced end
      for i = 1, 1000 do newproxy(proto) end
      local codes = {}
      for i = 1, 20000 do
        tostring = own
        local t = {} t[1] = 1 t[2] = 2 t[3] = 3 t[4] = 4 t[5] = 5
        local before = tostring == own
        _luastdout("a", "b")
        codes[i] = not before and "r" or tostring == own and "n" or "d"
      end
      tostring = own
      return table.concat(codes)`)).toString();
    const messages = page.take(STDOUT);
    assert.equal(messages.length, codes.length);
    const during = engine.file === 'engine-luajit' ? [['a', 'b'], ['a', 'X'], ['X', 'X']] : [['X', 'X']];
    const allowed = { n: [['a', 'b']], r: [['X', 'X']], d: during };
    const wrong = [];
    [...codes].forEach((code, i) => {
      if (!allowed[code].some((texts) => JSON.stringify(texts) === JSON.stringify(messages[i]))) wrong.push([code, ...messages[i]]);
    });
    assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} calls sent other texts`);
    t.diagnostic(`${[...codes].filter((code) => code === 'd').length} of ${codes.length} calls saw tostring replaced during the call`);
    assert.ok(codes.includes('n') && codes.includes('r'), 'the finalizers replaced tostring now and then');
    obj.free();
  });

  test('distinct messages leave nothing behind in the JavaScript heap', () => {
    lua.dostring('function burst(from, to) for i = from, to do _luastdout("message " .. i) end end');
    let count = 0;
    const saved = globalThis.require;
    globalThis.require = () => ({ ipcRenderer: { send: () => count++ } });
    try {
      lua.dostring('burst(1, 2000)');
      gc();
      const before = process.memoryUsage().heapUsed;
      lua.dostring('burst(2001, 42000)');
      gc();
      const growth = process.memoryUsage().heapUsed - before;
      // A script compiled per message kept about 1 KiB per distinct text.
      assert.ok(growth < 8 * 1048576, `heap grew by ${growth} bytes over 40000 messages`);
    } finally {
      globalThis.require = saved;
    }
    assert.equal(count, 42000);
  });

  test('a text too long for a JavaScript string is cut, with a marker', { skip: hugeTextSkip() }, () => {
    const obj = vimbrel.new(engine.path);
    const check = (messages, channel) => {
      assert.equal(messages.length, 1);
      assert.equal(messages[0].channel, channel);
      const [text] = messages[0].args;
      assert.ok(text.length > 2 ** 28 && text.length <= 2 ** 29 - 24, `length ${text.length}`);
      assert.ok(text.endsWith('x[...cut]'));
      assert.equal(text.indexOf('y'), -1);
    };
    obj.dostring('big = string.rep("x", 2^29 + 10) .. "y"');
    page.clear();
    obj.dostring('_luastdout(big)');
    check(page.messages, STDOUT);
    page.clear();
    obj.dostring('error(big, 0)');
    check(page.messages, STDERR);
    page.clear();
    obj.free();
  });
});
