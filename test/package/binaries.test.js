'use strict';
// Run by scripts/test-package.sh on Linux over the installed package: what
// the shipped binaries need from the system they load on, read from the
// files themselves, against what the README says they need; and that they
// are stripped.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const installed = path.dirname(require.resolve('vimbrel-sentrel/package.json'));
const readme = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
const binaries = (tag) =>
  fs.readdirSync(path.join(installed, 'prebuilds', tag)).map((file) => path.join(installed, 'prebuilds', tag, file));

// glibc's own libraries, the only ones a Linux binary may need.
const glibcLibraries = new Set(['libc.so.6', 'libm.so.6', 'libdl.so.2', 'libpthread.so.0', 'librt.so.1', 'ld-linux-x86-64.so.2']);

function compareVersions(a, b) {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  }
  return 0;
}

// The libraries a Linux binary needs and the symbol versions it needs from
// each, from its dynamic section and version references.
function needsOf(file) {
  const dump = execFileSync('objdump', ['-p', file], { encoding: 'utf8' });
  const libraries = [...dump.matchAll(/^\s+NEEDED\s+(\S+)$/gm)].map((m) => m[1]);
  const versions = [...dump.matchAll(/^\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ (\S+)$/gm)].map((m) => m[1]);
  return { libraries, versions };
}

test('the Linux binaries need only glibc, of the version the README states', () => {
  const row = readme.split('\n').find((line) => line.startsWith('| `linux-x64` |'));
  assert.ok(row, 'the README has a linux-x64 row');
  const stated = /needs only glibc (\d+\.\d+) or later/.exec(row);
  assert.ok(stated, `the README states the glibc version: ${row}`);
  let newest = '0';
  for (const file of binaries('linux-x64')) {
    const { libraries, versions } = needsOf(file);
    assert.ok(libraries.length > 0, file);
    for (const library of libraries) assert.ok(glibcLibraries.has(library), `${path.basename(file)} needs ${library}`);
    for (const version of versions) {
      const glibc = /^GLIBC_(\d+(?:\.\d+)*)$/.exec(version);
      assert.ok(glibc, `${path.basename(file)} needs ${version}`);
      if (compareVersions(glibc[1], newest) > 0) newest = glibc[1];
    }
  }
  assert.equal(newest, stated[1], 'the newest glibc version the binaries need is the one the README states');
  // Electron's own Linux builds need glibc 2.31 (Debian 11): the add-ons
  // must load wherever Electron does.
  assert.ok(compareVersions(newest, '2.31') <= 0, `the binaries need glibc ${newest}, newer than Debian 11's 2.31`);
});

test('every shipped binary is stripped', () => {
  const cases = [
    ['linux-x64', 'objdump'],
    ['win32-ia32', 'x86_64-w64-mingw32-objdump'],
    ['win32-x64', 'x86_64-w64-mingw32-objdump'],
  ];
  for (const [tag, objdump] of cases) {
    for (const file of binaries(tag)) {
      const sections = execFileSync(objdump, ['-h', file], { encoding: 'utf8' });
      assert.doesNotMatch(sections, /\s\.debug_/, `${tag}/${path.basename(file)} has debugging sections`);
      // A symbol is a line of its own after the heading: "[  0](sec 7)..."
      // in a PE file, "0000000000001000 l F .text ..." in an ELF file.
      const symbols = execFileSync(objdump, ['-t', file], { encoding: 'utf8' }).split('SYMBOL TABLE:')[1] || '';
      assert.doesNotMatch(symbols, /^(\[\s*\d+\]|[0-9a-f]{8,} )/m, `${tag}/${path.basename(file)} has a symbol table`);
    }
  }
});
