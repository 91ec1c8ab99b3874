'use strict';
// sentrel, the USB printer monitor: the monitor and the JavaScript
// environments of a process: starts from several at once, a monitor that ends
// with the environment that started it, copies of the add-on at other paths,
// and environments that load and unload it.
// How events reach the monitor, and what every suite of it sets up:
// helpers/monitor-suite.js.
const { openMonitorSuite, options } = require('./helpers/monitor-suite');

const sentrel = openMonitorSuite(__filename);

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { isWindows, tempDir } = require('./helpers/addon');
const {
  ARRIVED,
  PRINTER_ARRIVAL,
  REMOVED,
  assertEnded,
  descriptorKinds,
  ended,
  monitors,
  probe,
  recorder,
  runningMonitor,
  sendEvent,
} = require('./helpers/monitor');
const { scenario, sentrelCopy, worker } = require('./helpers/monitor-runs');


// A call for an arrival or a removal of the suite's default printer.
const CALL = { argc: 1, receiver: undefined, event: ARRIVED };
const REMOVAL_CALL = { argc: 1, receiver: undefined, event: REMOVED };

test('environments that call start at once set one monitor going', options, async () => {
  const gate = new Int32Array(new SharedArrayBuffer(4));
  const runs = Array.from({ length: 4 }, () => worker('gated-start-worker', { gate: gate.buffer }));
  try {
    await Promise.all(runs.map((run) => run.message(1)));
    Atomics.store(gate, 0, 1);
    Atomics.notify(gate, 0);
    const started = await Promise.all(runs.map((run) => run.message(2)));
    assert.equal(started.filter((s) => s === true).length, 1, `start results: ${started}`);
    assert.equal(started.filter((s) => s === false).length, 3, `start results: ${started}`);
    const monitor = await runningMonitor();
    // The monitor is the process's: stop from this environment ends it, and
    // then the worker that started it ends by itself.
    assert.equal(sentrel.stop(), true);
    assert.deepEqual(await Promise.all(runs.map((run) => run.exited())), [0, 0, 0, 0]);
    await assertEnded(monitor);
  } finally {
    await Promise.all(runs.map((run) => run.terminate()));
  }
});

test('a monitor ends with the environment that started it, and another can start one', options, async (t) => {
  const cases = [
    {
      name: 'a worker terminated while its monitor runs and reports',
      async run() {
        const run = worker('monitor-worker');
        assert.equal(await run.message(1), true);
        const monitor = await runningMonitor();
        sendEvent(monitor, PRINTER_ARRIVAL);
        assert.deepEqual(await run.message(2), { argc: 1, receiverIsUndefined: true, event: ARRIVED });
        await run.terminate();
        await run.exited();
        await assertEnded(monitor);
      },
    },
    {
      name: 'a worker that exits right after start',
      async run() {
        const run = worker('exit-after-start-worker');
        assert.equal(await run.exited(), 0);
        assert.deepEqual(run.messages, [true]);
      },
    },
  ];
  for (const { name, run } of cases) {
    await t.test(name, async () => {
      await run();
      // Its monitor thread ended with the environment: no monitor is left,
      // and the monitor is Idle for a start from here.
      assert.deepEqual(monitors(), []);
      const calls = recorder();
      assert.equal(sentrel.start(calls.callback), true);
      const monitor = await runningMonitor();
      sendEvent(monitor, PRINTER_ARRIVAL);
      await calls.until(1);
      assert.deepEqual(calls.calls, [CALL]);
      assert.equal(sentrel.stop(), true);
      await ended(monitor);
    });
  }
});

test('copies of the add-on at other paths each run their own monitor', options, async (t) => {
  // Each copy is a library of its own, with a monitor of its own and, on
  // Windows, a window class of its own. Every case runs in a child process,
  // which none of these copies was loaded in before. The classes of another
  // component (see window-probe's registerClass: with the executable's
  // module handle, with its own, or global to the process) are never used.
  const dir = tempDir();
  const cases = [
    {
      name: 'two copies side by side',
      program: 'two-copies',
      argument: { copy: sentrelCopy(dir) },
      result: { started: [true, true], monitors: 2, counts: [1, 1], stopped: [true, true] },
    },
    {
      // Another library sits where the first copy was, so that the second
      // is loaded at another address.
      name: 'a copy loaded after another copy was unloaded',
      program: 'copy-after-unload',
      argument: { rounds: [[sentrelCopy(dir), null], [sentrelCopy(dir), sentrelCopy(dir)]] },
      result: Array(2).fill([true, { argc: 1, receiverIsUndefined: true, event: ARRIVED }, { stopped: true }]),
    },
    ...['executable', 'probe', 'global'].map((owner) => ({
      name: `a class "EVENT_HANDLER" that another component registered first (${owner})`,
      skip: !isWindows && 'window classes exist on Windows only',
      program: 'foreign-class',
      argument: owner,
      result: Array(2).fill({ started: true, calls: 1, stopped: true }),
    })),
  ];
  for (const { name, program, argument, result, skip } of cases) {
    await t.test(name, { skip }, async () => {
      const ended = await scenario(program, argument);
      assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.stderr);
      assert.deepEqual(ended.result, result);
    });
  }
});

test('twenty environments that load, use and unload the add-on leave nothing behind', options, async () => {
  // A copy that this environment never loads, so that each worker that
  // ends unloads it. Linux: the process has as many descriptors of each
  // kind after the twenty as after the first.
  const copy = sentrelCopy();
  const kinds = () => (isWindows ? {} : descriptorKinds());
  let before;
  for (let cycle = 0; cycle <= 20; cycle++) {
    const run = worker('monitor-worker', { addon: copy });
    try {
      assert.equal(await run.message(1), true, `cycle ${cycle}`);
      const monitor = await runningMonitor();
      sendEvent(monitor, PRINTER_ARRIVAL);
      assert.deepEqual(await run.message(2), { argc: 1, receiverIsUndefined: true, event: ARRIVED }, `cycle ${cycle}`);
      run.post('stop');
      assert.deepEqual(await run.message(3), { stopped: true }, `cycle ${cycle}`);
      assert.equal(await run.exited(), 0, `cycle ${cycle}`);
      await ended(monitor);
    } finally {
      await run.terminate();
    }
    if (cycle === 0) before = kinds();
  }
  assert.deepEqual(kinds(), before);
});
