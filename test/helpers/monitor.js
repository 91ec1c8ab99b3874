'use strict';
// Driving the USB printer monitor from outside: its hidden windows, found and
// sent real window messages through the window-probe fixture, and waiting for
// what the monitor does. Windows only; `probe` is null elsewhere.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { buildDir, isWindows } = require('./addon');

const probePath = path.join(buildDir, 'fixtures', 'window-probe.node');
const probe = isWindows ? require(probePath) : null;

const WM_NULL = 0x0000;
const WM_CLOSE = 0x0010;
const WM_DEVICECHANGE = 0x0219;
const DBT_DEVNODES_CHANGED = 0x0007;
const DBT_DEVICEARRIVAL = 0x8000;
const DBT_DEVICEQUERYREMOVE = 0x8001;
const DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Under Wine the first process that needs the desktop window starts Wine's
// desktop process, which keeps that process's stderr for as long as the Wine
// session lasts. Were that this suite's stderr, a pipe to the test runner,
// the runner would wait for it to close forever. So a throwaway child with no
// stdio asks for the desktop first. Elsewhere it is a harmless look at the
// windows.
function prepareDesktop() {
  spawnSync(process.execPath, ['-e', `require(${JSON.stringify(probePath)}).monitors(0)`], { stdio: 'ignore' });
}

// Polls `check` until it returns something truthy and gives that back. The
// limit only keeps a broken monitor from hanging the suite; nothing is
// measured.
async function waitFor(what, check, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// The monitor window of process `pid` once its monitor is Running:
// { window, thread }. The window shows up while it is being created, a
// moment before its thread sets Running; but a message sent to it is handled
// only when the thread fetches messages, which it begins after setting
// Running. So once a WM_NULL sent to it has been answered, stop() sees
// Running and every event sent is forwarded. Two windows would mean two
// monitors in one process.
async function runningMonitor(pid = process.pid, alive = () => true) {
  const monitor = await waitFor(`the monitor window of process ${pid}`, () => {
    const found = probe.monitors(pid);
    if (found.length > 1) throw new Error(`${found.length} monitor windows in process ${pid}`);
    if (found.length === 0 && !alive()) throw new Error(`process ${pid} is gone`);
    return found[0];
  });
  probe.send(monitor.window, WM_NULL, 0);
  return monitor;
}

// Resolves once the thread behind `monitor` has ended. Setting Idle is the
// last thing it does, so a start after this finds the monitor Idle.
function ended(monitor) {
  return waitFor('the monitor thread to end', () => !probe.threadRunning(monitor.thread));
}

function sendDeviceChange(monitor, wParam) {
  return probe.send(monitor.window, WM_DEVICECHANGE, wParam);
}

// A callback that records each call: the number of arguments and `this`.
function recorder() {
  const calls = [];
  return {
    calls,
    callback(...args) {
      calls.push({ argc: args.length, receiver: this });
    },
    until(count) {
      return waitFor(`${count} call(s) of the callback`, () => calls.length >= count);
    },
  };
}

module.exports = {
  DBT_DEVICEARRIVAL,
  DBT_DEVICEQUERYREMOVE,
  DBT_DEVICEREMOVECOMPLETE,
  DBT_DEVNODES_CHANGED,
  WM_CLOSE,
  WM_DEVICECHANGE,
  ended,
  prepareDesktop,
  probe,
  recorder,
  runningMonitor,
  sendDeviceChange,
  waitFor,
};
