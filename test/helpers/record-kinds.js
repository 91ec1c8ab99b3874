'use strict';
// The walk record's kinds as vimbrel/src/convert/record.h's enums number
// them (read from its enum lines), so that tests write records by the same
// names as the walk and the builders.
const fs = require('node:fs');
const path = require('node:path');

const header = path.join(__dirname, '..', '..', 'vimbrel', 'src', 'convert', 'record.h');

function recordKinds() {
  const kinds = {};
  for (const line of fs.readFileSync(header, 'utf8').split('\n')) {
    if (!/^enum \w+ \{/.test(line)) continue;
    for (const [, name, number] of line.matchAll(/\b(k[A-Z]\w*) = (\d+)/g)) kinds[name] = Number(number);
  }
  return kinds;
}

module.exports = { recordKinds };
