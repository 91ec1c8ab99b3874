'use strict';
// sentrel, the USB printer monitor: start(callback) and stop(). Events go
// the real way, into the system's own path to the monitor:
//
// - Windows: the suite sends WM_DEVICECHANGE and WM_CLOSE to the monitor's
//   own hidden window, found by its class and this process's id, and
//   everything from the window procedure on is the add-on's.
// - Linux: the whole file runs in a network namespace of its own, where the
//   suite sends udev's own netlink messages to udev's listeners; the monitor
//   receives them through the real libudev, and everything from there on is
//   the add-on's. Nothing outside the namespace sees those messages, and no
//   real device event reaches the monitor.
//
// Each test leaves the monitor Idle (its thread ended) for the next one.
const { runInOwnNetworkNamespace } = require('./helpers/monitor');

const status = runInOwnNetworkNamespace(__filename);
if (status !== undefined) process.exit(status);

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, test } = require('node:test');
const { Worker } = require('node:worker_threads');
const { addonPath, buildDir, isWindows } = require('./helpers/addon');
const { assertPlainError } = require('./helpers/errors');
const {
  DBT_DEVICEARRIVAL,
  DBT_DEVICEQUERYREMOVE,
  DBT_DEVICEREMOVECOMPLETE,
  DBT_DEVNODES_CHANGED,
  PRINTER_ARRIVAL,
  PRINTER_REMOVAL,
  WM_CLOSE,
  assertEnded,
  delivered,
  ended,
  monitors,
  prepareDesktop,
  probe,
  recorder,
  runningMonitor,
  sendEvent,
  sender,
  udevSockets,
  uevent,
  waitFor,
} = require('./helpers/monitor');

const sentrel = require(addonPath('sentrel'));
const options = { timeout: 60000 };
const windowsOnly = { ...options, skip: !isWindows && 'window messages exist on Windows only' };
prepareDesktop();

// Should a test fail with a monitor still running, end it (on Windows by
// closing its window) so that the suite's process can end. A process that
// still does not end has a monitor that never let go of its thread-safe
// function: fail, not hang.
after(() => {
  if (isWindows) {
    for (const monitor of probe.monitors(process.pid)) probe.send(monitor.window, WM_CLOSE, 0);
  } else {
    sentrel.stop();
  }
  setTimeout(() => {
    process.stderr.write('sentrel.test.js: the process did not end by itself after the last test\n');
    process.exit(1);
  }, 30000).unref();
});

const CALL = { argc: 0, receiver: undefined };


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

// A child process of the same executable running `source`, with its output
// collected and its end awaited.
function child(source) {
  const proc = spawn(process.execPath, ['-e', source], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  let status = null;
  proc.stdout.on('data', (chunk) => (stdout += chunk));
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  const closed = new Promise((resolve) => proc.on('close', (code, signal) => resolve((status = { code, signal }))));
  return {
    pid: proc.pid,
    alive: () => status === null,
    async result() {
      await waitFor(`process ${proc.pid} to exit by itself`, () => status !== null);
      await closed;
      return { ...status, stdout, stderr };
    },
    kill: () => status === null && proc.kill(),
  };
}

// A worker thread running `source` with `workerData`, whose messages are
// collected; `message(n)` waits for the n-th.
function worker(source, workerData) {
  const w = new Worker(`'use strict';\n${source}`, { eval: true, workerData });
  const messages = [];
  let error = null;
  let exitCode = null;
  w.on('message', (m) => messages.push(m));
  w.on('error', (err) => (error = err));
  w.on('exit', (code) => (exitCode = code));
  return {
    messages,
    async exited() {
      await waitFor('the worker to exit', () => exitCode !== null);
      if (error) throw error;
      return exitCode;
    },
    message: (n = 1) =>
      waitFor(`message ${n} from the worker`, () => {
        if (error) throw error;
        return messages.length >= n;
      }).then(() => messages[n - 1]),
    terminate: () => w.terminate(),
  };
}

// Starts a monitor in a worker whose callback reports each call. The worker
// has nothing else to keep it alive, so it ends by itself once its monitor
// has ended and every queued call has run.
const MONITOR_WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const sentrel = require(workerData.addon);
  const started = sentrel.start(function (...args) {
    parentPort.postMessage({ argc: args.length, receiverIsUndefined: this === undefined });
  });
  parentPort.postMessage(started);
`;

test('the module exports the functions start and stop', options, () => {
  assert.deepEqual(Object.keys(sentrel), ['start', 'stop']);
  assert.equal(typeof sentrel.start, 'function');
  assert.equal(sentrel.start.name, 'start');
  assert.equal(typeof sentrel.stop, 'function');
  assert.equal(sentrel.stop.name, 'stop');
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
  assert.equal(sentrel.start(second.callback), false); // Starting
  const monitor = await runningMonitor();
  assert.equal(sentrel.start(second.callback), false); // Running
  sendEvent(monitor, PRINTER_ARRIVAL);
  sendEvent(monitor, PRINTER_REMOVAL);
  await first.until(2);
  assert.deepEqual(first.calls, [CALL, CALL]);
  assert.equal(sentrel.stop(), true);
  await ended(monitor);
  assert.deepEqual(second.calls, []);
});

test('stop answers true only for a running monitor, once', options, async () => {
  assert.equal(sentrel.stop(), false); // Idle
  // At once after start the monitor does not watch yet (on Windows its window
  // does not exist, on Linux its udev socket is not bound): stop is refused, and
  // the monitor goes on to run and report. Should the monitor thread win the
  // race and be Running already, stop ends it and the case is tried again.
  let calls;
  for (let attempt = 1; ; attempt++) {
    calls = recorder();
    if (attempt === 1) assert.equal(sentrel.start(calls.callback), true);
    else await waitFor('the monitor to be Idle again', () => sentrel.start(calls.callback));
    if (sentrel.stop() === false) break;
    assert.ok(attempt < 5, 'the monitor was Running before an immediate stop, five times');
  }
  const monitor = await runningMonitor();
  sendEvent(monitor, PRINTER_ARRIVAL);
  await calls.until(1);
  assert.equal(sentrel.stop('arguments', 'are', 'ignored'), true);
  assert.equal(sentrel.stop(), false); // Stopping or already Idle
  await ended(monitor);
  assert.deepEqual(monitors(), []);
  assert.equal(sentrel.stop(), false); // Idle
});

// Windows: device-change messages by their wParam. Every one is answered
// TRUE, whatever its wParam (sendEvent checks that).
const windowMessage = (wParam) => ({ wParam });
const WINDOWS_CASES = [
  { name: 'an arrival', events: [DBT_DEVICEARRIVAL], calls: 1 },
  { name: 'a removal', events: [DBT_DEVICEREMOVECOMPLETE], calls: 1 },
  { name: 'a device-tree change', events: [DBT_DEVNODES_CHANGED], calls: 0 },
  { name: 'a query to remove', events: [DBT_DEVICEQUERYREMOVE], calls: 0 },
  {
    name: 'arrivals and removals among other changes',
    events: [DBT_DEVICEARRIVAL, DBT_DEVNODES_CHANGED, DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEQUERYREMOVE, DBT_DEVICEARRIVAL],
    calls: 3,
  },
].map((c) => ({ ...c, events: c.events.map(windowMessage) }));

// Linux: udev's messages; by default a USB printer interface being added.
const udevMessage = (overrides) => ({ properties: uevent(overrides) });
const UDEV_CASES = [
  { name: 'a printer interface added', events: [{ action: 'add' }], calls: 1 },
  { name: 'a printer interface removed', events: [{ action: 'remove' }], calls: 1 },
  {
    name: 'printer interfaces of each protocol (unidirectional, bidirectional, IEEE 1284.4)',
    events: ['7/1/1', '7/1/2', '7/1/3'].map((iface) => ({ interface: iface })),
    calls: 3,
  },
  ...['change', 'bind', 'unbind', 'move', 'online', 'offline'].map((action) => ({
    name: `a printer interface, action ${action}`,
    events: [{ action, extra: action === 'move' ? ['DEVPATH_OLD=/devices/old'] : [] }],
    calls: 0,
  })),
  ...['8/6/80', '3/1/1', '255/7/1', '77/1/2', '17/1/2'].map((iface) => ({
    name: `an interface of another class, INTERFACE ${iface}`,
    events: [{ interface: iface }, { action: 'remove', interface: iface }],
    calls: 0,
  })),
  { name: 'an interface without INTERFACE', events: [{ interface: null }], calls: 0 },
  {
    name: 'the printer itself, a usb_device that carries INTERFACE 7/1/2',
    events: [{ devtype: 'usb_device', devpath: '/devices/pci0000:00/0000:00:14.0/usb1/1-4' }],
    calls: 0,
  },
  {
    name: "the printer's character device (subsystem usbmisc)",
    events: [
      {
        subsystem: 'usbmisc',
        devtype: null,
        devpath: '/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/usbmisc/lp0',
        extra: ['DEVNAME=usb/lp0', 'MAJOR=180', 'MINOR=0'],
      },
    ],
    calls: 0,
  },
  {
    name: 'another subsystem with the same device type and interface (block)',
    events: [{ subsystem: 'block' }, { subsystem: 'block', action: 'remove' }],
    calls: 0,
  },
  {
    name: 'printer events among others',
    events: [
      { action: 'add' },
      { action: 'bind' },
      { interface: '8/6/80' },
      { subsystem: 'block', devtype: 'disk' },
      { action: 'change' },
      { action: 'remove' },
    ],
    calls: 2,
  },
].map((c) => ({ ...c, events: c.events.map(udevMessage) }));

test('arrivals and removals each call the callback once, other device changes never', options, async () => {
  for (const { name, events, calls } of isWindows ? WINDOWS_CASES : UDEV_CASES) {
    // In a worker the count is exact: the worker ends only after every call
    // that was queued for it has run.
    const run = worker(MONITOR_WORKER, { addon: addonPath('sentrel') });
    try {
      assert.equal(await run.message(1), true, name);
      const monitor = await runningMonitor();
      for (const event of events) sendEvent(monitor, event);
      // Events that arrive once stop has been called are dropped.
      await delivered(monitor);
      assert.equal(sentrel.stop(), true, name);
      assert.equal(await run.exited(), 0, name);
      assert.deepEqual(
        run.messages.slice(1),
        Array.from({ length: calls }, () => ({ argc: 0, receiverIsUndefined: true })),
        name,
      );
    } finally {
      await run.terminate();
    }
  }
});

test('stop ends the monitor and lets go of what it held; a later start works as the first did', options, async () => {
  // Linux: the descriptors of this process, by what they are. A run that
  // leaked its udev socket or a wake-up descriptor would leave one more
  // behind each time.
  const descriptorsOfKind = (kind) =>
    fs.readdirSync('/proc/self/fd').filter((fd) => {
      try {
        return fs.readlinkSync(`/proc/self/fd/${fd}`).replace(/\[\d+\]$/, '') === kind;
      } catch {
        return false; // closed meanwhile (the listing's own descriptor)
      }
    }).length;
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
    assert.deepEqual(calls.calls, [CALL, CALL], `round ${round}`);
    assert.deepEqual(monitors(), [], `round ${round}: no monitor is left`);
    if (!isWindows) {
      assert.deepEqual(udevSockets(process.pid), [], `round ${round}: no udev socket is left`);
      // The process keeps one wake-up descriptor for all its monitors.
      if (round === 1) eventfds = descriptorsOfKind('anon_inode:[eventfd]');
      else assert.equal(descriptorsOfKind('anon_inode:[eventfd]'), eventfds, `round ${round}`);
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
  assert.deepEqual(second.calls, [CALL]);
  assert.deepEqual(first.calls, [CALL]);
  assert.equal(sentrel.stop(), true);
  await ended(next);
});

test('a process stays alive while its monitor runs and exits by itself after stop', options, async () => {
  // The child has nothing but its monitor to keep it alive. Its monitor gets
  // a device event from this process; the callback stops the monitor.
  const proc = child(`
    'use strict';
    const sentrel = require(${JSON.stringify(addonPath('sentrel'))});
    const started = sentrel.start(function (...args) {
      const stopped = sentrel.stop();
      process.stdout.write(JSON.stringify({ started, argc: args.length, receiver: typeof this, stopped }));
    });
  `);
  try {
    const monitor = await runningMonitor(proc.pid, proc.alive);
    sendEvent(monitor, PRINTER_ARRIVAL);
    const { code, stdout, stderr } = await proc.result();
    assert.equal(code, 0, stderr);
    assert.deepEqual(JSON.parse(stdout), { started: true, argc: 0, receiver: 'undefined', stopped: true });
  } finally {
    proc.kill();
  }
});

test('a start that cannot set a monitor going throws, and leaves Idle', options, async (t) => {
  // Each fixture is the monitor's own sources linked with a stand-in that
  // refuses: sentrel-nothread every thread, sentrel-nolibudev (Linux) every
  // library, as on a machine without libudev. The second start fails the
  // same way, so the first put Idle back; the child exits by itself, so no
  // thread-safe function was left.
  const cases = [
    { name: 'no monitor thread can be made', fixture: 'sentrel-nothread', message: 'Internal error.' },
    {
      name: 'libudev cannot be loaded',
      fixture: 'sentrel-nolibudev',
      message: 'libudev.so.1 could not be loaded.',
      skip: isWindows && 'libudev exists on Linux only',
    },
  ];
  for (const { name, fixture, message, skip } of cases) {
    await t.test(name, { skip }, async () => {
      const proc = child(`
        'use strict';
        const sentrel = require(${JSON.stringify(path.join(buildDir, 'fixtures', `${fixture}.node`))});
        const results = [];
        for (let i = 0; i < 2; i++) {
          try {
            results.push(sentrel.start(() => {}));
          } catch (err) {
            results.push({ plain: Object.getPrototypeOf(err) === Error.prototype, message: err.message, code: 'code' in err });
          }
        }
        results.push(sentrel.stop());
        process.stdout.write(JSON.stringify(results));
      `);
      try {
        const { code, stdout, stderr } = await proc.result();
        assert.equal(code, 0, stderr);
        const refused = { plain: true, message, code: false };
        assert.deepEqual(JSON.parse(stdout), [refused, refused, false]);
      } finally {
        proc.kill();
      }
    });
  }
});

test('environments that call start at once set one monitor going', options, async () => {
  const gate = new Int32Array(new SharedArrayBuffer(4));
  const runs = Array.from({ length: 4 }, () =>
    worker(
      `
      const { parentPort, workerData } = require('node:worker_threads');
      const sentrel = require(workerData.addon);
      const gate = new Int32Array(workerData.gate);
      parentPort.postMessage('ready');
      Atomics.wait(gate, 0, 0);
      parentPort.postMessage(sentrel.start(() => {}));
    `,
      { addon: addonPath('sentrel'), gate: gate.buffer },
    ),
  );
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
        const run = worker(MONITOR_WORKER, { addon: addonPath('sentrel') });
        assert.equal(await run.message(1), true);
        const monitor = await runningMonitor();
        sendEvent(monitor, PRINTER_ARRIVAL);
        assert.deepEqual(await run.message(2), { argc: 0, receiverIsUndefined: true });
        await run.terminate();
        await run.exited();
        await assertEnded(monitor);
      },
    },
    {
      name: 'a worker that exits right after start',
      async run() {
        const run = worker(
          `
          const { parentPort, workerData } = require('node:worker_threads');
          parentPort.postMessage(require(workerData.addon).start(() => {}));
          process.exit(0);
        `,
          { addon: addonPath('sentrel') },
        );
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
