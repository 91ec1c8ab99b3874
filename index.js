'use strict';
// The package's entry point: `require('vimbrel-sentrel').vimbrel` and
// `.sentrel`, each the add-on built for the running platform and
// architecture, loaded the first time it is asked for.
//
// The binaries ship in prebuilds/<platform>-<arch>/<add-on>.node (platform
// and arch as Node.js names them: win32-ia32, win32-x64, linux-x64). Which
// add-on exists for which platform is read from those folders, never listed
// here, so a build added for a platform needs no change to this file. Nothing
// is ever compiled on the user's machine: an add-on with no binary for the
// running platform throws an Error that says so when it is asked for, and
// only then, so that the other add-on can still be used.
const fs = require('fs');
const path = require('path');

const packageName = 'vimbrel-sentrel';
const addonNames = ['vimbrel', 'sentrel'];
const platformTag = `${process.platform}-${process.arch}`;

// Electron apps pack their files into app.asar, from which the system loader
// cannot load a library; packagers put the .node files beside it, in
// app.asar.unpacked, where they are looked for first.
function prebuildsFolder() {
  const folder = path.join(__dirname, 'prebuilds');
  const unpacked = folder.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
  return unpacked !== folder && fs.existsSync(unpacked) ? unpacked : folder;
}

function binaryPath(folder, tag, name) {
  return path.join(folder, tag, `${name}.node`);
}

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The platform tags for which `name` has a binary, sorted.
function platformsOf(folder, name) {
  let tags;
  try {
    tags = fs.readdirSync(folder);
  } catch {
    tags = [];
  }
  return tags.filter((tag) => isFile(binaryPath(folder, tag, name))).sort();
}

function missingBinary(folder, name) {
  const here = addonNames.filter((other) => isFile(binaryPath(folder, platformTag, other)));
  const elsewhere = platformsOf(folder, name);
  const error = new Error(
    `${packageName}: ${name} has no binary for ${platformTag}. ` +
      `${name} is built for: ${elsewhere.join(', ') || 'no platform'}; ` +
      `${platformTag} has: ${here.join(', ') || 'no add-on'}.`,
  );
  error.code = 'ERR_NO_PREBUILT_BINARY';
  return error;
}

function loadAddon(name) {
  const folder = prebuildsFolder();
  const file = binaryPath(folder, platformTag, name);
  if (!isFile(file)) throw missingBinary(folder, name);
  return require(file);
}

for (const name of addonNames) {
  let addon;
  Object.defineProperty(exports, name, {
    enumerable: true,
    get() {
      // A failed load throws again on the next access; a loaded add-on is
      // kept (the system would hand back the same module anyway).
      if (addon === undefined) addon = loadAddon(name);
      return addon;
    },
  });
}
