'use strict';
// The USB printer monitor on the Linux build, run by `npm start`. No printer
// is plugged in here, so the demonstration runs in a private network
// namespace of its own, where it sends the monitor the messages udev sends
// its listeners when one is (a printer interface arriving, a keyboard
// arriving, the printer going): nothing outside the namespace sees them.
// Where no such namespace can be made, it says why and shows nothing.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

process.env.ADDON_DIR = process.env.ADDON_DIR || path.join(__dirname, '..', 'build', 'linux-x64');
const monitor = require('../test/helpers/monitor');

if (process.env.SENTREL_OWN_NETNS !== '1') {
  const probe = spawnSync('unshare', process.getuid() === 0 ? ['--net', '--mount', 'true'] : ['--net', '--mount', '--map-root-user', 'true'], {
    encoding: 'utf8',
  });
  if (probe.error || probe.status !== 0) {
    const why = probe.error ? probe.error.message : probe.stderr.trim() || `unshare exited with ${probe.status}`;
    console.log(`not shown: the demonstration needs a private network namespace, which cannot be made here (${why})`);
    process.exit(0);
  }
  process.exit(monitor.runInOwnNetworkNamespace(__filename));
}

const sentrel = require(path.join(process.env.ADDON_DIR, 'sentrel.node'));

async function main() {
  let calls = 0;
  console.log('sentrel exports:', Object.keys(sentrel));
  console.log('list() ->', JSON.stringify(sentrel.list()));
  console.log('start(callback) ->', sentrel.start((event) => console.log(`  callback called (${++calls}):`, JSON.stringify(event))));
  console.log('start(callback) again ->', sentrel.start(() => {}));
  const running = await monitor.runningMonitor();
  const events = [
    ['a USB printer interface arrives (INTERFACE=7/1/2, ACTION=add)', monitor.uevent({ action: 'add' })],
    ['a USB keyboard interface arrives (INTERFACE=3/1/1), no printer', monitor.uevent({ action: 'add', interface: '3/1/1' })],
    ['the USB printer interface goes (ACTION=remove)', monitor.uevent({ action: 'remove' })],
  ];
  for (const [what, properties] of events) {
    console.log(`${what}: sent`);
    monitor.sendEvent(running, { properties });
    await monitor.delivered(running);
    await new Promise((resolve) => setImmediate(resolve));
  }
  await monitor.waitFor('two callback calls', () => calls >= 2);
  console.log('stop() ->', sentrel.stop());
  console.log('stop() again ->', sentrel.stop());
  console.log(`${calls} callback calls; the process now ends by itself`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
