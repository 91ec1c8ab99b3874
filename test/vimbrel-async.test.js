'use strict';
// runAsync: chunks that run on a thread of the add-on's while the page's
// event loop turns, their output and _luajs carried to the page's thread in
// order, abort by signal, the runs' queue and the busy rules, waits that
// end, and environments that end with runs in flight (in child processes,
// test/fixtures/async/child.js, so that a hang fails by its time limit).
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { gc, isWindows, loadAddon } = require('./helpers/addon');
const { startWorker } = require('./helpers/worker');
const { runChild } = require('./helpers/child');
const { describeEachEngine } = require('./helpers/engines');
const { installRenderer, STDERR, STDOUT, STDWARN } = require('./helpers/renderer');

const vimbrel = loadAddon('vimbrel');
const page = installRenderer();
const child = path.join(__dirname, 'fixtures', 'async', 'child.js');

// Runs one case in a child process and returns its findings.
function runCase(args, timeout = 60000, { nodeArgs = [], env = {} } = {}) {
  const { status, signal, findings, label } = runChild(child, args, { timeout, nodeArgs, env });
  return { status, signal, findings, label };
}

// What a promise gave: its value, or 'rejected <code> <message>'.
async function outcome(promise) {
  try {
    return await promise;
  } catch (error) {
    return `rejected ${error.code} ${error.message}`;
  }
}

describeEachEngine('runAsync', (engine) => {
  const lua = vimbrel.new(engine.path);

  test('the page\'s timers run while a chunk runs', async () => {
    // The chunk sets a timer of the page's going and ends only once that
    // timer has set the flag: a page blocked by the chunk would never run
    // the timer, and the test would end by its time limit.
    global.flag = false;
    global.arm = () => setTimeout(() => { global.flag = true; }, 20);
    const seen = await lua.runAsync('_luajs("arm()") while _luajs("String(flag)") ~= "true" do end return "seen"', {
      strings: 'text',
    });
    assert.equal(seen, 'seen');
  });

  test('output and _luajs reach the page in the order the chunk made them', async () => {
    page.clear();
    global.mark = (text) => page.messages.push({ channel: 'js', args: [text] });
    const result = await lua.runAsync(`
      for i = 1, 300 do
        _luastdout("out", i)
        if i % 7 == 0 then _luajs("mark('js " .. i .. "')") end
        if i % 50 == 0 then _luastderr("err", i) _luastdwarn("warn", i) end
      end
      return "done"`);
    assert.equal(Buffer.from(result).toString(), 'done');
    const expected = [];
    for (let i = 1; i <= 300; i++) {
      expected.push([STDOUT, ['out', String(i)]]);
      if (i % 7 === 0) expected.push(['js', [`js ${i}`]]);
      if (i % 50 === 0) expected.push([STDERR, ['err', String(i)]], [STDWARN, ['warn', String(i)]]);
    }
    assert.deepEqual(page.messages.map((m) => [m.channel, m.args]), expected);
    page.clear();
  });

  test('output reaches the page while the chunk still runs', async () => {
    // The chunk computes for ten seconds after its message; the page aborts
    // it once the message has come, so a message held back until the run
    // ends fails the test.
    page.clear();
    const controller = new AbortController();
    const run = lua.runAsync('_luastdout("early") local t = os.clock() + 10 while os.clock() < t do end', {
      signal: controller.signal,
    });
    while (!page.messages.some((m) => m.args[0] === 'early')) await new Promise((resolve) => setTimeout(resolve, 5));
    controller.abort();
    assert.equal(await outcome(run), 'rejected ABORT_ERR The operation was aborted');
    page.clear();
  });

  test('output texts are those of a synchronous run', async () => {
    const chunk = '_luastdout("a\\0b", 1.5, nil, true, {}, "\\255", 2^53, 0/0) _luastderr() _luastdwarn(string.rep("x", 70000))';
    page.clear();
    lua.dostring(chunk);
    // A table's text carries its address, which differs between runs.
    const shown = (m) => [m.channel, m.args.map((t) => t.replace(/^table: \S+$/, 'table'))];
    const sync = page.messages.map(shown);
    page.clear();
    await lua.runAsync(chunk);
    const async = page.messages.map(shown);
    page.clear();
    assert.deepEqual(async, sync);
  });

  test('_luajs answers as in a synchronous run', async () => {
    const cases = [
      '"text"', '"a\\\\0b"', '42', 'undefined', 'null', '({})', '(() => "from a function")', '(() => () => 1)',
      'throw new Error("bad")', 'throw "a string"', '(() => { throw new TypeError("inner") })', 'syntax error (',
    ];
    for (const code of cases) {
      const chunk = `local v, s, m = _luajs(${JSON.stringify(code)}) return tostring(v) .. "|" .. tostring(s) .. "|" .. tostring(m)`;
      const sync = Buffer.from(lua.dostring(chunk)).toString('latin1');
      const async = Buffer.from(await lua.runAsync(chunk)).toString('latin1');
      assert.equal(async, sync, code);
    }
    const noCode = await lua.runAsync('local v, s = _luajs({}) return s');
    assert.equal(noCode, lua.dostring('local v, s = _luajs({}) return s'));
  });

  test('every result type converts as run converts it', async () => {
    const cases = [
      'return 1, 2, 3', 'return', 'return nil', 'return true', 'return false', 'return 2.75', 'return -2^40', 'return 0/0',
      'return "bytes\\0\\255"', 'return print', 'return coroutine.create(function() end)', 'return {}',
      'return {1, 2, {3, {4}}, x = "y", [true] = 1, [0.5] = 2}',
      'local t = {} t.self = t t.list = {t, t} return t',
      'local t = {} for i = 1, 500 do t["k" .. i] = {i} end return t',
      'return 1, {a = 1}',
    ];
    for (const source of cases) {
      assert.deepEqual(await lua.runAsync(source), lua.run(source), source);
      assert.deepEqual(await lua.runAsync(source, { results: 'all' }), lua.run(source, { results: 'all' }), source);
    }
  });

  test('every option of run applies, with the same results and LuaErrors', async () => {
    const cases = [
      ['return ...', { args: [1.5, 'a\0b', [1, 2], { k: { n: -0 } }, null, true] }],
      ['return ...', { args: [0.1 + 0.2, 2 ** 53], results: 'all' }],
      ['return "text", {1, 2}', { results: 'all', strings: 'text', arrays: true }],
      ['error("boom")', { name: 'rules.lua' }],
      ['error(setmetatable({code = 7}, {__tostring = function() return "seven" end}))', {}],
      ['return +', { name: 'bad.lua' }],
      ['while true do end', { timeout: 20 }],
      ['while true do pcall(function() while true do end end) end', { instructions: 100000 }],
      [Buffer.from('return "\xe9", ...'), { args: [new Uint8Array([0, 255])], results: 'all' }],
      ['\x1bLua', { name: 'dumped' }],
    ];
    const settle = (call) => {
      try {
        return { value: call() };
      } catch (error) {
        return { error: { ...error, message: error.message, name: error.name } };
      }
    };
    for (const [source, options] of cases) {
      const sync = settle(() => lua.run(source, options));
      let async;
      try {
        async = { value: await lua.runAsync(source, options) };
      } catch (error) {
        async = { error: { ...error, message: error.message, name: error.name } };
      }
      assert.deepEqual(async, sync, `${String(source)} ${JSON.stringify(options)}`);
    }
    await assert.rejects(lua.runAsync('error("x")'), vimbrel.LuaError);
  });

  test('abort', async (t) => {
    await t.test('a signal aborted before the call rejects at once and runs nothing', async () => {
      const fresh = vimbrel.new(engine.path);
      const reason = new Error('why');
      const signal = AbortSignal.abort(reason);
      let error;
      try {
        await fresh.runAsync('ran = true', { signal });
      } catch (e) {
        error = e;
      }
      assert.ok(error instanceof vimbrel.LuaError);
      assert.equal(error.code, 'ABORT_ERR');
      assert.equal(error.message, 'The operation was aborted');
      // Node.js 16 keeps no reason: the cause is the signal's own.
      assert.equal(error.cause, signal.reason);
      assert.equal(fresh.dostring('return ran'), undefined);
      fresh.free();
    });
    const chunks = {
      'during a loop': 'while true do end',
      'during a loop in a pcall': 'while true do pcall(function() while true do end end) end',
      'during a loop that calls _luajs': 'while true do _luajs("1") end',
      'while the chunk waits for _luajs': '_luajs("controller.abort()") while true do end',
    };
    for (const [name, chunk] of Object.entries(chunks)) {
      await t.test(name, async () => {
        const controller = new AbortController();
        global.controller = controller;
        const run = lua.runAsync(`_luajs("started()") ${chunk}`, { signal: controller.signal });
        global.started = () => setTimeout(() => controller.abort(), 20);
        assert.equal(await outcome(run), 'rejected ABORT_ERR The operation was aborted');
        assert.equal(await lua.runAsync('return 1'), 1);
        assert.equal(lua.dostring('return 2'), 2);
      });
    }
    await t.test('a queued run aborted leaves the queue without running', async () => {
      const controller = new AbortController();
      global.release = false;
      const first = lua.runAsync('while _luajs("String(release)") ~= "true" do end return 1');
      const second = lua.runAsync('queuedRan = true return 2', { signal: controller.signal });
      const third = lua.runAsync('return 3');
      controller.abort();
      assert.equal(await outcome(second), 'rejected ABORT_ERR The operation was aborted');
      global.release = true;
      assert.deepEqual([await first, await third], [1, 3]);
      assert.equal(lua.dostring('return queuedRan'), undefined);
    });
    await t.test('a signal given to many runs keeps no listener of a settled one', async () => {
      const controller = new AbortController();
      const events = require('node:events');
      for (let i = 0; i < 50; i++) await lua.runAsync('return 1', { signal: controller.signal });
      assert.equal(events.getEventListeners(controller.signal, 'abort').length, 0);
    });
  });

  test('runs take their turns in call order, and the object is busy meanwhile', async () => {
    global.release = false;
    lua.dostring('order = {}');
    const runs = [lua.runAsync('while _luajs("String(release)") ~= "true" do end order[#order + 1] = 1')];
    for (let i = 2; i <= 5; i++) runs.push(lua.runAsync(`order[#order + 1] = ${i}`));
    const calls = {
      dostring: () => lua.dostring('return 1'),
      run: () => lua.run('return 1'),
      setOutput: () => lua.setOutput(null),
      close: () => lua.close(),
      free: () => lua.free(),
      mount: () => lua.mount('a', 'b'),
      umount: () => lua.umount('b'),
      vroot: () => lua.vroot('/'),
      reset: () => lua.reset(),
    };
    for (const [name, call] of Object.entries(calls)) {
      assert.throws(call, { message: 'Device or resource busy' }, name);
    }
    global.release = true;
    await Promise.all(runs);
    assert.deepEqual(lua.dostring('return order'), { 1: 1, 2: 2, 3: 3, 4: 4, 5: 5 });
  });

  test('a synchronous run of the same environment is busy while a run holds the lock', async () => {
    const other = vimbrel.new(engine.path);
    global.tryOther = () => {
      try {
        return String(other.dostring('return 1'));
      } catch (error) {
        return error.message;
      }
    };
    // From the run's own _luajs, and from a timer while its chunk loops.
    const fromLuajs = await lua.runAsync('return (_luajs("tryOther()"))');
    global.tryRun = () => {
      try {
        return String(other.run('return 1', { wait: 1000 }));
      } catch (error) {
        return error.message;
      }
    };
    assert.equal(await lua.runAsync('return (_luajs("tryRun()"))', { strings: 'text' }), 'Device or resource busy');
    assert.equal(Buffer.from(fromLuajs).toString(), 'Device or resource busy');
    global.fromTimer = undefined;
    setTimeout(() => { global.fromTimer = global.tryOther(); }, 20);
    await lua.runAsync('while _luajs("String(fromTimer)") == "undefined" do end');
    assert.equal(global.fromTimer, 'Device or resource busy');
    assert.equal(other.dostring('return 1'), 1);
    other.free();
  });

  test('a pending run keeps its object alive', async () => {
    const run = vimbrel.new(engine.path).runAsync('local t = {} for i = 1, 1e5 do t[i] = i end return #t');
    for (let i = 0; i < 5; i++) {
      gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.equal(await run, 100000);
  });

  test('wait gives up busy when another thread holds the lock, running nothing', async () => {
    const shared = new Int32Array(new SharedArrayBuffer(4));
    const holder = startWorker('hold-lock', { engine: engine.path, shared: shared.buffer });
    while (Atomics.load(shared, 0) !== 1) await new Promise((resolve) => setTimeout(resolve, 5));
    for (const wait of [0, 30]) {
      assert.equal(await outcome(lua.runAsync('waited = true', { wait })), 'rejected undefined Device or resource busy');
      assert.throws(() => lua.run('waited = true', { wait }), { message: 'Device or resource busy' });
    }
    Atomics.store(shared, 0, 2);
    Atomics.notify(shared, 0);
    await new Promise((resolve) => holder.once('exit', resolve));
    assert.equal(lua.dostring('return waited'), undefined);
    assert.equal(await lua.runAsync('return 5', { wait: 0 }), 5);
    assert.equal(lua.run('return 6', { wait: 0 }), 6);
  });

  test('bad arguments reject', async () => {
    const cases = [
      [[], 'Invalid argument'],
      [[1], 'Invalid argument'],
      [['return 1', 5], 'The options must be an object'],
      [['return 1', { wait: -1 }], 'The "wait" option must be 0 or more milliseconds, or Infinity'],
      [['return 1', { wait: '5' }], 'The "wait" option must be a number'],
      [['return 1', { signal: {} }], 'The "signal" option must be an AbortSignal'],
      [['return 1', { other: 1 }], 'Unknown option "other"'],
    ];
    for (const [args, message] of cases) {
      await assert.rejects(lua.runAsync(...args), { message }, JSON.stringify(args));
    }
    // A synchronous run takes no signal.
    assert.throws(() => lua.run('return 1', { signal: new AbortController().signal }), {
      message: 'Unknown option "signal"',
    });
  });

  test('10^4 asynchronous runs leave the process\'s memory flat', () => {
    // The sanitizer holds freed memory back in its quarantine: the child
    // runs without one, so that its resident memory tells.
    const asan = /libasan/.test(process.env.LD_PRELOAD || '');
    const env = asan ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:quarantine_size_mb=0` } : {};
    const { status, findings, label } = runCase(['memory', '-', engine.path], 120000, {
      nodeArgs: ['--expose-gc', '--max-semi-space-size=1'],
      env,
    });
    assert.equal(status, 0, label);
    // 400 bytes a run would show, in each of the two measured batches.
    assert.ok(findings.grown < 4 * 1024 * 1024, `grew by ${findings.rounds.join(' and ')} bytes`);
  });
});

describeEachEngine('environments that end with runs in flight', (engine) => {
  // Each variant names what the worker has in flight when it is terminated.
  for (const variant of ['loop', 'pcall-loop', 'luajs', 'output', 'lock']) {
    test(`worker.terminate() with ${variant}`, () => {
      const { status, findings, label } = runCase(['terminate', variant, engine.path], 30000);
      assert.equal(status, 0, label);
      assert.equal(findings.exitCode, 1);
      assert.equal(findings.main, true);
      // A fraction of a second, with room for a slow machine.
      assert.ok(findings.ms < 5000, `terminate took ${findings.ms} ms`);
      // The worker's threads (its own and its objects') have all ended.
      if (!isWindows) assert.equal(findings.threadsAfter, findings.threadsBefore);
    });
  }
  for (const variant of ['timer', 'luajs']) {
    test(`process.exit() with a run in flight and runs queued, from ${variant}`, () => {
      const { status, signal, findings, label } = runCase(['exit', variant, engine.path], 30000);
      assert.equal(signal, null, label);
      assert.equal(status, 5, label);
      assert.deepEqual(findings, { exiting: true });
    });
  }
  // Page code that runs inside runAsync or while a run settles finds the
  // object busy: it neither frees nor closes the state under the run.
  const busy = 'Device or resource busy';
  const pageCode = [
    ['aborted', { result: 'Invalid argument', refused: [], after: 'Invalid argument' }],
    ['add-free', { result: { a: 1 }, refused: [busy], after: 3 }],
    ['add-close', { result: { a: 1 }, refused: [busy], after: 3 }],
    ['remove-free', { result: { a: 1 }, refused: [busy], after: 3 }],
    ['reason-free', { result: 'The operation was aborted', refused: [busy], after: 3 }],
    ['then-free', { result: { a: 1 }, refused: [busy], after: 3 }],
    ['then-run', { result: [{ a: 1 }, 2], refused: [], after: 3 }],
  ];
  for (const [variant, expected] of pageCode) {
    test(`page code that runAsync calls (${variant}) finds the object busy`, () => {
      const { status, findings, label } = runCase(['page-code', variant, engine.path], 30000);
      assert.equal(status, 0, label);
      assert.deepEqual(findings, expected);
    });
  }
  test('process.exit() in a worker\'s _luajs with runs queued', () => {
    const { status, findings, label } = runCase(['worker-exit', '-', engine.path], 30000);
    assert.equal(status, 0, label);
    assert.equal(findings.exitCode, 3);
    assert.equal(findings.main, true);
  });
  test('a page behind a worker\'s endless chunk keeps turning with runAsync', () => {
    const { status, findings, label } = runCase(['frozen', 'runAsync', engine.path], 30000);
    assert.equal(status, 0, label);
    assert.deepEqual(findings, { result: 1, timerFired: true });
  });
  test('a page behind a worker\'s endless chunk gives up with wait', () => {
    const { status, findings, label } = runCase(['frozen', 'wait', engine.path], 30000);
    assert.equal(status, 0, label);
    assert.equal(findings.first, 'Device or resource busy');
    assert.equal(findings.timerFiredFirst, false);
    assert.equal(findings.ranBefore, false);
    assert.equal(findings.after, 2);
  });
});
