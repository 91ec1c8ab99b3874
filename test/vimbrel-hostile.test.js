'use strict';
// Hostile pages, threads and texts: what a page that meddles with
// Object.prototype, a worker that is ended at any moment, Lua code that
// never ends, number keys, NUL characters and texts too long for JavaScript
// do to the host. Cases that could crash run in a child process of their
// own (test/fixtures/hostile/child.js), so that a crash fails one case
// instead of ending the runner.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { enginePath, loadAddon } = require('./helpers/addon');
const { runChild } = require('./helpers/child');
const { testEngines } = require('./helpers/engines');
const { hugeTextSkip } = require('./helpers/huge');
const { installRenderer, STDERR } = require('./helpers/renderer');

const child = path.join(__dirname, 'fixtures', 'hostile', 'child.js');

// Runs one case in a child process with this process's environment (the
// add-on folder, the sanitizer preload) and returns its findings.
function runCase(args, options) {
  return runChild(child, args, options);
}

const vimbrel = loadAddon('vimbrel');
const page = installRenderer();
const lua = vimbrel.new(enginePath());
const text = (buffer) => Buffer.from(buffer).toString('latin1');

test('no page code runs during a conversion, and every key gives its own property', async (t) => {
  const setups = ['none', 'setters', 'getters', 'frozen', 'throwing-tostring', 'setter-frees', 'iterator', 'iterator-frees',
    'array-indices', 'array-prototype-proxy', 'nested-dostring'];
  const own = (value) => ['dwec', value];
  for (const setup of setups) {
    await t.test(setup, () => {
      const { status, findings, label } = runCase(['page', setup]);
      assert.equal(status, 0, label);
      assert.equal(findings.ran, '', `page code ran: ${findings.ran}`);
      assert.equal(findings.usable, true);
      // The same results as on an untouched page.
      assert.deepEqual(findings.hostile, findings.baseline, setup);
      const { inherited, keys, names, nested, numbers, shapes, shared } = findings.baseline;
      assert.deepEqual(inherited, ['plain', {
        ['__proto__']: own(6), constructor: own(2), hasOwnProperty: own(4), isPrototypeOf: own(5), toString: own(1), valueOf: own(3),
      }]);
      assert.deepEqual(keys, ['plain', {
        '1': own('buffer:a'), '2': own('buffer:b'), '0.5': own('buffer:half'), '4294967296': own('buffer:big'),
        '[object Object]': own('buffer:table'), false: own('buffer:f'), true: own('buffer:t'), undefined: own('buffer:function'),
      }]);
      assert.deepEqual(nested, ['plain', {
        a: own(['plain', { b: own(['plain', { c: own('buffer:deep') }]) }]), n: own(-3), s: own('buffer:text'),
      }]);
      assert.equal(Object.keys(numbers[1]).length, 60);
      assert.deepEqual(numbers[1]['25'], own(37));
      assert.equal(Object.keys(names[1]).length, 60);
      assert.deepEqual(names[1].k1, own(['plain', { x: own(1) }]));
      assert.equal(Object.keys(shapes[1]).length, 70);
      assert.deepEqual(shapes[1]['25'], own(['plain', {
        ['__proto__']: own(25), constructor: own('buffer:c'), toString: own(25), true: own(1), x: own(['plain', { 1: own(25) }]),
      }]));
      assert.equal(Object.keys(shared[1]).length, 100);
      assert.deepEqual(shared[1]['25'], own(['plain', { x: own(25) }]));
    });
  }
});

test('a 2000-level table converts whole in a worker, whatever its stack', async (t) => {
  if (process.platform === 'win32') {
    // Windows gives a worker thread the stack the executable reserves,
    // whatever stackSizeMb says (it sets only JavaScript's limit), so a
    // converter that recursed per level had room enough there too: on this
    // target these cases guard the conversion but cannot show the old fault.
    t.diagnostic('Windows worker threads keep the reserved stack: the recursion fault shows on Linux only');
  }
  // Worker stacks in MB; 'default' is Node's own limit.
  for (const stack of ['default', '1', '0.5']) {
    await t.test(`stackSizeMb ${stack}`, () => {
      const { status, findings, label } = runCase(['deep', stack]);
      assert.equal(status, 0, label);
      assert.equal(findings.whole, 2000);
      assert.equal(findings.nearLimit, 2000);
      assert.equal(findings.refused, 'Lua table nested too deeply');
      assert.equal(findings.exitCode, 0);
      assert.equal(findings.main, true);
    });
  }
});

test('the main thread converts a 2000-level table whole, even near its stack limit', () => {
  const source = 'local t = {v = "leaf"} for i = 2, 2000 do t = {t = t} end return t';
  const depthOf = (node) => {
    let depth = 1;
    while (node.t) {
      node = node.t;
      depth++;
    }
    return text(node.v) === 'leaf' ? depth : -depth;
  };
  assert.equal(depthOf(lua.dostring(source)), 2000);
  const dive = () => {
    try {
      return dive();
    } catch {
      return lua.dostring(source);
    }
  };
  assert.equal(depthOf(dive()), 2000);
  // A result of many chunks: near the limit the builder's first call is
  // refused, and the whole result is built again through Node-API.
  const wide = 'local t = {} for i = 1, 30000 do t["k" .. i] = {i, "v" .. i} end return t';
  const far = lua.dostring(wide);
  const diveWide = () => {
    try {
      return diveWide();
    } catch {
      return lua.dostring(wide);
    }
  };
  const near = diveWide();
  assert.equal(Object.keys(near).length, 30000);
  assert.deepEqual(Object.keys(near), Object.keys(far));
  for (const key of ['k1', 'k15000', 'k30000']) {
    assert.equal(near[key][1], far[key][1]);
    assert.equal(text(near[key][2]), text(far[key][2]));
  }
});

test('a worker that exits from _luajs leaves the process and other environments working', async (t) => {
  for (const chunk of ['exit-then-string', 'exit-then-table', 'exit-then-print', 'exit-then-loop']) {
    await t.test(chunk, () => {
      const { status, findings, label } = runCase(['exit', chunk]);
      assert.equal(status, 0, label);
      assert.deepEqual(findings, { exitCode: 3, main: true });
    });
  }
});

test('a worker terminated at any point of its chunks ends quietly', async (t) => {
  for (const loop of ['converting', 'printing', 'mixed', 'luajs']) {
    await t.test(loop, () => {
      const { status, findings, label } = runCase(['terminate', loop]);
      assert.equal(status, 0, label);
      assert.equal(findings.main, true);
      // Each of the child's six rounds ended with the status a terminated
      // worker has.
      assert.deepEqual(findings.results, [1, 1, 1, 1, 1, 1]);
    });
  }
});

test('a chunk that never ends stops when its worker is terminated', async (t) => {
  for (const chunk of ['loop', 'pcall-loop', 'coroutine-loop', 'xpcall-loop', 'hook-removed-before']) {
    await t.test(chunk, () => {
      const { status, findings, label } = runCase(['endless', chunk, 'terminate'], { timeout: 30000 });
      assert.equal(status, 0, label);
      assert.equal(findings.exitCode, 1);
      assert.equal(findings.main, true);
      // A fraction of a second, with room for a slow machine.
      assert.ok(findings.ms < 5000, `terminate took ${findings.ms} ms`);
    });
  }
  await t.test('process.exit while a worker loops', () => {
    const { status, signal, label } = runCase(['endless', 'loop', 'exit'], { timeout: 30000 });
    assert.equal(signal, null, label);
    assert.equal(status, 0, label);
  });
});

test('number keys give the property JavaScript gives the number', () => {
  // Lua expressions and the same numbers in JavaScript.
  const numbers = [
    ['0', 0], ['-0.0', -0], ['1', 1], ['-3', -3], ['0.5', 0.5], ['-0.5', -0.5], ['1/3', 1 / 3], ['0.1', 0.1],
    ['2^31 - 1', 2 ** 31 - 1], ['2^31', 2 ** 31], ['-2^31 + 1', -(2 ** 31) + 1], ['-2^31 - 1', -(2 ** 31) - 1],
    ['2^32', 2 ** 32], ['1293840000000', 1293840000000], ['1293840000001', 1293840000001], ['2^53', 2 ** 53],
    ['2^53 + 2', 2 ** 53 + 2], ['2^60', 2 ** 60], ['1e20', 1e20], ['1e21', 1e21], ['1.5e21', 1.5e21],
    ['1e300', 1e300], ['-1e300', -1e300], ['1e-6', 1e-6], ['1e-7', 1e-7], ['1.25e-7', 1.25e-7],
    ['123.456', 123.456], ['5e-324', 5e-324], ['1.7976931348623157e308', 1.7976931348623157e308],
    ['1/0', Infinity], ['-1/0', -Infinity],
  ];
  const source = `local t = {} ${numbers.map(([expr], i) => `t[${expr}] = ${i + 1}`).join(' ')} return t`;
  const result = lua.dostring(source);
  // 0 and -0 are one Lua key; every other number its own property.
  const expected = new Map();
  numbers.forEach(([, n], i) => expected.set(String(n), i + 1));
  assert.deepEqual(Object.keys(result).sort(), [...expected.keys()].sort());
  for (const [name, index] of expected) {
    if (name !== '0') assert.equal(result[name], index, name);
  }
  assert.ok(result['0'] === 1 || result['0'] === 2);
  // Values are still truncated.
  assert.equal(lua.dostring('return {[0.5] = 2.75}')['0.5'], 2);
});

test('NUL characters cross whole, each way', () => {
  const bytes = (value) => [...new Uint8Array(value)];
  // Into Lua: the chunk is the whole text.
  page.clear();
  assert.equal(lua.dostring("return 1\0 error('x')"), undefined);
  assert.equal(page.take(STDERR).length, 1);
  assert.deepEqual(bytes(lua.dostring('return "\0a\0"')), [0, 0x61, 0]);
  // Lua to JavaScript and back: code, results and messages.
  const result = lua.dostring(`
    local r1 = _luajs("'x\\0y'")
    local r2 = _luajs("(function() { return 'p\\\\u0000q' })")
    local _, status, message = _luajs("throw new Error('m\\\\u0000n')")
    local _, _, syntax = _luajs("1\\0 + 1")
    return {r1 = r1, r2 = r2, status = status, message = message, syntax = syntax}`);
  assert.deepEqual(bytes(result.r1), [0x78, 0, 0x79]);
  assert.deepEqual(bytes(result.r2), [0x70, 0, 0x71]);
  assert.equal(result.status, 22);
  assert.deepEqual(bytes(result.message), [0x6d, 0, 0x6e]);
  assert.equal(text(result.syntax), 'Invalid or unexpected token');
  // Keys and values of tables keep theirs.
  const keyed = lua.dostring('return {["k\\0ey"] = "v\\0al"}');
  assert.deepEqual(Object.keys(keyed), ['k\0ey']);
  assert.deepEqual(bytes(keyed['k\0ey']), [0x76, 0, 0x61, 0x6c]);
});

test('an engine without luaL_loadbuffer and lua_pushlstring keeps texts up to a NUL', () => {
  const minimal = vimbrel.new(enginePath('engine-minimal'));
  assert.equal(minimal.dostring("return 1\0 error('x')"), 1);
  const cut = minimal.dostring('return (_luajs("\'x\\0y\'"))');
  assert.equal(text(cut), 'x');
  minimal.free();
});

test('_luajs with code longer than JavaScript can hold answers nil, 22 and a message', { skip: hugeTextSkip() }, () => {
  const { status, findings, label } = runCase(['huge'], { timeout: 240000 });
  assert.equal(status, 0, label);
  assert.equal(findings.isNil, true);
  assert.equal(findings.status, 22);
  assert.equal(findings.message, 'Invalid argument');
  assert.equal(findings.after, 0);
});


// An address-space limit is how a test can make an allocation fail: Linux
// only, and not under the sanitizer, whose runtime reserves terabytes.
function noMemorySkip() {
  if (process.platform !== 'linux') return 'the address-space limit (ulimit -v) is a Linux test device';
  if (/libasan/.test(process.env.LD_PRELOAD || '')) return 'the sanitizer runtime reserves more address space than any limit leaves';
  return hugeTextSkip('a 512 MiB string and its 768 MiB copy need about 2 GB');
}

test('a text too long for the memory left raises "Cannot allocate memory" and the process lives on', { skip: noMemorySkip() }, () => {
  const measured = runCase(['no-memory', 'measure']);
  assert.equal(measured.status, 0, measured.label);
  // Room for the 512 MiB string and 384 MiB more, not for its 768 MiB copy.
  const limitKiB = measured.findings.virtualKiB + (512 + 384) * 1024;
  const { status, findings, label } = runCase(['no-memory'], { timeout: 120000, virtualKiB: limitKiB });
  assert.equal(status, 0, label);
  const refused = 'Error: Cannot allocate memory';
  assert.deepEqual(findings.errors, { new: refused, dostring: refused, mount: refused, umount: refused, vroot: refused });
  assert.equal(findings.after, 2);
});

test('a finalizer that runs dostring while a chunk loads leaves that chunk its own text', async (t) => {
  for (const { name, file, skip } of testEngines()) {
    await t.test(name, { skip }, () => {
      const { status, findings, label } = runCase(['finalizer', file]);
      assert.equal(status, 0, label);
      // The case reaches the loader's collection step: finalizers ran there.
      assert.ok(findings.duringLoad > 0, `no finalizer ran while a chunk loaded (${findings.nested} ran)`);
      assert.equal(findings.wrong, 0, `${findings.wrong} of ${findings.runs} chunks ran other text, first: ${findings.first}`);
    });
  }
});

test('a thread waiting for the script lock gives up when its environment ends', async (t) => {
  await t.test('process.exit from a chunk while a worker waits', () => {
    const { status, signal, findings, label } = runCase(['lock', 'exit-from-chunk'], { timeout: 30000 });
    assert.equal(signal, null, label);
    assert.equal(status, 0, label);
    assert.deepEqual(findings, { exiting: true });
  });
  await t.test('terminate() of a worker waiting while another runs an endless chunk', () => {
    const { status, findings, label } = runCase(['lock', 'terminate-waiting'], { timeout: 30000 });
    assert.equal(status, 0, label);
    assert.equal(findings.waiterExit, 1);
    assert.equal(findings.holderExit, 1);
    assert.equal(findings.main, true);
    // A fraction of a second, with room for a slow machine.
    assert.ok(findings.ms < 5000, `terminate took ${findings.ms} ms`);
  });
  await t.test('process.exit with one worker in an endless chunk and three waiting', () => {
    const { status, signal, label } = runCase(['lock', 'exit-with-waiting'], { timeout: 30000 });
    assert.equal(signal, null, label);
    assert.equal(status, 0, label);
  });
});

test('an engine out of memory makes dostring throw, and the object works on', async (t) => {
  const skip = fs.existsSync(enginePath('engine-capped')) ? false : 'engine-capped is not built for this target';
  // While the state opens (the standard libraries, the bridge functions)
  // and while a table result converts (its walk grows the Lua stack), in a
  // top-level dostring and in one nested in a chunk's _luajs.
  const cases = [
    ['open', 'Error: Cannot allocate memory'],
    ['open-nested', 'buffer:Error: Cannot allocate memory'],
    ['convert', 'Error: Cannot allocate memory'],
    ['convert-nested', 'buffer:Error: Cannot allocate memory'],
    // The text _luajs brings back, when Lua has no room for it.
    ['luajs-push', '400 pushes failed, memory given back'],
  ];
  for (const [where, result] of cases) {
    await t.test(where, { skip }, () => {
      // The sanitizer's allocator keeps freed memory in quarantine, which
      // would count as memory kept.
      const asan = process.env.ASAN_OPTIONS;
      const env = asan ? { ASAN_OPTIONS: `${asan}:quarantine_size_mb=0` } : {};
      const { status, findings, label } = runCase(['memory', where], { env });
      assert.equal(status, 0, label);
      assert.deepEqual(findings, { result, after: 2 });
    });
  }
});

test('a nested dostring on a deep LuaJIT stack throws instead of ending the process', {
  skip: testEngines().find((e) => e.file === 'engine-luajit').skip,
}, () => {
  const { status, findings, label } = runCase(['luajit-stack']);
  assert.equal(status, 0, label);
  // Shallow dives convert ("object"); in deeper ones the conversion runs
  // out of Lua stack; the deepest may fail in Lua itself ("failed").
  const outcomes = Object.keys(findings.counts);
  assert.ok(outcomes.includes('Error: Lua table nested too deeply'), outcomes.join());
  for (const outcome of outcomes) assert.ok(['Error: Lua table nested too deeply', 'failed', 'object'].includes(outcome), outcome);
  assert.equal(findings.after, 2);
});

test('a worker chunk near the JavaScript stack limit is refused or limited, never overflows', async (t) => {
  const allowed = ['deep', 'failed: C stack overflow', 'threw Not enough native stack left to run Lua'];
  for (const stack of ['default', '0.5']) {
    await t.test(`stackSizeMb ${stack}`, () => {
      const { status, findings, label } = runCase(['native-stack', 'engine', stack]);
      assert.equal(status, 0, label);
      assert.equal(findings.exitCode, 0);
      assert.equal(findings.main, true);
      for (const outcome of findings.outcomes) assert.ok(allowed.includes(outcome), outcome);
      if (process.platform === 'linux') {
        // V8 leaves less than a run needs below its limit in a worker.
        assert.equal(findings.outcomes[1], 'threw Not enough native stack left to run Lua');
      } else {
        t.diagnostic('Windows worker threads keep the reserved stack: near the JavaScript limit it is still ample');
      }
    });
  }
});

test('loading the add-on runs no page code, whatever Object.prototype holds', () => {
  // Index accessors on Object.prototype from before the load: the builder's
  // warm-up asks Object.prototype as every conversion does.
  const { status, findings, label } = runCase(['load']);
  assert.equal(status, 0, label);
  assert.deepEqual(findings, { ran: '', usable: true });
});

test('a finalizer that swaps a host function as it is checked never gets its own function called', async (t) => {
  // A table result whose walk a finalizer replaced just after its check:
  // the walk that was checked runs (or, replaced before the check, the
  // result converts to undefined); the chunk's function is never called.
  for (const file of ['engine', 'engine-luajit']) {
    await t.test(`walk with ${file}`, () => {
      const { status, findings, label } = runCase(['check-window-walk', file]);
      assert.equal(status, 0, label);
      assert.equal(findings.insteads, 0);
      assert.equal(findings.finalized, true);
      for (const result of Object.keys(findings.results)) assert.ok(['undefined', '{"1":1,"2":2}'].includes(result), result);
    });
  }
  // A run that takes idle levels, with runNested replaced just after its
  // check: it runs inside the levels checked, so Lua limits its nesting.
  await t.test('runNested with engine', () => {
    const windows = process.platform === 'win32';
    if (windows) t.diagnostic('Windows worker threads keep the reserved stack: no run there needs idle levels');
    const { status, findings, label } = runCase(['check-window-nested', 'engine']);
    assert.equal(status, 0, label);
    assert.equal(findings.exitCode, 0);
    assert.equal(findings.main, true);
    const [result, ...rest] = findings.texts;
    assert.deepEqual(rest, []);
    assert.ok(/C stack overflow$/.test(result) || result === 'threw Not enough native stack left to run Lua' ||
      (windows && result === 'deep'), result);
  });
});

test('environments that load the add-on one after another each get it', async (t) => {
  await t.test('unloaded in between', () => {
    const { status, findings, label } = runCase(['reload', 'plain']);
    assert.equal(status, 0, label);
    assert.deepEqual(findings.results, [42, 42, 42]);
  });
  const skip = process.platform === 'linux' ? false
    : 'JavaScript cannot keep a Windows DLL loaded: it unloads with its last environment and registers again';
  await t.test('kept mapped in between', { skip }, () => {
    const { status, findings, label } = runCase(['reload', 'kept']);
    assert.equal(status, 0, label);
    assert.deepEqual(findings.results, [42, 42, 42]);
  });
});

test('a chunk that tampers with the host functions in the registry cannot crash the host', async (t) => {
  const built = (file) => (fs.existsSync(enginePath(file)) ? false : `${file} is not built for this target`);
  const unchecked = 'engine-minimal exports no lua_getmetatable or lua_tocfunction: its registry cannot be checked';
  // A table result whose walk was tampered with converts to undefined, even
  // with no memory left to make the key's text again (the host keeps it).
  const walks = [
    ['walk-number', 'engine'], ['walk-number', 'engine-luajit'], ['walk-number', 'engine-minimal'],
    ['walk-coroutine', 'engine'], ['walk-coroutine', 'engine-luajit'], ['walk-coroutine', 'engine-minimal'],
    ['walk-index', 'engine'], ['walk-index', 'engine-luajit'], ['walk-index', 'engine-minimal', unchecked],
  ];
  walks.push(['walk-no-memory', 'engine-capped', built('engine-capped')]);
  for (const [tamper, file, skip = built(file), result = 'undefined'] of walks) {
    await t.test(`${tamper} with ${file}`, { skip }, () => {
      const { status, findings, label } = runCase(['registry', file, tamper]);
      assert.equal(status, 0, label);
      assert.deepEqual(findings, { result, after: 2 });
    });
  }
  // A run that needs idle levels, in a worker whose stack is short, after
  // runNested was replaced or removed: refused, or limited by Lua, never
  // past the end of the stack. (LuaJIT limits no C call depth at all: see
  // the report of this review.)
  const windows = process.platform === 'win32';
  for (const tamper of ['nested-replaced', 'nested-index']) {
    await t.test(`${tamper} with engine`, () => {
      if (windows) t.diagnostic('Windows worker threads keep the reserved stack: no run there needs idle levels');
      const { status, findings, label } = runCase(['registry', 'engine', tamper]);
      assert.equal(status, 0, label);
      assert.equal(findings.exitCode, 0);
      assert.equal(findings.main, true);
      const allowed = ['threw Not enough native stack left to run Lua', 'failed: C stack overflow', ...(windows ? ['deep'] : [])];
      assert.ok(allowed.includes(findings.result), findings.result);
    });
  }
});
