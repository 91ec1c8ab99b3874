'use strict';
// The opening of every monitor suite (test/sentrel-*.test.js). Events go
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
// The programs that run in child processes and workers are in
// fixtures/sentrel/programs/ (see monitor-runs.js). Each test leaves the
// monitor Idle (its thread ended) for the next one.
//
// Nothing here requires node:test before the file has run itself again in
// its namespace: the process that only waits for that run reports no tests
// of its own.
const path = require('node:path');
const { addonPath, isWindows } = require('./addon');
const { WM_CLOSE, prepareDesktop, probe, runInOwnNetworkNamespace } = require('./monitor');

// Each monitor test's own options: how long it may take.
const options = { timeout: 60000 };

// Opens the monitor suite of `file` and returns the add-on. On Linux the
// file first runs again in its own namespace (see monitor.js), and this
// process ends with that run's status. Then the Wine desktop is made, and
// after the last test a monitor that a failed test left running is ended
// (on Windows by closing its window) so that the process can end. A
// process that still does not end has a monitor that never let go of its
// thread-safe function: it fails, not hangs.
function openMonitorSuite(file) {
  const status = runInOwnNetworkNamespace(file);
  if (status !== undefined) process.exit(status);
  const { after } = require('node:test');
  const sentrel = require(addonPath('sentrel'));
  prepareDesktop();
  after(() => {
    if (isWindows) {
      for (const monitor of probe.monitors(process.pid)) probe.send(monitor.window, WM_CLOSE, 0);
    } else {
      sentrel.stop();
    }
    setTimeout(() => {
      process.stderr.write(`${path.basename(file)}: the process did not end by itself after the last test\n`);
      process.exit(1);
    }, 30000).unref();
  });
  return sentrel;
}

module.exports = { openMonitorSuite, options };
