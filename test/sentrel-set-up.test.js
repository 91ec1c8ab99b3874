'use strict';
// sentrel, the USB printer monitor: a start whose set-up fails, takes too
// long, or waits while the wall clock is set: start throws, leaves Idle, and a
// later start works.
// How events reach the monitor, and what every suite of it sets up:
// helpers/monitor-suite.js.
const { openMonitorSuite, options } = require('./helpers/monitor-suite');

const sentrel = openMonitorSuite(__filename);

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { isWindows } = require('./helpers/addon');
const { scenario } = require('./helpers/monitor-runs');

const linuxOnlyOptions = { ...options, skip: isWindows && 'udev exists on Linux only' };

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
        'set-up-refused',
        { fixture, spare, loaded },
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
  const { code, signal, stderr, result } = await scenario('slow-set-up');
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  assert.deepEqual(result, { results: ['Internal error.', false, false, true], calls: ['later'] });
});

test('a wall clock set forward while start waits does not cut the wait for the set-up short', linuxOnlyOptions, async () => {
  // sentrel-clockstep reads the wall clock an hour behind the one the kernel
  // measures against, as when the clock is set forward just after start
  // read it. Each start still waits for its set-up and answers true.
  const { code, signal, stderr, result } = await scenario('clock-step');
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  assert.deepEqual(result, Array(5).fill({ started: true, calls: 1, stopped: true }));
});
