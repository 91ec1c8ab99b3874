'use strict';
// sentrel: what the callback learns of each event, list() of the printers
// attached now, and a restart right after a stop. Events go the real way, as
// in the other sentrel suites (helpers/monitor-suite.js):
//
// - Windows: WM_DEVICECHANGE sent to the monitor's own hidden window, with
//   the device record the test writes; the window probe puts the record's
//   last byte at the end of a readable page, so a read past the size the
//   record states crashes.
// - Linux: udev's own netlink messages in a network namespace of the
//   suite's own, and a /sys of its own (a tmpfs) in which the test makes the
//   sysfs nodes of the printers that libudev reads.
//
// The programs of its child processes and workers are in
// fixtures/sentrel/programs/. Each test leaves the monitor Idle for the next
// one.
const { openMonitorSuite, options } = require('./helpers/monitor-suite');

const sentrel = openMonitorSuite(__filename);

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { isWindows } = require('./helpers/addon');
const {
  DBT_DEVICEARRIVAL,
  DBT_DEVICEREMOVECOMPLETE,
  DBT_DEVTYP_OEM,
  PRINTER_DEVPATH,
  WM_CLOSE,
  delivered,
  deviceRecord,
  ended,
  interfaceRecord,
  monitors,
  plugSysfs,
  portRecord,
  printerPath,
  probe,
  recorder,
  runningMonitor,
  sendEvent,
  uevent,
  unplugSysfs,
  volumeRecord,
  waitFor,
} = require('./helpers/monitor');
const { scenario, worker } = require('./helpers/monitor-runs');

const windowsOnly = { ...options, skip: !isWindows && 'window messages exist on Windows only' };
const linuxOnly = { ...options, skip: isWindows && 'udev and sysfs exist on Linux only' };

// Starts a monitor whose callback records each call, runs `body` with it,
// and stops it again.
async function withMonitor(body) {
  const calls = recorder();
  assert.equal(sentrel.start(calls.callback), true);
  const monitor = await runningMonitor();
  try {
    await body(monitor, calls);
  } finally {
    assert.equal(sentrel.stop(), true);
    await ended(monitor);
  }
}

// Sends `events` to `monitor` and returns the events of the calls they made
// (each a plain object, with one argument and `this` undefined).
async function eventsOf(monitor, calls, events, count) {
  const before = calls.calls.length;
  for (const event of events) sendEvent(monitor, event);
  await delivered(monitor);
  await calls.until(before + count);
  await new Promise((resolve) => setImmediate(resolve));
  const made = calls.calls.slice(before);
  for (const call of made) {
    assert.equal(call.argc, 1);
    assert.equal(call.receiver, undefined);
  }
  return made.map((call) => call.event);
}

// Windows: device records as the system sends them, and records that lie
// about their size. Every case is an arrival unless it says otherwise.
const HID_GUID = '4d1e55b2-f16f-11cf-88cb-001111000030';
const PATH = printerPath();
const RECORD_CASES = [
  {
    name: 'a USB printer with a serial number',
    record: interfaceRecord(PATH),
    event: { kind: 'printer', id: PATH.toLowerCase(), vendorId: 0x04b8, productId: 0x0202, serialNumber: 'X1234' },
  },
  {
    name: 'a USB printer without one (an instance that Windows made up), its path in lower case',
    record: interfaceRecord(printerPath({ vid: '03f0', pid: '1d17', instance: '6&2c4f5d0&0&1' }).toLowerCase()),
    event: {
      kind: 'printer',
      id: printerPath({ vid: '03f0', pid: '1d17', instance: '6&2c4f5d0&0&1' }).toLowerCase(),
      vendorId: 0x03f0,
      productId: 0x1d17,
    },
  },
  {
    name: 'the printer interface of a composite device, removed',
    wParam: DBT_DEVICEREMOVECOMPLETE,
    record: interfaceRecord(printerPath({ pid: '0202&MI_01', instance: '7&1a2b3c&0&0001' })),
    event: {
      action: 'remove',
      kind: 'printer',
      id: printerPath({ pid: '0202&MI_01', instance: '7&1a2b3c&0&0001' }).toLowerCase(),
      vendorId: 0x04b8,
      productId: 0x0202,
    },
  },
  {
    name: 'a printer interface whose path names no USB device',
    record: interfaceRecord('\\\\?\\ROOT#PRINTER#0000#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}'),
    event: { kind: 'printer', id: '\\\\?\\root#printer#0000#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}', serialNumber: '0000' },
  },
  { name: 'a port', record: portRecord('COM3'), event: { kind: 'port', name: 'COM3' } },
  {
    name: 'a port removed',
    wParam: DBT_DEVICEREMOVECOMPLETE,
    record: portRecord('LPT1'),
    event: { action: 'remove', kind: 'port', name: 'LPT1' },
  },
  { name: 'a volume', record: volumeRecord(1 << 4), event: { kind: 'volume', name: 'E:' } },
  { name: 'a volume of two drive letters (the first)', record: volumeRecord((1 << 5) | (1 << 6)), event: { kind: 'volume', name: 'F:' } },
  { name: 'a volume without a drive letter', record: volumeRecord(0), event: { kind: 'volume' } },
  { name: "an OEM device's record", record: deviceRecord(DBT_DEVTYP_OEM, Buffer.alloc(8)), event: { kind: 'other' } },
  { name: 'an interface of another class', record: interfaceRecord('\\\\?\\HID#VID_046D&PID_C52B#1#{' + HID_GUID + '}', { guid: HID_GUID }), event: { kind: 'other' } },
  { name: 'no record (lParam 0)', record: null, event: { kind: 'other' } },
  // Records that lie about their size: each is handed over exactly as long
  // as it says, so a read past that size crashes.
  { name: 'a record of size 0', record: interfaceRecord(PATH, { size: 0 }), event: { kind: 'other' } },
  { name: 'a record shorter than its header (8 bytes)', record: interfaceRecord(PATH, { size: 8 }), event: { kind: 'other' } },
  { name: 'a printer record cut inside its class (20 bytes)', record: interfaceRecord(PATH, { size: 20 }), event: { kind: 'other' } },
  { name: 'a printer record that ends before its path (28 bytes)', record: interfaceRecord(PATH, { size: 28 }), event: { kind: 'printer' } },
  {
    name: 'a printer record whose path has no NUL within its size',
    record: interfaceRecord(PATH, { size: 28 + PATH.length }),
    event: { kind: 'printer' },
  },
  { name: 'a port record whose name has no NUL within its size', record: portRecord('COM3', { size: 16 }), event: { kind: 'port' } },
  { name: 'a port record without a name (12 bytes)', record: portRecord('COM3', { size: 12 }), event: { kind: 'port' } },
  { name: 'a volume record cut inside its mask (14 bytes)', record: volumeRecord(1 << 4, { size: 14 }), event: { kind: 'volume' } },
];

test('Windows: each arrival or removal tells its kind and what its record holds, read within its stated size', windowsOnly, async (t) => {
  await withMonitor(async (monitor, calls) => {
    for (const { name, wParam = DBT_DEVICEARRIVAL, record, event } of RECORD_CASES) {
      await t.test(name, async () => {
        const [made] = await eventsOf(monitor, calls, [{ wParam, record }], 1);
        assert.deepEqual(made, { action: 'add', ...event });
      });
    }
  });
});

// Linux: printers in the suite's own sysfs, and udev's messages for them.
// Each device has a port of its own, so that no test's printer is known to
// another.
const BASE = '/devices/pci0000:00/0000:00:14.0/usb1';
const addOf = (devpath, product = '4b8/202/100', iface = '7/1/2') => ({
  properties: uevent({ action: 'add', devpath, product, interface: iface }),
});
const removeOf = (devpath, product = '4b8/202/100') => ({ properties: uevent({ action: 'remove', devpath, product }) });
const EPSON = { manufacturer: 'EPSON', product: 'Stylus Ü 2', serial: 'X1234' };
const fromSysfs = ({ manufacturer, product, serial }) => ({
  ...(manufacturer === undefined ? {} : { manufacturer }),
  ...(product === undefined ? {} : { product }),
  ...(serial === undefined ? {} : { serialNumber: serial }),
});

test('Linux: an arrival carries the names sysfs gives, and its removal what the arrival knew', linuxOnly, async (t) => {
  const cases = [
    { name: 'a printer with manufacturer, product and serial', port: '2-1', names: EPSON },
    { name: 'a printer without them', port: '2-2', names: {} },
    { name: 'a printer with a product name only', port: '2-3', names: { product: 'LaserJet' } },
  ];
  await withMonitor(async (monitor, calls) => {
    for (const { name, port, names } of cases) {
      await t.test(name, async () => {
        const [devpath] = plugSysfs({ port, names });
        const printer = { kind: 'printer', id: devpath, vendorId: 0x04b8, productId: 0x0202, ...fromSysfs(names) };
        try {
          assert.deepEqual(await eventsOf(monitor, calls, [addOf(devpath)], 1), [{ action: 'add', ...printer }]);
        } finally {
          unplugSysfs();
        }
        // The sysfs node is gone when the removal comes.
        assert.deepEqual(await eventsOf(monitor, calls, [removeOf(devpath)], 1), [{ action: 'remove', ...printer }]);
        // Forgotten with its removal: another removal has the message only.
        assert.deepEqual(await eventsOf(monitor, calls, [removeOf(devpath)], 1), [
          { action: 'remove', kind: 'printer', id: devpath, vendorId: 0x04b8, productId: 0x0202 },
        ]);
      });
    }

    await t.test('two printers and a non-printer interface', async () => {
      const [first, storage] = plugSysfs({ port: '3-1', names: EPSON, interfaces: ['7/1/2', '8/6/80'] });
      const [second] = plugSysfs({ port: '3-2', vendorId: 0x03f0, productId: 0x1d17, names: { manufacturer: 'HP', serial: 'CN1' } });
      try {
        const events = await eventsOf(monitor, calls, [addOf(first), addOf(storage, '4b8/202/100', '8/6/80'), addOf(second, '3f0/1d17/100')], 2);
        assert.deepEqual(events, [
          { action: 'add', kind: 'printer', id: first, vendorId: 0x04b8, productId: 0x0202, ...fromSysfs(EPSON) },
          { action: 'add', kind: 'printer', id: second, vendorId: 0x03f0, productId: 0x1d17, manufacturer: 'HP', serialNumber: 'CN1' },
        ]);
      } finally {
        unplugSysfs();
      }
      const removals = await eventsOf(monitor, calls, [removeOf(second, '3f0/1d17/100'), removeOf(first)], 2);
      assert.deepEqual(removals.map(({ action, id, manufacturer }) => ({ action, id, manufacturer })), [
        { action: 'remove', id: second, manufacturer: 'HP' },
        { action: 'remove', id: first, manufacturer: 'EPSON' },
      ]);
    });

    await t.test('a removal of a printer never seen: what its message carries', async () => {
      const devpath = `${BASE}/4-1/4-1:1.0`;
      assert.deepEqual(await eventsOf(monitor, calls, [removeOf(devpath, '4b8/202/100')], 1), [
        { action: 'remove', kind: 'printer', id: devpath, vendorId: 0x04b8, productId: 0x0202 },
      ]);
    });

    await t.test('PRODUCT properties that give no ids', async () => {
      const products = [null, '', '4b8', '4b8/', '4b8/202', 'zz/202/100', '12345/202/100', '4b8/12345/100', '/202/100', '-1/202/100'];
      const devpath = `${BASE}/4-2/4-2:1.0`;
      const events = await eventsOf(monitor, calls, products.map((product) => removeOf(devpath, product)), products.length);
      assert.deepEqual(events, products.map(() => ({ action: 'remove', kind: 'printer', id: devpath })));
    });

    await t.test('ids in upper case and without leading zeros', async () => {
      const devpath = `${BASE}/4-3/4-3:1.0`;
      assert.deepEqual(await eventsOf(monitor, calls, [removeOf(devpath, '4B8/C/0')], 1), [
        { action: 'remove', kind: 'printer', id: devpath, vendorId: 0x04b8, productId: 0x000c },
      ]);
    });
  });
});

test('Linux: list() answers the printer interfaces attached now, with or without a monitor', linuxOnly, async (t) => {
  const cases = [
    { name: 'none', plug: [], expect: [] },
    {
      name: 'one',
      plug: [{ port: '5-1', names: EPSON }],
      expect: [{ kind: 'printer', id: `${BASE}/5-1/5-1:1.0`, vendorId: 0x04b8, productId: 0x0202, ...fromSysfs(EPSON) }],
    },
    {
      name: 'two, beside a non-printer interface and a device with no printer interface',
      plug: [
        { port: '5-1', names: EPSON, interfaces: ['8/6/80', '7/1/2'] },
        { port: '5-2', vendorId: 0x03f0, productId: 0x1d17, names: {} },
        { port: '5-3', vendorId: 0x046d, productId: 0xc52b, names: { product: 'Receiver' }, interfaces: ['3/1/1'] },
      ],
      expect: [
        { kind: 'printer', id: `${BASE}/5-1/5-1:1.1`, vendorId: 0x04b8, productId: 0x0202, ...fromSysfs(EPSON) },
        { kind: 'printer', id: `${BASE}/5-2/5-2:1.0`, vendorId: 0x03f0, productId: 0x1d17 },
      ],
    },
  ];
  for (const { name, plug, expect } of cases) {
    await t.test(name, async () => {
      for (const device of plug) plugSysfs(device);
      try {
        const listed = sentrel.list();
        assert.ok(Array.isArray(listed));
        for (const printer of listed) assert.equal(Object.getPrototypeOf(printer), Object.prototype);
        assert.deepEqual(listed, expect);
        // The same while a monitor runs.
        await withMonitor(async () => assert.deepEqual(sentrel.list(), expect));
      } finally {
        unplugSysfs();
      }
    });
  }

  await t.test("a printer's removal carries what list() knew of it", async () => {
    const [devpath] = plugSysfs({ port: '5-4', names: EPSON });
    try {
      assert.equal(sentrel.list().length, 1);
    } finally {
      unplugSysfs();
    }
    await withMonitor(async (monitor, calls) => {
      assert.deepEqual(await eventsOf(monitor, calls, [removeOf(devpath)], 1), [
        { action: 'remove', kind: 'printer', id: devpath, vendorId: 0x04b8, productId: 0x0202, ...fromSysfs(EPSON) },
      ]);
    });
  });
});

test('list() throws when the system fails it, and on Linux without libudev', options, async (t) => {
  // Each case in a child process: the fixture's refusal is its own.
  const cases = [
    { name: 'libudev makes no context', fixture: 'sentrel-noudevcontext', message: 'Internal error.', skip: isWindows },
    { name: 'libudev cannot be loaded', fixture: 'sentrel-nolibudev', message: 'libudev.so.1 could not be loaded.', skip: isWindows },
  ];
  for (const { name, fixture, message, skip } of cases) {
    await t.test(name, { skip: skip && 'libudev exists on Linux only' }, async () => {
      const run = await scenario('list-refused', fixture);
      assert.equal(run.code, 0, run.stderr);
      assert.deepEqual(run.result, { plain: true, message, code: false });
    });
  }
});

test('Windows: list() under Wine, which knows no USB printer, answers an empty array', windowsOnly, () => {
  assert.deepEqual(sentrel.list(), []);
  assert.deepEqual(sentrel.list(), []);
});

test('Windows: a printer that SetupAPI knows is listed, and its arrival and removal carry its names', windowsOnly, async () => {
  // Wine knows no USB printer of its own, but its SetupAPI lets a program
  // register a device with a printer interface (see window-probe's
  // registerPrinter). The names come from the device's registry
  // properties; the id is SetupAPI's path, in lower case. Its serial number
  // is not the suites' default printer's: the registration is the Wine
  // prefix's, and an arrival of that printer in a suite that runs meanwhile
  // would take its names.
  const broadcastPath = printerPath({ instance: 'R5678' });
  const printer = {
    kind: 'printer',
    id: broadcastPath.toLowerCase(),
    vendorId: 0x04b8,
    productId: 0x0202,
    manufacturer: 'EPSON',
    product: 'Stylus Printer',
    serialNumber: 'R5678',
  };
  assert.equal(probe.registerPrinter(), '');
  let unregistered = false;
  try {
    await withMonitor(async (monitor, calls) => {
      // The arrival reads the names itself: nothing listed it before.
      const arrival = { wParam: DBT_DEVICEARRIVAL, record: interfaceRecord(broadcastPath) };
      assert.deepEqual(await eventsOf(monitor, calls, [arrival], 1), [{ action: 'add', ...printer }]);
      assert.deepEqual(sentrel.list(), [printer]);
      probe.unregisterPrinter();
      unregistered = true;
      assert.deepEqual(sentrel.list(), []);
      // The system has forgotten the names; the removal has them from the
      // arrival.
      const removal = { wParam: DBT_DEVICEREMOVECOMPLETE, record: interfaceRecord(broadcastPath) };
      assert.deepEqual(await eventsOf(monitor, calls, [removal], 1), [{ action: 'remove', ...printer }]);
    });
  } finally {
    if (!unregistered) probe.unregisterPrinter();
  }
});

test('stop() and at once start(cb) answer true and monitor, 1000 times; no call of an old run comes after', { timeout: 300000 }, async () => {
  // Each run gets an event of its own before it is stopped, queued or not
  // yet read when stop comes; after stop answered true it must never call.
  // Then the next run must report the event sent to it.
  const idOf = (run) => (isWindows ? printerPath({ instance: `RUN${run}` }).toLowerCase() : `${BASE}/9-1/9-1:1.${run}`);
  const eventOf = (run) =>
    isWindows
      ? { wParam: DBT_DEVICEARRIVAL, record: interfaceRecord(printerPath({ instance: `RUN${run}` })) }
      : { properties: uevent({ action: 'add', devpath: idOf(run) }) };
  let run = 0;
  const strays = [];
  let reported = () => {};
  const callback = (event) => {
    if (event.id === idOf(run)) reported();
    else strays.push({ run, id: event.id });
  };
  const answers = [];
  assert.equal(sentrel.start(callback), true);
  for (run = 0; run < 1000; ) {
    // The window that start answered for (Windows); on Linux the message
    // reaches every listener of the namespace.
    const [monitor] = isWindows ? monitors() : [null];
    sendEvent(monitor, eventOf(run));
    const stopped = sentrel.stop();
    run++;
    const started = sentrel.start(callback);
    if (!stopped || !started) answers.push({ run, stopped, started });
    const call = new Promise((resolve) => (reported = resolve));
    const [next] = isWindows ? monitors() : [null];
    sendEvent(next, eventOf(run));
    await call;
  }
  assert.equal(sentrel.stop(), true);
  await waitFor('the last monitor to end', () => monitors().length === 0);
  assert.deepEqual(answers, []);
  assert.deepEqual(strays, []);
});

test('Windows: no call after a stop that answered true, whichever run queued it', windowsOnly, async (t) => {
  // A run whose window is closed from outside keeps the calls it had queued
  // while the page was busy; a later run, started and stopped before the
  // page's event loop turns, must not let them through after its stop.
  const COUNT = 20;
  const cases = [
    { name: 'a later run started and stopped', restart: true, stop: true, calls: 0 },
    { name: 'a later run started, not stopped', restart: true, stop: false, calls: COUNT },
  ];
  for (const { name, restart, stop, calls } of cases) {
    await t.test(name, async () => {
      const gate = new Int32Array(new SharedArrayBuffer(4));
      const run = worker('restart-after-close-worker', { gate: gate.buffer, restart, stop });
      try {
        assert.equal(await run.message(1), true);
        const monitor = await runningMonitor();
        for (let i = 0; i < COUNT; i++) sendEvent(monitor, { wParam: DBT_DEVICEARRIVAL, record: interfaceRecord(PATH) });
        assert.equal(probe.send(monitor.window, WM_CLOSE, 0), 1);
        await ended(monitor);
        Atomics.store(gate, 0, 1);
        Atomics.notify(gate, 0);
        assert.equal(await run.exited(), 0);
        const expected = [true, { started: true, stopped: stop ? true : null }, ...Array(calls).fill('call')];
        if (!stop) expected.push({ stoppedLater: true });
        assert.deepEqual(run.messages, expected);
      } finally {
        await run.terminate();
      }
    });
  }
});

test('a callback that takes no argument works as before', options, async () => {
  let count = 0;
  assert.equal(
    sentrel.start(() => count++),
    true,
  );
  const monitor = await runningMonitor();
  sendEvent(monitor, isWindows ? { wParam: DBT_DEVICEARRIVAL, record: interfaceRecord(PATH) } : addOf(PRINTER_DEVPATH));
  await waitFor('a call', () => count >= 1);
  assert.equal(sentrel.stop(), true);
  await ended(monitor);
});

test("no page code runs while an event or list()'s answer is made: every field is the object's own, whatever the prototypes hold", options, async () => {
  // Accessors on Object.prototype for every field and on Array.prototype for
  // the first indexes note each object they are set on (and then give it
  // the property, so that other code in this process goes on working).
  const FIELDS = ['action', 'kind', 'id', 'vendorId', 'productId', 'manufacturer', 'product', 'serialNumber', 'name'];
  const trapped = new Set();
  const trap = (target, key) =>
    Object.defineProperty(target, key, {
      configurable: true,
      get: () => undefined,
      set(value) {
        trapped.add(this);
        Object.defineProperty(this, key, { value, writable: true, enumerable: true, configurable: true });
      },
    });
  const traps = () => {
    for (const key of FIELDS) trap(Object.prototype, key);
    for (const key of ['0', '1']) trap(Array.prototype, key);
  };
  const untrap = () => {
    for (const key of FIELDS) delete Object.prototype[key];
    for (const key of ['0', '1']) delete Array.prototype[key];
  };
  const ownFields = (object) =>
    Object.fromEntries(Object.entries(Object.getOwnPropertyDescriptors(object)).map(([key, { value, writable, enumerable, configurable }]) => [key, { value, writable, enumerable, configurable }]));
  const field = (value) => ({ value, writable: true, enumerable: true, configurable: true });
  const listedPrinter = isWindows
    ? { kind: 'printer', id: printerPath({ instance: 'R5678' }).toLowerCase(), vendorId: 0x04b8, productId: 0x0202, manufacturer: 'EPSON', product: 'Stylus Printer', serialNumber: 'R5678' }
    : { kind: 'printer', id: `${BASE}/5-1/5-1:1.0`, vendorId: 0x04b8, productId: 0x0202, ...fromSysfs(EPSON) };
  const events = [];
  assert.equal(
    sentrel.start((event) => events.push(event)),
    true,
  );
  const monitor = await runningMonitor();
  let listed;
  if (isWindows) assert.equal(probe.registerPrinter(), '');
  else plugSysfs({ port: '5-1', names: EPSON });
  traps();
  try {
    listed = sentrel.list();
    sendEvent(monitor, isWindows ? { wParam: DBT_DEVICEARRIVAL, record: interfaceRecord(PATH) } : addOf(PRINTER_DEVPATH));
    await delivered(monitor);
    await waitFor('a call', () => events.length >= 1);
  } finally {
    untrap();
    if (isWindows) probe.unregisterPrinter();
    else unplugSysfs();
  }
  assert.equal(sentrel.stop(), true);
  await ended(monitor);
  for (const object of [...events, listed, ...listed]) assert.equal(trapped.has(object), false);
  const arrived = isWindows
    ? { action: 'add', kind: 'printer', id: PATH.toLowerCase(), vendorId: 0x04b8, productId: 0x0202, serialNumber: 'X1234' }
    : { action: 'add', kind: 'printer', id: PRINTER_DEVPATH, vendorId: 0x04b8, productId: 0x0202 };
  assert.deepEqual(events.map(ownFields), [Object.fromEntries(Object.entries(arrived).map(([key, value]) => [key, field(value)]))]);
  assert.equal(listed.length, 1);
  assert.deepEqual(ownFields(listed[0]), Object.fromEntries(Object.entries(listedPrinter).map(([key, value]) => [key, field(value)])));
});
