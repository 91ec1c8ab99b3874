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
// /proc. The namespace has a mount namespace too, with an empty /sys of its
// own in which a test makes the sysfs nodes of the printers it plugs in.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir, isWindows } = require('./addon');

const fixture = (name) => path.join(buildDir, 'fixtures', `${name}.node`);
const program = (name) => path.join(__dirname, '..', 'fixtures', 'sentrel', 'programs', name);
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

// On Linux, runs `file` again inside a network namespace of its own (as its
// root: `unshare -n` for root, `unshare -rn` otherwise) and returns its exit
// status, which the caller exits with; returns undefined on Windows and
// inside the namespace. The run inherits this process's standard streams, so
// a test runner reads the file's report as if this process wrote it.
//
// The run gets a mount namespace too: an empty tmpfs over /sys, which the
// tests fill with the sysfs nodes that libudev is to read (libudev reads a
// sysfs that is not the kernel's once SYSTEMD_DEVICE_VERIFY_SYSFS=0 says
// so), and a /run of its own whose /run/udev/control makes libudev listen
// (it does not where no udev seems to run) and whose udev database is empty.
function runInOwnNetworkNamespace(file) {
  if (isWindows || process.env.SENTREL_OWN_NETNS === '1') return undefined;
  const unshare = ['--net', '--mount'];
  if (process.getuid() !== 0) unshare.push('--map-root-user');
  const command = ['sh', program('own-namespace.sh'), process.execPath, ...process.execArgv, file];
  const run = spawnSync('unshare', [...unshare, ...command], {
    stdio: 'inherit',
    env: { ...process.env, SENTREL_OWN_NETNS: '1', SYSTEMD_DEVICE_VERIFY_SYSFS: '0' },
  });
  if (run.error) throw run.error;
  return run.status === null ? 1 : run.status;
}

let sequenceNumber = 0;

const PRINTER_DEVPATH = '/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0';

// The properties of one udev event, as udev sends them: by default a USB
// printer interface (bInterfaceClass 7, subclass 1, protocol 2) of a device
// 04b8:0202 being added, with the properties the kernel gives one.
function uevent({
  action = 'add',
  subsystem = 'usb',
  devtype = 'usb_interface',
  interface: iface = '7/1/2',
  devpath = PRINTER_DEVPATH,
  product = '4b8/202/100',
  extra = [],
} = {}) {
  const properties = [`ACTION=${action}`, `DEVPATH=${devpath}`, `SUBSYSTEM=${subsystem}`];
  if (devtype !== null) properties.push(`DEVTYPE=${devtype}`);
  if (product !== null) properties.push(`PRODUCT=${product}`, 'TYPE=0/0/0');
  if (iface !== null) properties.push(`INTERFACE=${iface}`);
  properties.push(`SEQNUM=${++sequenceNumber}`, 'USEC_INITIALIZED=1000000', ...extra);
  return properties;
}

// Linux, inside the suite's namespace: makes the sysfs nodes of one USB
// device (a usb_device under /sys/devices/.../usb1/<bus port>) and of its
// interfaces, as the kernel shows them and libudev reads them, and returns
// the interfaces' udev device paths. `names` are the device's string
// attributes ({ manufacturer, product, serial }, each left out when
// undefined); `interfaces` the INTERFACE values of its interfaces.
function plugSysfs({ port = '1-4', vendorId = 0x04b8, productId = 0x0202, names = {}, interfaces = ['7/1/2'] } = {}) {
  const devpath = `/devices/pci0000:00/0000:00:14.0/usb1/${port}`;
  const hex = (n) => n.toString(16).padStart(4, '0');
  const product = `${vendorId.toString(16)}/${productId.toString(16)}/100`;
  const node = (dir, uevent, subsystemDepth) => {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'uevent'), uevent.map((line) => `${line}\n`).join(''));
    fs.symlinkSync(`${'../'.repeat(subsystemDepth)}bus/usb`, path.join(dir, 'subsystem'));
    const link = path.join('/sys/bus/usb/devices', path.basename(dir));
    fs.mkdirSync(path.dirname(link), { recursive: true });
    fs.symlinkSync(path.relative(path.dirname(link), dir), link);
  };
  const deviceDir = `/sys${devpath}`;
  node(deviceDir, ['DEVTYPE=usb_device', `PRODUCT=${product}`, 'TYPE=0/0/0', 'BUSNUM=001', 'DEVNUM=002'], 5);
  fs.writeFileSync(path.join(deviceDir, 'idVendor'), `${hex(vendorId)}\n`);
  fs.writeFileSync(path.join(deviceDir, 'idProduct'), `${hex(productId)}\n`);
  for (const [name, value] of Object.entries(names)) {
    if (value !== undefined) fs.writeFileSync(path.join(deviceDir, name), `${value}\n`);
  }
  return interfaces.map((iface, number) => {
    const dir = path.join(deviceDir, `${port}:1.${number}`);
    node(dir, ['DEVTYPE=usb_interface', `PRODUCT=${product}`, 'TYPE=0/0/0', `INTERFACE=${iface}`], 6);
    fs.writeFileSync(path.join(dir, 'bInterfaceClass'), `${Number(iface.split('/')[0]).toString(16).padStart(2, '0')}\n`);
    return dir.slice('/sys'.length);
  });
}

// Removes every sysfs node that plugSysfs made.
function unplugSysfs() {
  for (const dir of ['/sys/devices', '/sys/bus']) fs.rmSync(dir, { recursive: true, force: true });
}

// ---- Windows: the records that come with a device event ----

const DBT_DEVTYP_OEM = 0;
const DBT_DEVTYP_VOLUME = 2;
const DBT_DEVTYP_PORT = 3;
const DBT_DEVTYP_DEVICEINTERFACE = 5;
const USB_PRINTER_GUID = '28d78fad-5a12-11d1-ae5b-0000f803a8c2';

// A GUID as Windows lays it out: three little-endian numbers, eight bytes.
function guidBytes(guid) {
  const [a, b, c, d, e] = guid.split('-');
  const bytes = Buffer.alloc(16);
  bytes.writeUInt32LE(parseInt(a, 16), 0);
  bytes.writeUInt16LE(parseInt(b, 16), 4);
  bytes.writeUInt16LE(parseInt(c, 16), 6);
  Buffer.from(d + e, 'hex').copy(bytes, 8);
  return bytes;
}

// A device record: the header (its size, the device type, a reserved word)
// and `body`. The size stated is the record's own unless `size` says
// otherwise; the bytes handed over are exactly the stated size (cut or
// padded with zeros), so that nothing of the record lies past it.
function deviceRecord(type, body, size) {
  const whole = Buffer.concat([Buffer.alloc(12), body]);
  const stated = size === undefined ? whole.length : size;
  const record = Buffer.alloc(Math.max(stated, 4));
  whole.copy(record, 0, 0, Math.min(whole.length, record.length));
  record.writeUInt32LE(stated, 0);
  if (record.length >= 8) record.writeUInt32LE(type, 4);
  return record;
}

// A device-interface record (DEV_BROADCAST_DEVICEINTERFACE_A): the class and
// the interface's path with its NUL.
function interfaceRecord(name, { guid = USB_PRINTER_GUID, size } = {}) {
  return deviceRecord(DBT_DEVTYP_DEVICEINTERFACE, Buffer.concat([guidBytes(guid), Buffer.from(`${name}\0`, 'latin1')]), size);
}

// A port's record (DEV_BROADCAST_PORT_A): its name with its NUL.
function portRecord(name, { size } = {}) {
  return deviceRecord(DBT_DEVTYP_PORT, Buffer.from(`${name}\0`, 'latin1'), size);
}

// A volume's record (DEV_BROADCAST_VOLUME): the drive letters as a mask
// (bit 0 for A:), and its flags.
function volumeRecord(unitmask, { size } = {}) {
  const body = Buffer.alloc(8);
  body.writeUInt32LE(unitmask, 0);
  return deviceRecord(DBT_DEVTYP_VOLUME, body, size);
}

// The path of a USB printer's interface, as the system's broadcast gives it.
function printerPath({ vid = '04B8', pid = '0202', instance = 'X1234' } = {}) {
  return `\\\\?\\USB#VID_${vid}&PID_${pid}#${instance}#{${USB_PRINTER_GUID}}`;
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
  spawnSync(process.execPath, [program('prepare-desktop.js'), JSON.stringify(probePath)], { stdio: 'ignore' });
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

// What the system sends when a USB printer arrives or goes, and what the
// callback gets for it: a printer interface of a device 04b8:0202 whose
// sysfs node (Linux) does not exist.
const PRINTER_ARRIVAL = isWindows
  ? { wParam: DBT_DEVICEARRIVAL, record: interfaceRecord(printerPath()) }
  : { properties: uevent({ action: 'add' }) };
const PRINTER_REMOVAL = isWindows
  ? { wParam: DBT_DEVICEREMOVECOMPLETE, record: interfaceRecord(printerPath()) }
  : { properties: uevent({ action: 'remove' }) };
const PRINTER = isWindows
  ? { kind: 'printer', id: printerPath().toLowerCase(), vendorId: 0x04b8, productId: 0x0202, serialNumber: 'X1234' }
  : { kind: 'printer', id: PRINTER_DEVPATH, vendorId: 0x04b8, productId: 0x0202 };
const ARRIVED = { action: 'add', ...PRINTER };
const REMOVED = { action: 'remove', ...PRINTER };

// Delivers one event to `monitor` (on Linux to every monitor of the
// namespace). On Windows every device change is answered TRUE, whatever its
// wParam.
function sendEvent(monitor, event) {
  if (isWindows) {
    assert.equal(sendDeviceChange(monitor, event.wParam, event.record), 1, `wParam ${event.wParam}`);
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

function sendDeviceChange(monitor, wParam, record) {
  return record === undefined
    ? probe.send(monitor.window, WM_DEVICECHANGE, wParam)
    : probe.send(monitor.window, WM_DEVICECHANGE, wParam, record);
}

// A callback that records each call: the number of arguments, `this` and
// the event (a copy, with its prototype checked: a plain object).
function recorder() {
  const calls = [];
  return {
    calls,
    events: () => calls.map((call) => call.event),
    callback(...args) {
      const [event] = args;
      const plain = typeof event === 'object' && event !== null && Object.getPrototypeOf(event) === Object.prototype;
      calls.push({ argc: args.length, receiver: this, event: plain ? { ...event } : event });
    },
    until(count) {
      return waitFor(`${count} call(s) of the callback`, () => calls.length >= count);
    },
  };
}

module.exports = {
  ARRIVED,
  DBT_DEVICEARRIVAL,
  DBT_DEVTYP_OEM,
  DBT_DEVTYP_VOLUME,
  DBT_DEVICEQUERYREMOVE,
  DBT_DEVICEREMOVECOMPLETE,
  DBT_DEVNODES_CHANGED,
  PRINTER,
  PRINTER_ARRIVAL,
  PRINTER_DEVPATH,
  PRINTER_REMOVAL,
  REMOVED,
  USB_PRINTER_GUID,
  WM_CLOSE,
  WM_DEVICECHANGE,
  assertEnded,
  delivered,
  descriptorKinds,
  deviceRecord,
  ended,
  interfaceRecord,
  monitors,
  plugSysfs,
  portRecord,
  prepareDesktop,
  printerPath,
  probe,
  recorder,
  runInOwnNetworkNamespace,
  runningMonitor,
  sendDeviceChange,
  sendEvent,
  sender,
  udevSockets,
  uevent,
  unplugSysfs,
  volumeRecord,
  waitFor,
};
