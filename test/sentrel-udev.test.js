'use strict';
// sentrel, the USB printer monitor: (Linux) the monitor's udev socket: stop
// and a teardown during a flood of messages, and messages whose header lies.
// How events reach the monitor, and what every suite of it sets up:
// helpers/monitor-suite.js.
const { openMonitorSuite, options } = require('./helpers/monitor-suite');

const sentrel = openMonitorSuite(__filename);

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { isWindows } = require('./helpers/addon');
const {
  ended,
  runningMonitor,
  udevSockets,
  waitFor,
} = require('./helpers/monitor');
const { child, scenario, worker } = require('./helpers/monitor-runs');

const linuxOnlyOptions = { ...options, skip: isWindows && 'udev exists on Linux only' };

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
        const run = worker('monitor-worker');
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
      const flood = child('udev-flood', { pid: process.pid, socket: monitor.socket });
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
      const ended = await scenario('bad-header', header);
      assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.stderr);
      assert.deepEqual(ended.result, { calls: 1, stopped: true });
    });
  }
});
