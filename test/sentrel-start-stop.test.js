'use strict';
// sentrel, the USB printer monitor: start(callback), stop() and what they
// answer: the exports, bad arguments, a second start, a stop right after
// start, a stop that lets go of everything, a window closed from outside, a
// late stop, and a process that a monitor keeps alive.
// How events reach the monitor, and what every suite of it sets up:
// helpers/monitor-suite.js.
const { openMonitorSuite, options } = require('./helpers/monitor-suite');

const sentrel = openMonitorSuite(__filename);

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { isWindows } = require('./helpers/addon');
const { assertPlainError } = require('./helpers/errors');
const {
  ARRIVED,
  PRINTER_ARRIVAL,
  PRINTER_REMOVAL,
  REMOVED,
  WM_CLOSE,
  descriptorKinds,
  ended,
  monitors,
  probe,
  recorder,
  runningMonitor,
  sendEvent,
  sender,
  udevSockets,
  uevent,
  waitFor,
} = require('./helpers/monitor');
const { child, scenario } = require('./helpers/monitor-runs');

const windowsOnly = { ...options, skip: !isWindows && 'window messages exist on Windows only' };

const BAD_ARGUMENTS = [
  { label: 'start()', args: [], message: 'Argument is required.' },
  { label: 'start(undefined)', args: [undefined], message: 'Argument must be a function.' },
  { label: 'start(null)', args: [null], message: 'Argument must be a function.' },
  { label: 'start(42)', args: [42], message: 'Argument must be a function.' },
  { label: "start('callback')", args: ['callback'], message: 'Argument must be a function.' },
  { label: 'start({})', args: [{}], message: 'Argument must be a function.' },
];

function assertArgumentErrors() {
  for (const { label, args, message } of BAD_ARGUMENTS) {
    assertPlainError(() => sentrel.start(...args), message, label);
  }
}

// A call for an arrival or a removal of the suite's default printer.
const CALL = { argc: 1, receiver: undefined, event: ARRIVED };
const REMOVAL_CALL = { argc: 1, receiver: undefined, event: REMOVED };

test('the module exports the functions start, stop and list', options, () => {
  assert.deepEqual(Object.keys(sentrel), ['start', 'stop', 'list']);
  for (const name of ['start', 'stop', 'list']) {
    assert.equal(typeof sentrel[name], 'function', name);
    assert.equal(sentrel[name].name, name);
  }
});

test('bad arguments throw before the state is looked at and start nothing', options, async () => {
  assertArgumentErrors();
  // None of those left a monitor starting, and a second argument is not
  // looked at.
  const first = recorder();
  assert.equal(sentrel.start(first.callback, 'not a function'), true);
  const monitor = await runningMonitor();
  // The same errors while a monitor runs.
  assertArgumentErrors();
  sendEvent(monitor, PRINTER_ARRIVAL);
  await first.until(1);
  assert.equal(sentrel.stop(), true);
  await ended(monitor);
});

test('a second start is refused quietly and events keep going to the first callback', options, async () => {
  const first = recorder();
  const second = recorder();
  // A second argument that is a function is not the callback either.
  assert.equal(sentrel.start(first.callback, second.callback), true);
  assert.equal(sentrel.start(second.callback), false); // at once after start
  const monitor = await runningMonitor();
  assert.equal(sentrel.start(second.callback), false); // Running
  sendEvent(monitor, PRINTER_ARRIVAL);
  sendEvent(monitor, PRINTER_REMOVAL);
  await first.until(2);
  assert.deepEqual(first.calls, [CALL, REMOVAL_CALL]);
  assert.equal(sentrel.stop(), true);
  await ended(monitor);
  assert.deepEqual(second.calls, []);
});

test('start answers true once its monitor watches, so a stop right after it ends that monitor', options, async () => {
  assert.equal(sentrel.stop(), false); // Idle
  for (let round = 1; round <= 5; round++) {
    const calls = recorder();
    const started = sentrel.start(calls.callback);
    const stopped = sentrel.stop();
    const again = sentrel.stop(); // Stopping or already Idle
    assert.deepEqual({ started, stopped, again }, { started: true, stopped: true, again: false }, `round ${round}`);
    await waitFor('the monitor to end', () => monitors().length === 0);
    assert.deepEqual(calls.calls, [], `round ${round}`);
  }
  // When start answers, the monitor watches: its window exists (Windows),
  // its thread listens on a bound udev socket (Linux).
  const calls = recorder();
  assert.equal(sentrel.start(calls.callback), true);
  assert.equal(monitors().length, 1);
  if (!isWindows) assert.equal(udevSockets(process.pid).length, 1);
  const monitor = await runningMonitor();
  sendEvent(monitor, PRINTER_ARRIVAL);
  await calls.until(1);
  assert.equal(sentrel.stop('arguments', 'are', 'ignored'), true);
  assert.equal(sentrel.stop(), false);
  await ended(monitor);
  assert.deepEqual(monitors(), []);
  assert.equal(sentrel.stop(), false); // Idle
});

test("the README's sample, a start and at once a stop, ends by itself", options, async () => {
  const { code, signal, stdout, stderr } = await scenario('readme-sample');
  assert.deepEqual({ code, signal, stdout }, { code: 0, signal: null, stdout: '' }, stderr);
});

test('stop ends the monitor and lets go of what it held; a later start works as the first did', options, async () => {
  // Linux: a run that leaked its udev socket or its wake-up descriptor would
  // leave one more behind each time.
  let eventfds;
  for (let round = 1; round <= 3; round++) {
    const calls = recorder();
    assert.equal(sentrel.start(calls.callback), true, `round ${round}`);
    const monitor = await runningMonitor();
    sendEvent(monitor, PRINTER_REMOVAL);
    sendEvent(monitor, PRINTER_ARRIVAL);
    await calls.until(2);
    assert.equal(sentrel.stop(), true, `round ${round}`);
    await ended(monitor);
    assert.deepEqual(calls.calls, [REMOVAL_CALL, CALL], `round ${round}`);
    assert.deepEqual(monitors(), [], `round ${round}: no monitor is left`);
    if (!isWindows) {
      assert.deepEqual(udevSockets(process.pid), [], `round ${round}: no udev socket is left`);
      // Each run closes its wake-up descriptor when it ends.
      if (round === 1) eventfds = descriptorKinds()['anon_inode:[eventfd]'];
      else assert.equal(descriptorKinds()['anon_inode:[eventfd]'], eventfds, `round ${round}`);
      // A message sent now reaches no monitor, and calls nothing later.
      sender.send(uevent({ action: 'add' }));
    }
  }
});

test('WM_CLOSE from outside ends the monitor, and a later start works as the first did', windowsOnly, async () => {
  const first = recorder();
  assert.equal(sentrel.start(first.callback), true);
  const monitor = await runningMonitor();
  sendEvent(monitor, PRINTER_ARRIVAL);
  await first.until(1);
  assert.equal(probe.send(monitor.window, WM_CLOSE, 0), 1);
  await ended(monitor);
  assert.deepEqual(probe.monitors(process.pid), []);
  assert.equal(sentrel.stop(), false);

  const second = recorder();
  assert.equal(sentrel.start(second.callback), true);
  const next = await runningMonitor();
  sendEvent(next, PRINTER_REMOVAL);
  await second.until(1);
  assert.deepEqual(second.calls, [REMOVAL_CALL]);
  assert.deepEqual(first.calls, [CALL]);
  assert.equal(sentrel.stop(), true);
  await ended(next);
});

test("a stop whose request comes late never ends the next start's monitor", windowsOnly, async () => {
  // sentrel-latestop asks the window to end two seconds after its stop
  // claimed Stopping. Meanwhile the monitor that a worker's stop stopped
  // ends from outside (WM_CLOSE) and this process starts another: nobody
  // stopped that one, so it goes on and reports (programs/late-stop.js).
  const { code, signal, stderr, result } = await scenario('late-stop');
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  assert.deepEqual(result, { first: true, answers: ['stopping', true], second: true, left: 1, calls: 1, stopped: true });
});

test('a process stays alive while its monitor runs and exits by itself after stop', options, async () => {
  // The child has nothing but its monitor to keep it alive. Its monitor gets
  // a device event from this process; the callback stops the monitor.
  const proc = child('stop-in-callback');
  try {
    const monitor = await runningMonitor(proc.pid, proc.alive);
    sendEvent(monitor, PRINTER_ARRIVAL);
    const { code, stdout, stderr } = await proc.result();
    assert.equal(code, 0, stderr);
    assert.deepEqual(JSON.parse(stdout), { started: true, argc: 1, receiver: 'undefined', event: ARRIVED, stopped: true });
  } finally {
    proc.kill();
  }
});
