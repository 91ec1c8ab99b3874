'use strict';
// The USB printer monitor, run by `npm start` under Wine with the 32-bit
// Windows build. No printer is plugged in here, so the demonstration sends
// the monitor's hidden window the device-change messages that Windows sends
// when one is: an arrival, an unrelated device change, and a removal.
const path = require('node:path');

const build = path.join(__dirname, '..', 'build', 'win32-ia32');
const sentrel = require(path.join(build, 'sentrel.node'));
const probe = require(path.join(build, 'fixtures', 'window-probe.node'));

const WM_DEVICECHANGE = 0x0219;
const events = [
  ['a USB printer arrives (DBT_DEVICEARRIVAL)', 0x8000],
  ['the device tree changes (DBT_DEVNODES_CHANGED)', 0x0007],
  ['the USB printer goes (DBT_DEVICEREMOVECOMPLETE)', 0x8004],
];

let calls = 0;
console.log('sentrel exports:', Object.keys(sentrel));
console.log('list() ->', JSON.stringify(sentrel.list()));
console.log('start(callback) ->', sentrel.start((event) => console.log(`  callback called (${++calls}):`, JSON.stringify(event))));
console.log('start(callback) again ->', sentrel.start(() => {}));

const waitForWindow = setInterval(() => {
  const [monitor] = probe.monitors(process.pid);
  if (!monitor) return;
  clearInterval(waitForWindow);
  for (const [what, wParam] of events) {
    console.log(`${what}: the window answers ${probe.send(monitor.window, WM_DEVICECHANGE, wParam)}`);
  }
  setTimeout(() => {
    console.log('stop() ->', sentrel.stop());
    console.log('stop() again ->', sentrel.stop());
    console.log(`${calls} callback calls; the process now ends by itself`);
  }, 200);
}, 10);
