'use strict';
// Driving the USB printer monitor from outside, the way the system does, and
// waiting for what the monitor does.
//
// Windows: the monitor's hidden windows are found and sent real window
// messages through the window-probe fixture.
//
// Linux: the suite runs in a network namespace of its own, where the
// uevent-sender fixture sends udev's own netlink messages to its listeners;
// the monitor receives them through the real libudev. A monitor is found by
// its thread (named "sentrel-monitor") and its udev socket, both read from
// /proc.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir, isWindows } = require('./addon');

const fixture = (name) => path.join(buildDir, 'fixtures', `${name}.node`);
const probePath = fixture('window-probe');
const probe = isWindows ? require(probePath) : null;
const sender = isWindows ? null : require(fixture('uevent-sender'));

const WM_NULL = 0x0000;
const WM_CLOSE = 0x0010;
const WM_DEVICECHANGE = 0x0219;
const DBT_DEVNODES_CHANGED = 0x0007;
const DBT_DEVICEARRIVAL = 0x8000;
const DBT_DEVICEQUERYREMOVE = 0x8001;
const DBT_DEVICEREMOVECOMPLETE = 0x8004;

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

// ---- Linux: the network namespace, udev's messages, /proc ----

// Whether libudev will listen to udev's messages at all: it refuses to when
// no udev seems to run (no /run/udev/control and /dev not a devtmpfs), so
// that a container does not see the host's devices.
function udevLooksActive() {
  if (fs.existsSync('/run/udev/control')) return true;
  const dev = fs
    .readFileSync('/proc/self/mountinfo', 'utf8')
    .split('\n')
    .map((line) => line.split(' '))
    .filter((fields) => fields[4] === '/dev');
  const last = dev[dev.length - 1];
  return last !== undefined && last[last.indexOf('-') + 1] === 'devtmpfs';
}

// On Linux, runs `file` again inside a network namespace of its own (as its
// root: `unshare -n` for root, `unshare -rn` otherwise) and returns its exit
// status, which the caller exits with; returns undefined on Windows and
// inside the namespace. The run inherits this process's standard streams, so
// a test runner reads the file's report as if this process wrote it. Where
// libudev would find no udev running, the run gets a mount namespace too,
// with a /run of its own that holds a /run/udev/control.
function runInOwnNetworkNamespace(file) {
  if (isWindows || process.env.SENTREL_OWN_NETNS === '1') return undefined;
  const unshare = ['--net'];
  if (process.getuid() !== 0) unshare.push('--map-root-user');
  let command = [process.execPath, ...process.execArgv, file];
  if (!udevLooksActive()) {
    unshare.push('--mount');
    const prepare = 'mount -t tmpfs tmpfs /run && mkdir /run/udev && : > /run/udev/control && exec "$@"';
    command = ['sh', '-c', prepare, 'sh', ...command];
  }
  const run = spawnSync('unshare', [...unshare, ...command], {
    stdio: 'inherit',
    env: { ...process.env, SENTREL_OWN_NETNS: '1' },
  });
  if (run.error) throw run.error;
  return run.status === null ? 1 : run.status;
}

let sequenceNumber = 0;

// The properties of one udev event, as udev sends them: by default a USB
// printer interface (bInterfaceClass 7, subclass 1, protocol 2) being added.
function uevent({
  action = 'add',
  subsystem = 'usb',
  devtype = 'usb_interface',
  interface: iface = '7/1/2',
  devpath = '/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0',
  extra = [],
} = {}) {
  const properties = [`ACTION=${action}`, `DEVPATH=${devpath}`, `SUBSYSTEM=${subsystem}`];
  if (devtype !== null) properties.push(`DEVTYPE=${devtype}`);
  if (iface !== null) properties.push(`INTERFACE=${iface}`);
  properties.push(`SEQNUM=${++sequenceNumber}`, 'USEC_INITIALIZED=1000000', ...extra);
  return properties;
}

// The sockets (by inode) that process `pid` has open.
function socketInodes(pid) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return inodes;
  }
  for (const fd of fds) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (match) inodes.add(match[1]);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

// The kobject-uevent sockets of process `pid` that listen to udev's group:
// [{ inode, queued, drops }], `queued` being the bytes waiting to be read and
// `drops` the messages lost to a full buffer.
function udevSockets(pid) {
  const mine = socketInodes(pid);
  let table;
  try {
    table = fs.readFileSync(`/proc/${pid}/net/netlink`, 'utf8');
  } catch {
    return [];
  }
  return table
    .trim()
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter(([, protocol, , groups, , , , , , inode]) => protocol === '15' && (parseInt(groups, 16) & 2) !== 0 && mine.has(inode))
    .map(([, , , , queued, , , , drops, inode]) => ({ inode, queued: Number(queued), drops: Number(drops) }));
}

// The ids of the monitor threads of process `pid`.
function monitorThreads(pid) {
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  return tasks.filter((tid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === 'sentrel-monitor';
    } catch {
      return false;
    }
  });
}

function threadRunning(pid, tid) {
  return fs.existsSync(`/proc/${pid}/task/${tid}`);
}

// ---- Both systems ----

// Under Wine the first process that needs the desktop window starts Wine's
// desktop process, which keeps that process's stderr for as long as the Wine
// session lasts. Were that this suite's stderr, a pipe to the test runner,
// the runner would wait for it to close forever. So a throwaway child with no
// stdio asks for the desktop first. Nothing to do elsewhere.
function prepareDesktop() {
  if (!isWindows) return;
  spawnSync(process.execPath, ['-e', `require(${JSON.stringify(probePath)}).monitors(0)`], { stdio: 'ignore' });
}

// The monitors of process `pid`: on Windows its hidden windows
// ({ window, thread }), on Linux its monitor threads ({ thread }).
function monitors(pid = process.pid) {
  if (isWindows) return probe.monitors(pid);
  return monitorThreads(pid).map((thread) => ({ pid, thread }));
}

// The monitor of process `pid` once it is Running, so that stop() sees
// Running and every event sent is forwarded. Two would mean two monitors in
// one process.
//
// Windows: the window shows up while it is being created, a moment before
// its thread sets Running; but a message sent to it is handled only when the
// thread fetches messages, which it begins after setting Running. So once a
// WM_NULL sent to it has been answered, the monitor is Running.
//
// Linux: the thread binds its udev socket before it sets Running, and reads
// the socket only afterwards. So once a message that the socket takes (a
// printer interface that changed, which calls nothing) has left the socket's
// queue again, the monitor is Running.
async function runningMonitor(pid = process.pid, alive = () => true) {
  const monitor = await waitFor(`the monitor of process ${pid}`, () => {
    const found = monitors(pid);
    if (found.length > 1) throw new Error(`${found.length} monitors in process ${pid}`);
    if (found.length === 0 && !alive()) throw new Error(`process ${pid} is gone`);
    if (found.length === 0) return undefined;
    if (isWindows) return found[0];
    const sockets = udevSockets(pid);
    if (sockets.length > 1) throw new Error(`${sockets.length} udev sockets in process ${pid}`);
    return sockets.length === 1 ? { ...found[0], socket: sockets[0].inode } : undefined;
  });
  if (isWindows) {
    probe.send(monitor.window, WM_NULL, 0);
  } else {
    sender.send(uevent({ action: 'change' }));
    await waitFor('the monitor to read its socket', () =>
      udevSockets(pid).some(({ inode, queued }) => inode === monitor.socket && queued === 0),
    );
  }
  return monitor;
}

// Resolves once the thread behind `monitor` has ended. Setting Idle is the
// last thing it does, so a start after this finds the monitor Idle.
function ended(monitor) {
  return waitFor('the monitor thread to end', () =>
    isWindows ? !probe.threadRunning(monitor.thread) : !threadRunning(monitor.pid, monitor.thread),
  );
}

// For a monitor whose thread the add-on has already waited for (the
// environment that started it is gone): its thread has ended. On Windows the
// thread is gone at once; on Linux the kernel drops a thread's entry in /proc
// a moment after the thread that waited for it went on, so this waits.
async function assertEnded(monitor) {
  if (isWindows) assert.equal(probe.threadRunning(monitor.thread), false, 'the monitor thread has ended');
  else await ended(monitor);
}

// What the system sends when a USB printer arrives or goes.
const PRINTER_ARRIVAL = isWindows ? { wParam: DBT_DEVICEARRIVAL } : { properties: uevent({ action: 'add' }) };
const PRINTER_REMOVAL = isWindows ? { wParam: DBT_DEVICEREMOVECOMPLETE } : { properties: uevent({ action: 'remove' }) };

// Delivers one event to `monitor` (on Linux to every monitor of the
// namespace). On Windows every device change is answered TRUE, whatever its
// wParam.
function sendEvent(monitor, event) {
  if (isWindows) {
    assert.equal(sendDeviceChange(monitor, event.wParam), 1, `wParam ${event.wParam}`);
  } else {
    assert.ok(sender.send(event.properties) > 40, 'the message went out');
  }
}

// Resolves once `monitor` has handled every event sent to it, so that each
// call it forwards is queued. A window message is handled before sending it
// returns. On Linux udev's messages wait in the monitor's socket until its
// thread reads them, one after the other: so once a last message that calls
// nothing (a printer interface that changed) has left the socket, every
// message before it has been handled.
async function delivered(monitor) {
  if (isWindows) return;
  sender.send(uevent({ action: 'change' }));
  await waitFor('the monitor to read every message', () =>
    udevSockets(monitor.pid).every(({ inode, queued }) => inode !== monitor.socket || queued === 0),
  );
}

// Linux: how many descriptors of process `pid` are of each kind
// ("anon_inode:[eventfd]", "socket", "/dev/null", ...).
function descriptorKinds(pid = process.pid) {
  const kinds = {};
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const kind = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/:\[\d+\]$/, '');
      kinds[kind] = (kinds[kind] || 0) + 1;
    } catch {
      // closed meanwhile (the listing's own descriptor)
    }
  }
  return kinds;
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
  runInOwnNetworkNamespace,
  runningMonitor,
  sendDeviceChange,
  sendEvent,
  sender,
  udevSockets,
  uevent,
  waitFor,
};
