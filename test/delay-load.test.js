'use strict';
// How the Windows add-ons bind Node-API, which they import from "node.exe"
// by delayed loading. dlltool's x86_64 thunk in front of the delay-load
// helper keeps the integer argument registers but not the floating-point
// ones, so a call that binds its import on the way can lose a double
// argument; the 64-bit add-ons therefore bind every import while they load.
// Wine's loader happens to leave those registers alone, which would hide the
// fault here, so the probes are built with a delay-load hook that clears
// them whenever the helper calls it, as Windows' loader code may.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { buildDir, isWindows } = require('./helpers/addon');

const skip = isWindows ? false : 'Linux add-ons resolve Node-API when they load: nothing is delay-loaded';
const probe = (name) => require(path.join(buildDir, 'fixtures', `${name}.node`));
const probeValue = 2.5;

test('a double reaches Node-API intact on the first call when imports are bound at load', { skip }, () => {
  assert.equal(probe('float-probe').value, probeValue);
});

test('binding on the first call loses the double on x64, which the probe detects', { skip }, () => {
  // On 32-bit x86 arguments travel on the stack and the thunk is harmless;
  // on x64 this build shows what the shipped add-ons would do without
  // binding at load: the argument register arrives cleared.
  const expected = process.arch === 'x64' ? 0 : probeValue;
  assert.equal(probe('float-probe-lazy').value, expected);
});
