'use strict';
// How the Windows add-ons bind Node-API, which they import from "node.exe"
// by delayed loading: each import binds at its first call, through the
// linker's thunk in front of the delay-load helper. On x64 that thunk must
// keep the floating-point argument registers as well as the integer ones, or
// a call that binds its import on the way can lose a double argument.
// Wine's loader happens to leave those registers alone, which would hide the
// fault here, so the probe is built with a delay-load hook that clears them
// whenever the helper calls it, as Windows' loader code may, and counts its
// calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { buildDir, isWindows } = require('./helpers/addon');

const skip = isWindows ? false : 'Linux add-ons resolve Node-API when they load: nothing is delay-loaded';
const probe = (name) => require(path.join(buildDir, 'fixtures', `${name}.node`));
const probeValue = 2.5;

test('a double reaches Node-API intact on the call that binds its import', { skip }, () => {
  const { value, hookCalls } = probe('float-probe');
  // The call went through the helper, whose hook cleared the registers...
  assert.ok(hookCalls > 0, `the first napi_create_double bound no import (hook called ${hookCalls} times)`);
  // ...and the thunk gave the argument back to the call all the same.
  assert.equal(value, probeValue);
});
