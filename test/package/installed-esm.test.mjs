// Run by scripts/test-package.sh beside installed.test.js: the installed
// package imported from an ES module, as `import { vimbrel, sentrel }` and
// as the default export, on the platform this Node.js runs on.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import addons, { vimbrel, sentrel } from 'vimbrel-sentrel';
import * as namespace from 'vimbrel-sentrel';

// The test runner names this file in the process's arguments.
const require = createRequire(path.resolve(process.argv[1]));

test('named imports are the add-ons; the default import is what require() gives', () => {
  assert.deepEqual(Object.keys(namespace).sort(), ['default', 'sentrel', 'vimbrel']);
  assert.equal(addons, require('vimbrel-sentrel'));
  assert.equal(vimbrel, addons.vimbrel);
  assert.equal(sentrel, addons.sentrel);
  const lua = vimbrel.new(path.resolve(process.env.TEST_ENGINE));
  assert.equal(lua.dostring('return 6 * 7'), 42);
  lua.free();
  assert.equal(typeof sentrel.start, 'function');
  assert.equal(sentrel.stop(), false);
});
