'use strict';
// The walk record's kinds as vimbrel/src/convert/record.h's enums number
// them (read from its enum lines), so that tests write records by the same
// names as the walk and the builders.
const fs = require('node:fs');
const path = require('node:path');

const header = path.join(__dirname, '..', '..', 'vimbrel', 'src', 'convert', 'record.h');

function recordKinds() {
  const kinds = {};
  // Each enum's body, on one line or on several.
  for (const [, body] of fs.readFileSync(header, 'utf8').matchAll(/^enum \w+ \{([^}]*)\};/gm)) {
    for (const [, name, number] of body.matchAll(/\b(k[A-Z]\w*) = (\d+)/g)) kinds[name] = Number(number);
  }
  return kinds;
}

module.exports = { recordKinds };
