'use strict';
// sentrel, the USB printer monitor: which device changes call the callback,
// that no call comes after a stop that answered true, and what becomes of an
// exception the callback throws.
// How events reach the monitor, and what every suite of it sets up:
// helpers/monitor-suite.js.
const { openMonitorSuite, options } = require('./helpers/monitor-suite');

const sentrel = openMonitorSuite(__filename);

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { isWindows } = require('./helpers/addon');
const {
  ARRIVED,
  DBT_DEVICEARRIVAL,
  DBT_DEVICEQUERYREMOVE,
  DBT_DEVICEREMOVECOMPLETE,
  DBT_DEVNODES_CHANGED,
  PRINTER_ARRIVAL,
  REMOVED,
  WM_CLOSE,
  delivered,
  ended,
  probe,
  runningMonitor,
  sendEvent,
  uevent,
} = require('./helpers/monitor');
const { scenario, worker } = require('./helpers/monitor-runs');


// Windows: device-change messages by their wParam. Every one is answered
// TRUE, whatever its wParam (sendEvent checks that).
const windowMessage = (wParam) => ({ wParam, record: wParam & 0x8000 ? PRINTER_ARRIVAL.record : null });
const WINDOWS_CASES = [
  { name: 'an arrival', events: [DBT_DEVICEARRIVAL], calls: [ARRIVED] },
  { name: 'a removal', events: [DBT_DEVICEREMOVECOMPLETE], calls: [REMOVED] },
  { name: 'a device-tree change', events: [DBT_DEVNODES_CHANGED], calls: [] },
  { name: 'a query to remove', events: [DBT_DEVICEQUERYREMOVE], calls: [] },
  {
    name: 'arrivals and removals among other changes',
    events: [DBT_DEVICEARRIVAL, DBT_DEVNODES_CHANGED, DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEQUERYREMOVE, DBT_DEVICEARRIVAL],
    calls: [ARRIVED, REMOVED, ARRIVED],
  },
].map((c) => ({ ...c, events: c.events.map(windowMessage) }));

// Linux: udev's messages; by default a USB printer interface being added.
const udevMessage = (overrides) => ({ properties: uevent(overrides) });
const UDEV_CASES = [
  { name: 'a printer interface added', events: [{ action: 'add' }], calls: [ARRIVED] },
  { name: 'a printer interface removed', events: [{ action: 'remove' }], calls: [REMOVED] },
  {
    name: 'printer interfaces of each protocol (unidirectional, bidirectional, IEEE 1284.4)',
    events: ['7/1/1', '7/1/2', '7/1/3'].map((iface) => ({ interface: iface })),
    calls: [ARRIVED, ARRIVED, ARRIVED],
  },
  ...['change', 'bind', 'unbind', 'move', 'online', 'offline'].map((action) => ({
    name: `a printer interface, action ${action}`,
    events: [{ action, extra: action === 'move' ? ['DEVPATH_OLD=/devices/old'] : [] }],
    calls: [],
  })),
  ...['8/6/80', '3/1/1', '255/7/1', '77/1/2', '17/1/2'].map((iface) => ({
    name: `an interface of another class, INTERFACE ${iface}`,
    events: [{ interface: iface }, { action: 'remove', interface: iface }],
    calls: [],
  })),
  { name: 'an interface without INTERFACE', events: [{ interface: null }], calls: [] },
  {
    name: 'the printer itself, a usb_device that carries INTERFACE 7/1/2',
    events: [{ devtype: 'usb_device', devpath: '/devices/pci0000:00/0000:00:14.0/usb1/1-4' }],
    calls: [],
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
    calls: [],
  },
  {
    name: 'another subsystem with the same device type and interface (block)',
    events: [{ subsystem: 'block' }, { subsystem: 'block', action: 'remove' }],
    calls: [],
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
    calls: [ARRIVED, REMOVED],
  },
].map((c) => ({ ...c, events: c.events.map(udevMessage) }));

test('arrivals and removals each call the callback once, other device changes never', options, async () => {
  for (const { name, events, calls } of isWindows ? WINDOWS_CASES : UDEV_CASES) {
    // In a worker the count is exact: the worker ends only after every call
    // that was queued for it has run.
    const run = worker('monitor-worker');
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
        [...calls.map((event) => ({ argc: 1, receiverIsUndefined: true, event })), { stopped: true }],
        name,
      );
    } finally {
      await run.terminate();
    }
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
      const run = worker('gated-stop-worker', { gate: gate.buffer, stop });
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
  const plain = await scenario('throw-in-set-immediate');
  assert.notEqual(plain.code, 0);
  const cases = [
    {
      name: "with an 'uncaughtException' handler",
      handler: true,
      expect: (ended) => {
        assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.stderr);
        assert.deepEqual(ended.result, { errors: ['thrown by call 1', 'thrown by call 2'], stopped: true });
      },
    },
    {
      name: 'without a handler',
      handler: false,
      expect: (ended) => {
        assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: plain.code, signal: null }, ended.stderr);
        assert.match(ended.stderr, /thrown by call 1/);
        assert.equal(ended.result, undefined);
      },
    },
  ];
  for (const { name, handler, expect } of cases) {
    await t.test(name, async () => {
      expect(await scenario('callback-throws', { handler }));
    });
  }
});
