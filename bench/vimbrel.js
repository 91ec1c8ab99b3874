'use strict';
// Prints how fast the Lua host does its common work, on the Linux build:
//   npm run bench
// Figures only; nothing here passes or fails.
const path = require('node:path');

const build = path.join(__dirname, '..', 'build', process.env.BENCH_TARGET || 'linux-x64');
const vimbrel = require(path.join(build, 'vimbrel.node'));
const lua = vimbrel.new(path.join(build, 'fixtures', process.platform === 'win32' ? 'engine.dll' : 'engine.so'));

let sent = 0;
global.require = () => ({ ipcRenderer: { send: () => sent++ } });

function bench(name, source, iterations) {
  lua.dostring(source); // warm up
  const start = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) lua.dostring(source);
  const ns = Number(process.hrtime.bigint() - start);
  const perCall = ns / iterations;
  const unit = perCall > 1e6 ? `${(perCall / 1e6).toFixed(2)} ms` : `${(perCall / 1e3).toFixed(1)} µs`;
  console.log(`${name.padEnd(44)} ${unit.padStart(10)} per dostring`);
}

bench('return 1', 'return 1', 20000);
bench('return a 20-byte string', 'return "twenty bytes of text"', 20000);
bench('1000 _luastdout calls of 3 values', 'for i = 1, 1000 do _luastdout("x", i, true) end', 20);
bench('1000 _luajs calls', 'for i = 1, 1000 do _luajs("1 + 1") end', 20);
// Values made once, so that the figures are the conversion's own.
lua.dostring(`
  numbers, strings, deep = {}, {}, {}
  for i = 1, 10000 do numbers[i] = i; strings[i] = "s" .. i end
  for i = 1, 1000 do deep = {t = deep} end
  big = string.rep("x", 1048576)
`);
bench('return a table of 10000 numbers', 'return numbers', 100);
bench('return a table of 10000 strings', 'return strings', 100);
bench('return a 1 MiB string', 'return big', 500);
bench('return a table nested 1000 deep', 'return deep', 200);

const before = process.memoryUsage().rss;
for (let i = 0; i < 200; i++) lua.dostring('return strings');
global.gc?.();
console.log(`resident memory after 200 large conversions: ${((process.memoryUsage().rss - before) / 1048576).toFixed(1)} MiB more`);
console.log(`(${sent} IPC messages sent)`);
lua.free();
