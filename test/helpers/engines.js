'use strict';
// The two test engines: Lua 5.1.5 ('engine') and LuaJIT 2.1
// ('engine-luajit'), each with the same five entry points (see
// test/fixtures/engine). Suites that hold for any Lua 5.1 engine run with
// both.
const fs = require('node:fs');
const path = require('node:path');
const { describe } = require('node:test');
const { buildDir, enginePath } = require('./addon');

const ENGINES = [
  { name: 'Lua 5.1', file: 'engine' },
  { name: 'LuaJIT', file: 'engine-luajit' },
];

// Each engine with its path, and why it is skipped when it is not built
// for this target (false when it is).
function testEngines() {
  return ENGINES.map((e) => {
    const file = enginePath(e.file);
    const skip = fs.existsSync(file)
      ? false
      : `${e.file} is not built for this target (no ${path.basename(file)} in ${buildDir})`;
    return { ...e, path: file, skip };
  });
}

// Runs `suite(engine)` once per test engine, as a describe block named
// "<title> with <engine name>", skipped with the reason when that engine is
// not built for this target.
function describeEachEngine(title, suite) {
  for (const engine of testEngines()) {
    describe(`${title} with ${engine.name}`, { skip: engine.skip }, () => suite(engine));
  }
}

module.exports = { describeEachEngine, testEngines };
