'use strict';
// Run by scripts/test-package.sh in the Debian 11 tree (a chroot), with a
// Linux Node.js of its own: the installed package's Linux binaries load and
// work on the oldest glibc they are built for. EXPECT_GLIBC names it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

test('this process runs on the old system\'s glibc', () => {
  assert.equal(process.report.getReport().header.glibcVersionRuntime, process.env.EXPECT_GLIBC);
});

test('both add-ons load and work there', () => {
  const { vimbrel, sentrel } = require('vimbrel-sentrel');
  const lua = vimbrel.new(path.resolve(process.env.TEST_ENGINE));
  assert.deepEqual(lua.dostring('return { answer = 6 * 7 }'), { answer: 42 });
  lua.free();
  // Starting a monitor loads the system's libudev and opens its socket.
  assert.equal(sentrel.start(() => {}), true);
  assert.equal(sentrel.stop(), true);
});
