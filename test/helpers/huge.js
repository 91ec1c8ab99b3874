'use strict';
// Tests of texts longer than JavaScript strings can hold need a few GB of
// memory and some seconds. They run wherever that is to be had, and say why
// they skip elsewhere: in a 32-bit process, with too little free memory, or
// when VIMBREL_SKIP_HUGE_TEXT is set.
const os = require('node:os');

// False when such a test can run here, else the reason it skips.
function hugeTextSkip(needs = 'a text longer than JavaScript strings needs a few GB') {
  if (process.env.VIMBREL_SKIP_HUGE_TEXT) return `VIMBREL_SKIP_HUGE_TEXT is set: ${needs}`;
  if (process.arch === 'ia32') {
    return 'a 32-bit process has no room for a Lua text longer than JavaScript strings ' +
      '(2^28 - 16 characters there) beside Node: Lua runs out of memory making it';
  }
  const free = os.freemem();
  if (free < 4 * 1024 ** 3) return `only ${Math.round(free / 1024 ** 2)} MB free: ${needs}`;
  return false;
}

module.exports = { hugeTextSkip };
