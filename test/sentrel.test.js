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
const { addonPath, buildDir, isWindows, tempDir } = require('./helpers/addon');
const { assertPlainError } = require('./helpers/errors');
const {
  DBT_DEVICEARRIVAL,
  DBT_DEVICEQUERYREMOVE,
  DBT_DEVICEREMOVECOMPLETE,
  DBT_DEVNODES_CHANGED,
  PRINTER_ARRIVAL,
  PRINTER_REMOVAL,
  WM_CLOSE,
  WM_DEVICECHANGE,
  assertEnded,
  delivered,
  descriptorKinds,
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
const linuxOnlyOptions = { ...options, skip: isWindows && 'udev exists on Linux only' };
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
// collected and its end awaited. `fileLimit` (Linux) caps its descriptors.
function child(source, { fileLimit } = {}) {
  const command = [process.execPath, '-e', source];
  const proc = fileLimit
    ? spawn('sh', ['-c', `ulimit -n ${fileLimit} && exec "$@"`, 'sh', ...command], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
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
    post: (message) => w.postMessage(message),
    terminate: () => w.terminate(),
  };
}

// Starts a monitor in a worker whose callback reports each call. Told
// 'stop', the worker stops its monitor once the calls already queued for it
// have run (they run as soon as its event loop turns, before its next
// setImmediate) and reports { stopped }. The worker has nothing else to keep
// it alive, so it ends by itself once its monitor has ended.
const MONITOR_WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const sentrel = require(workerData.addon);
  const started = sentrel.start(function (...args) {
    parentPort.postMessage({ argc: args.length, receiverIsUndefined: this === undefined });
  });
  parentPort.once('message', () => setImmediate(() => parentPort.postMessage({ stopped: sentrel.stop() })));
  parentPort.postMessage(started);
`;

// What a child process's script starts with: the monitor helpers, the
// add-on's path and report(value), which writes value as JSON to stdout.
const CHILD_PRELUDE = `
  'use strict';
  const path = require('node:path');
  const { Worker } = require('node:worker_threads');
  const monitor = require(${JSON.stringify(path.join(__dirname, 'helpers', 'monitor.js'))});
  const sentrelPath = ${JSON.stringify(addonPath('sentrel'))};
  const fixturePath = (name) => path.join(${JSON.stringify(path.join(buildDir, 'fixtures'))}, name + '.node');
  const report = (value) => process.stdout.write(JSON.stringify(value));
`;

// Runs `source` after CHILD_PRELUDE in a child process and returns how it
// ended: { code, signal, stdout, stderr, result }, result being what it
// reported (undefined when it reported nothing).
async function scenario(source, childOptions) {
  const proc = child(CHILD_PRELUDE + source, childOptions);
  try {
    const status = await proc.result();
    return { ...status, result: status.stdout === '' ? undefined : JSON.parse(status.stdout) };
  } finally {
    proc.kill();
  }
}

// A byte copy of the add-on at another path, so that it loads as a library
// of its own.
function sentrelCopy(dir = tempDir(), name = `sentrel-copy-${Math.random().toString(36).slice(2)}.node`) {
  const file = path.join(dir, name);
  fs.copyFileSync(addonPath('sentrel'), file);
  return file;
}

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
  assert.equal(sentrel.start(second.callback), false); // at once after start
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
  const { code, signal, stdout, stderr } = await scenario(`
    const sentrel = require(sentrelPath);
    sentrel.start(() => console.log('a USB printer came or went'));
    sentrel.stop();
  `);
  assert.deepEqual({ code, signal, stdout }, { code: 0, signal: null, stdout: '' }, stderr);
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
      // Every call is queued; the worker stops its monitor once they have
      // run, and ends.
      await delivered(monitor);
      run.post('stop');
      assert.equal(await run.exited(), 0, name);
      assert.deepEqual(
        run.messages.slice(1),
        [...Array.from({ length: calls }, () => ({ argc: 0, receiverIsUndefined: true })), { stopped: true }],
        name,
      );
    } finally {
      await run.terminate();
    }
  }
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
    assert.deepEqual(calls.calls, [CALL, CALL], `round ${round}`);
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
  assert.deepEqual(second.calls, [CALL]);
  assert.deepEqual(first.calls, [CALL]);
  assert.equal(sentrel.stop(), true);
  await ended(next);
});

test("a stop whose request comes late never ends the next start's monitor", windowsOnly, async () => {
  // sentrel-latestop asks the window to end two seconds after its stop
  // claimed Stopping. Meanwhile the monitor that a worker's stop stopped
  // ends from outside (WM_CLOSE) and this process starts another: nobody
  // stopped that one, so it goes on and reports.
  const { code, signal, stderr, result } = await scenario(`
    (async () => {
      const addon = fixturePath('sentrel-latestop');
      const sentrel = require(addon);
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const first = sentrel.start(() => {});
      const old = await monitor.runningMonitor();
      const stopper = new Worker(
        "const { parentPort, workerData } = require('node:worker_threads');" +
          "const sentrel = require(workerData);" +
          "parentPort.postMessage('stopping');" +
          "parentPort.postMessage(sentrel.stop());",
        { eval: true, workerData: addon },
      );
      const answers = [];
      stopper.on('message', (m) => answers.push(m));
      await monitor.waitFor('the worker to call stop', () => answers.length >= 1);
      await sleep(200);
      monitor.probe.send(old.window, monitor.WM_CLOSE, 0);
      await monitor.ended(old);
      let calls = 0;
      const second = sentrel.start(() => calls++);
      const next = await monitor.runningMonitor();
      await monitor.waitFor("the worker's stop to answer", () => answers.length >= 2);
      // Its request has been posted; a window that took it as a request to
      // end would be gone well within this.
      await sleep(500);
      const left = monitor.monitors().length;
      if (left === 1) {
        monitor.sendEvent(next, monitor.PRINTER_ARRIVAL);
        await monitor.waitFor('a call', () => calls >= 1);
      }
      const stopped = sentrel.stop();
      if (left === 1) await monitor.ended(next);
      report({ first, answers, second, left, calls, stopped });
    })();
  `);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  assert.deepEqual(result, { first: true, answers: ['stopping', true], second: true, left: 1, calls: 1, stopped: true });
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
  // Each case makes the monitor's set-up fail in a child process: a fixture
  // (the monitor's own sources linked with a stand-in that refuses), or, on
  // Linux, the real add-on in a process with no descriptor left (once
  // libudev is loaded, or before), or with one only (its wake-up descriptor
  // then takes it, and the udev socket gets none). The second start fails the same way, so the first put Idle back.
  // Then the cause goes away where it can (the spare descriptors are
  // closed): a start works and its stop ends it. The child exits by itself,
  // so no thread-safe function was left.
  const linuxOnly = !isWindows ? false : 'libudev exists on Linux only';
  const windowsCase = isWindows ? false : 'windows exist on Windows only';
  const refused = (message) => ({ plain: true, message, code: false });
  const internal = refused('Internal error.');
  const cases = [
    { name: 'no monitor thread can be made', fixture: 'sentrel-nothread', then: [internal, false] },
    { name: 'no window can be made', fixture: 'sentrel-nowindow', skip: windowsCase, then: [internal, false] },
    {
      name: 'the notification registration is refused',
      fixture: 'sentrel-nonotification',
      skip: windowsCase,
      then: [internal, false],
    },
    {
      name: 'libudev cannot be loaded',
      fixture: 'sentrel-nolibudev',
      message: 'libudev.so.1 could not be loaded.',
      skip: linuxOnly,
      then: [refused('libudev.so.1 could not be loaded.'), false],
    },
    { name: 'libudev makes no context', fixture: 'sentrel-noudevcontext', skip: linuxOnly, then: [internal, false] },
    { name: 'no descriptor is left', spare: 0, skip: linuxOnly, then: [true, true] },
    // Before libudev was ever loaded the loader cannot open it either, and
    // says so.
    {
      name: 'no descriptor is left to load libudev with',
      spare: 0,
      loaded: false,
      message: 'libudev.so.1 could not be loaded. libudev.so.1: cannot open shared object file: Too many open files',
      skip: linuxOnly,
      then: [true, true],
    },
    { name: 'no descriptor is left for the udev socket', spare: 1, skip: linuxOnly, then: [true, true] },
  ];
  for (const { name, fixture, message = 'Internal error.', spare, loaded = true, skip, then } of cases) {
    await t.test(name, { skip }, async () => {
      const { code, signal, stderr, result } = await scenario(
        `
        (async () => {
          const fs = require('node:fs');
          const sentrel = require(${fixture ? `fixturePath(${JSON.stringify(fixture)})` : 'sentrelPath'});
          const tryStart = () => {
            try {
              return sentrel.start(() => {});
            } catch (err) {
              return { plain: Object.getPrototypeOf(err) === Error.prototype, message: err.message, code: 'code' in err };
            }
          };
          // Takes every descriptor but ${spare}, once a first monitor has
          // loaded libudev and ended.
          const taken = [];
          if (${spare !== undefined}) {
            if (${loaded}) {
              sentrel.start(() => {});
              const [first] = monitor.monitors();
              sentrel.stop();
              await monitor.ended(first);
            }
            try {
              for (;;) taken.push(fs.openSync('/dev/null', 'r'));
            } catch {}
            for (let i = 0; i < ${spare || 0}; i++) fs.closeSync(taken.pop());
          }
          const results = [tryStart(), tryStart(), sentrel.stop()];
          for (const fd of taken) fs.closeSync(fd);
          results.push(tryStart(), sentrel.stop());
          report(results);
        })();
      `,
        { fileLimit: spare !== undefined ? 256 : undefined },
      );
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
      assert.deepEqual(result, [refused(message), refused(message), false, ...then]);
    });
  }
});

test('a set-up that takes too long makes start throw; that monitor never watches, and a later start works', options, async () => {
  // sentrel-slowsetup gives up waiting after 200 ms; its first set-up takes
  // a second, later ones no time. Until the slow thread has ended, start
  // answers false; the first start's callback is never called.
  const { code, signal, stderr, result } = await scenario(`
    (async () => {
      const sentrel = require(fixturePath('sentrel-slowsetup'));
      const calls = [];
      const results = [];
      try {
        results.push(sentrel.start(() => calls.push('first')));
      } catch (err) {
        results.push(err.message);
      }
      results.push(sentrel.start(() => calls.push('refused')), sentrel.stop());
      await monitor.waitFor('the slow set-up to end', () => sentrel.start(() => calls.push('later')));
      const [running] = monitor.monitors();
      monitor.sendEvent(running, monitor.PRINTER_ARRIVAL);
      await monitor.waitFor('a call', () => calls.length >= 1);
      results.push(sentrel.stop());
      await monitor.waitFor('every monitor thread to end', () => monitor.monitors().length === 0);
      report({ results, calls });
    })();
  `);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  assert.deepEqual(result, { results: ['Internal error.', false, false, true], calls: ['later'] });
});

test('a wall clock set forward while start waits does not cut the wait for the set-up short', linuxOnlyOptions, async () => {
  // sentrel-clockstep reads the wall clock an hour behind the one the kernel
  // measures against, as when the clock is set forward just after start
  // read it. Each start still waits for its set-up and answers true.
  const { code, signal, stderr, result } = await scenario(`
    (async () => {
      const sentrel = require(fixturePath('sentrel-clockstep'));
      const rounds = [];
      for (let round = 0; round < 5; round++) {
        let calls = 0;
        let started;
        try {
          started = sentrel.start(() => calls++);
        } catch (err) {
          started = err.message;
        }
        const [running] = monitor.monitors();
        if (started === true) {
          monitor.sendEvent(running, monitor.PRINTER_ARRIVAL);
          await monitor.waitFor('a call', () => calls >= 1);
        }
        const stopped = sentrel.stop();
        if (running) await monitor.ended(running);
        rounds.push({ started, calls, stopped });
      }
      report(rounds);
    })();
  `);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  assert.deepEqual(result, Array(5).fill({ started: true, calls: 1, stopped: true }));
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

test('no call reaches the callback once stop has answered true, not even one queued while the page was busy', options, async (t) => {
  // The worker's JavaScript thread waits on a gate while fifty arrivals come,
  // so every call they queue is still waiting when the worker calls stop.
  // A run that ends by itself (its window closed from outside) keeps its
  // queued calls.
  const COUNT = 50;
  const cases = [
    { name: 'stopped by stop()', stop: true, calls: 0 },
    {
      name: 'ended by a WM_CLOSE from outside',
      stop: false,
      calls: COUNT,
      skip: !isWindows && 'a window closed from outside exists on Windows only',
    },
  ];
  for (const { name, stop, calls, skip } of cases) {
    await t.test(name, { skip }, async () => {
      const gate = new Int32Array(new SharedArrayBuffer(4));
      const run = worker(
        `
        const { parentPort, workerData } = require('node:worker_threads');
        const sentrel = require(workerData.addon);
        parentPort.postMessage(sentrel.start(() => parentPort.postMessage('call')));
        Atomics.wait(new Int32Array(workerData.gate), 0, 0);
        parentPort.postMessage({ stopped: workerData.stop ? sentrel.stop() : null });
      `,
        { addon: addonPath('sentrel'), gate: gate.buffer, stop },
      );
      try {
        assert.equal(await run.message(1), true);
        const monitor = await runningMonitor();
        for (let i = 0; i < COUNT; i++) sendEvent(monitor, PRINTER_ARRIVAL);
        await delivered(monitor);
        if (!stop) {
          assert.equal(probe.send(monitor.window, WM_CLOSE, 0), 1);
          await ended(monitor);
        }
        Atomics.store(gate, 0, 1);
        Atomics.notify(gate, 0);
        assert.equal(await run.exited(), 0);
        assert.deepEqual(run.messages, [true, { stopped: stop ? true : null }, ...Array(calls).fill('call')]);
      } finally {
        await run.terminate();
      }
    });
  }
});

test("an exception thrown by the callback is an uncaught exception, and the monitor goes on", options, async (t) => {
  // What a process does with an exception that nothing catches, for
  // comparison: an error thrown by an ordinary callback.
  const plain = await scenario(`setImmediate(() => { throw new Error('thrown by setImmediate'); });`);
  assert.notEqual(plain.code, 0);
  const cases = [
    {
      name: "with an 'uncaughtException' handler",
      source: `
        const errors = [];
        process.on('uncaughtException', (error) => {
          errors.push(error.message);
          if (errors.length === 2) report({ errors, stopped: sentrel.stop() });
        });
      `,
      expect: (ended) => {
        assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.stderr);
        assert.deepEqual(ended.result, { errors: ['thrown by call 1', 'thrown by call 2'], stopped: true });
      },
    },
    {
      name: 'without a handler',
      source: '',
      expect: (ended) => {
        assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: plain.code, signal: null }, ended.stderr);
        assert.match(ended.stderr, /thrown by call 1/);
        assert.equal(ended.result, undefined);
      },
    },
  ];
  for (const { name, source, expect } of cases) {
    await t.test(name, async () => {
      expect(
        await scenario(`
          const sentrel = require(sentrelPath);
          ${source}
          let count = 0;
          sentrel.start(() => {
            throw new Error('thrown by call ' + ++count);
          });
          const [running] = monitor.monitors();
          monitor.sendEvent(running, monitor.PRINTER_ARRIVAL);
          monitor.sendEvent(running, monitor.PRINTER_REMOVAL);
        `),
      );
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
      source: `
        const copies = [require(sentrelPath), require(${JSON.stringify(sentrelCopy(dir))})];
        const counts = [0, 0];
        const started = copies.map((copy, i) => copy.start(() => counts[i]++));
        const running = monitor.monitors();
        // Windows: one arrival for each window; Linux: one message, which
        // reaches both.
        for (const m of ${isWindows} ? running : running.slice(0, 1)) monitor.sendEvent(m, monitor.PRINTER_ARRIVAL);
        await monitor.waitFor('a call for each copy', () => counts[0] + counts[1] >= 2);
        const stopped = copies.map((copy) => copy.stop());
        for (const m of running) await monitor.ended(m);
        report({ started, monitors: running.length, counts, stopped });
      `,
      result: { started: [true, true], monitors: 2, counts: [1, 1], stopped: [true, true] },
    },
    {
      // Another library sits where the first copy was, so that the second
      // is loaded at another address.
      name: 'a copy loaded after another copy was unloaded',
      source: `
        const results = [];
        for (const [copy, spacer] of [[${JSON.stringify(sentrelCopy(dir))}, null], [${JSON.stringify(sentrelCopy(dir))}, ${JSON.stringify(sentrelCopy(dir))}]]) {
          if (spacer) require(spacer);
          const run = new Worker(${JSON.stringify(`'use strict';\n${MONITOR_WORKER}`)}, { eval: true, workerData: { addon: copy } });
          const messages = [];
          run.on('message', (m) => messages.push(m));
          await monitor.waitFor('the worker to start', () => messages.length >= 1);
          const running = await monitor.runningMonitor();
          monitor.sendEvent(running, monitor.PRINTER_ARRIVAL);
          await monitor.waitFor('a call', () => messages.length >= 2);
          run.postMessage('stop');
          await new Promise((resolve) => run.on('exit', resolve));
          await monitor.ended(running);
          results.push(messages);
        }
        report(results);
      `,
      result: Array(2).fill([true, { argc: 0, receiverIsUndefined: true }, { stopped: true }]),
    },
    ...['executable', 'probe', 'global'].map((owner) => ({
      name: `a class "EVENT_HANDLER" that another component registered first (${owner})`,
      skip: !isWindows && 'window classes exist on Windows only',
      source: `
        monitor.probe.registerClass(${JSON.stringify(owner)});
        const sentrel = require(sentrelPath);
        const results = [];
        for (let round = 0; round < 2; round++) {
          let calls = 0;
          const started = sentrel.start(() => calls++);
          const running = await monitor.runningMonitor();
          monitor.sendEvent(running, monitor.PRINTER_ARRIVAL);
          await monitor.waitFor('a call', () => calls >= 1);
          const stopped = sentrel.stop();
          await monitor.ended(running);
          results.push({ started, calls, stopped });
        }
        report(results);
      `,
      result: Array(2).fill({ started: true, calls: 1, stopped: true }),
    })),
  ];
  for (const { name, source, result, skip } of cases) {
    await t.test(name, { skip }, async () => {
      const ended = await scenario(`(async () => { ${source} })();`);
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
    const run = worker(MONITOR_WORKER, { addon: copy });
    try {
      assert.equal(await run.message(1), true, `cycle ${cycle}`);
      const monitor = await runningMonitor();
      sendEvent(monitor, PRINTER_ARRIVAL);
      assert.deepEqual(await run.message(2), { argc: 0, receiverIsUndefined: true }, `cycle ${cycle}`);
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

test('stop and a teardown end the monitor while a flood of udev messages lasts', linuxOnlyOptions, async (t) => {
  // A child process keeps the monitor's socket from running dry: it sends
  // messages for a USB interface (each one read and parsed, none a printer
  // event) whenever fewer than 16 MiB wait, for as long as the socket
  // exists. The socket neither empties nor overflows, so the monitor always
  // finds another message to read; it must end all the same.
  const cases = [
    {
      name: 'stop',
      async start() {
        assert.equal(sentrel.start(() => {}), true);
        return { end: () => assert.equal(sentrel.stop(), true) };
      },
    },
    {
      name: 'the teardown of the worker that started it',
      async start() {
        const run = worker(MONITOR_WORKER, { addon: addonPath('sentrel') });
        assert.equal(await run.message(1), true);
        return {
          async end() {
            let over = false;
            run.terminate().then(() => (over = true));
            await waitFor('the worker to be torn down', () => over);
          },
        };
      },
    },
  ];
  for (const { name, start } of cases) {
    await t.test(name, async () => {
      const { end } = await start();
      const monitor = await runningMonitor();
      const flood = child(`
        'use strict';
        const { sender, udevSockets, uevent } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'monitor.js'))});
        const message = uevent({ action: 'change', extra: Array.from({ length: 50 }, (_, i) => 'PROPERTY_' + i + '=x') });
        const pause = new Int32Array(new SharedArrayBuffer(4));
        for (;;) {
          const socket = udevSockets(${process.pid}).find(({ inode }) => inode === ${JSON.stringify(monitor.socket)});
          if (socket === undefined) break;
          if (socket.queued < 16 << 20) sender.flood(message, 2);
          else Atomics.wait(pause, 0, 0, 1);
        }
      `);
      try {
        const queued = () => (udevSockets(process.pid).find(({ inode }) => inode === monitor.socket) || {}).queued;
        await waitFor('the flood to fill the socket', () => queued() >= 8 << 20);
        await end();
        await ended(monitor);
        assert.equal((await flood.result()).code, 0);
      } finally {
        flood.kill();
      }
    });
  }
});

test('a udev message whose header points outside itself is dropped before libudev reads it', linuxOnlyOptions, async (t) => {
  // Each message is a printer interface being added, with a header that
  // lies about where its properties are; one good message follows. Only the
  // good one calls the callback.
  const cases = [
    { name: 'a properties offset near 2^32, which wraps a 32-bit sum', header: { propertiesOffset: 0xfffffff0 } },
    { name: 'a properties offset past the end', header: { propertiesOffset: 4096 } },
    { name: 'a properties length past the end', header: { propertiesLength: 4096 } },
    { name: 'a properties length near 2^32', header: { propertiesLength: 0xfffffff0 } },
    { name: 'a header size shorter than the header', header: { headerSize: 8 } },
    { name: 'a header size past the properties offset', header: { headerSize: 44 } },
  ];
  for (const { name, header } of cases) {
    await t.test(name, async () => {
      const ended = await scenario(`
        (async () => {
          const sentrel = require(sentrelPath);
          let calls = 0;
          sentrel.start(() => calls++);
          const [running] = monitor.monitors();
          monitor.sender.send(monitor.uevent(), ${JSON.stringify(header)});
          monitor.sender.send(monitor.uevent());
          await monitor.waitFor('a call', () => calls >= 1);
          // Every message has been read once one sent after them has.
          await monitor.delivered({ ...running, socket: monitor.udevSockets(process.pid)[0].inode });
          await new Promise((resolve) => setImmediate(resolve));
          report({ calls, stopped: sentrel.stop() });
        })();
      `);
      assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.stderr);
      assert.deepEqual(ended.result, { calls: 1, stopped: true });
    });
  }
});
