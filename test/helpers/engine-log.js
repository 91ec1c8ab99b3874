'use strict';
// Reads what the test engine recorded of the calls it received: it appends
// one line per call to the file named by VIMBREL_ENGINE_LOG (see
// test/fixtures/engine/engine.c), with each argument's bytes in hex.
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./addon');

function parseArg(hex) {
  return hex === '-' ? Buffer.alloc(0) : Buffer.from(hex, 'hex');
}

// Points the engine at a fresh log file; returns a reader for it.
function engineLog() {
  const file = path.join(tempDir(), 'engine.log');
  process.env.VIMBREL_ENGINE_LOG = file;
  const entries = () => {
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, 'latin1')
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const [seq, name, ...args] = line.split(' ');
        return { seq: Number(seq), name, args: args.map(parseArg) };
      });
  };
  return {
    entries,
    // Calls as [name, ...arguments as UTF-8 strings].
    calls: () => entries().map((e) => [e.name, ...e.args.map((a) => a.toString('utf8'))]),
    clear: () => fs.rmSync(file, { force: true }),
  };
}

module.exports = { engineLog };
