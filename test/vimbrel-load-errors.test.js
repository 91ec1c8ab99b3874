'use strict';
// Why an engine library did not load: the Error keeps its one message, "No
// such file or directory", and no code, and carries the reason as its cause:
// the system loader's own text (dlerror() on Linux, the system's message for
// the error code on Windows) or the name of the missing export.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  buildDir,
  enginePath,
  isWindows,
  libSuffix,
  loadAddon,
  loadedAmong,
  requiredExports,
  tempDir,
} = require('./helpers/addon');

const vimbrel = loadAddon('vimbrel');

// The Error that new(path) throws, checked for the shape every load failure
// has: a plain Error, the one message, no code, a cause that is an own,
// non-enumerable string property (as `new Error(message, { cause })` makes).
function loadError(file) {
  let error;
  assert.throws(() => vimbrel.new(file), (err) => (error = err) !== undefined);
  assert.equal(Object.getPrototypeOf(error), Error.prototype, file);
  assert.equal(error.message, 'No such file or directory', file);
  assert.equal('code' in error, false, file);
  const cause = Object.getOwnPropertyDescriptor(error, 'cause');
  assert.ok(cause, `${file}: the error has a cause`);
  assert.equal(typeof cause.value, 'string', file);
  assert.deepEqual([cause.enumerable, cause.writable, cause.configurable], [false, true, true], file);
  assert.notEqual(cause.value, '', file);
  return error.cause;
}

// An engine library built for the other architecture of this system, when
// that build is there: the 32-bit DLL for a 64-bit process and the other way
// round, a Windows DLL for Linux.
function otherArchitectureEngine() {
  const other = isWindows ? (process.arch === 'x64' ? 'win32-ia32' : 'win32-x64') : 'win32-x64';
  const file = path.join(buildDir, '..', other, 'fixtures', 'engine.dll');
  return fs.existsSync(file) ? file : null;
}

test('a library that does not load says why in its cause', () => {
  const dir = tempDir();
  const text = path.join(dir, 'not-a-library' + libSuffix);
  fs.writeFileSync(text, 'plain text');
  const cases = [
    // [what, path, Windows error code]
    ['a missing file', path.join(dir, 'missing' + libSuffix), 126],
    ['a file that is no library', text, 193],
    ['a directory', dir, null],
  ];
  const other = otherArchitectureEngine();
  if (other) cases.push(['a library of the other architecture', other, 193]);
  const causes = new Set();
  for (const [what, file, code] of cases) {
    const cause = loadError(file);
    if (isWindows) {
      // The system's message, then the code it is the message of.
      assert.match(cause, /\S.* \(error \d+\)$/, what);
      if (code !== null) assert.match(cause, new RegExp(`\\(error ${code}\\)$`), what);
    } else {
      // dlerror() names the file it could not load.
      assert.ok(cause.includes(file), `${what}: ${cause}`);
    }
    causes.add(cause);
  }
  // On Linux each failure tells its own story. (Windows gives one code, and
  // so one message, for every file that is no loadable image.)
  if (!isWindows) assert.equal(causes.size, cases.length, [...causes].join(' | '));
  assert.equal(loadError(''), 'empty path');
});

test('an engine lacking a required export is refused, names it as the cause, and is unloaded again', () => {
  assert.equal(requiredExports.length, 26);
  const libs = requiredExports.map((symbol) => enginePath(`engine-without-${symbol}`));
  for (const [i, symbol] of requiredExports.entries()) {
    assert.ok(fs.existsSync(libs[i]), libs[i]);
    assert.equal(loadError(libs[i]), symbol);
  }
  // One look at the process's libraries (slow to take under Wine).
  assert.deepEqual(loadedAmong(libs), []);
});
