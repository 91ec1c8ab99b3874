'use strict';
// What one output message costs, beside a floor that this bench makes
// itself, and how much of the JavaScript heap distinct messages leave
// behind. On the Linux build:
//   node --expose-gc bench/output.js        (also the second half of npm run bench)
// Figures only; nothing here passes or fails.
//
// The message: _luastdout('m' .. n), whose text never repeats. The floor:
// the same Lua loop calling a C function (bench/native/message_floor.c) that
// makes the same JavaScript strings, puts them in an array and calls a
// JavaScript function compiled once, with the same page code as vimbrel's.
// Cases are interleaved, several rounds, each case once per round, with gc
// between cases; the ratio is the median of the rounds' ratios.
//
// BENCH_TARGET picks another build folder; BENCH_ENGINE the engine
// ('engine' or 'engine-luajit').
const path = require('node:path');

if (typeof global.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(2);
}
const build = path.join(__dirname, '..', 'build', process.env.BENCH_TARGET || 'linux-x64');
const fixtures = path.join(build, 'fixtures');
const enginePath = path.join(fixtures, `${process.env.BENCH_ENGINE || 'engine'}${process.platform === 'win32' ? '.dll' : '.so'}`);
const floorPath = path.join(fixtures, 'message_floor.node');

const vimbrel = require(path.join(build, 'vimbrel.node'));
const floor = require(floorPath);
const lua = vimbrel.new(enginePath);

let sent = 0;
global.require = () => ({ ipcRenderer: { send: () => sent++ } });
floor.setup(enginePath, `(function(channel, texts) {  var ipc = require('electron').ipcRenderer;  if(ipc != null) {  ipc.send(channel, texts)  }})`);
lua.dostring(`
  _floor = package.loadlib(${JSON.stringify(floorPath)}, "luaopen_message_floor")()
  next_n = 0
  function run(send, count)
    local n = next_n
    for i = n + 1, n + count do send("m" .. i) end
    next_n = n + count
  end
`);

const MESSAGES = 100000;
const ROUNDS = 9;
const cases = {
  vimbrel: `run(_luastdout, ${MESSAGES})`,
  floor: `run(_floor, ${MESSAGES})`,
  'Lua loop alone': `run(function() end, ${MESSAGES})`,
};

function timeCase(source) {
  global.gc();
  const start = process.hrtime.bigint();
  lua.dostring(source);
  return Number(process.hrtime.bigint() - start) / MESSAGES / 1000; // µs per message
}

for (const source of Object.values(cases)) timeCase(source); // warm up
const times = Object.fromEntries(Object.keys(cases).map((k) => [k, []]));
const ratios = [];
for (let round = 0; round < ROUNDS; round++) {
  // Each round runs the cases in another order.
  const names = Object.keys(cases);
  for (let i = 0; i < round % names.length; i++) names.push(names.shift());
  const t = {};
  for (const name of names) t[name] = timeCase(cases[name]);
  for (const name of names) times[name].push(t[name]);
  ratios.push(t.vimbrel / t.floor);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)}`;

console.log(`output messages, ${path.basename(enginePath)}, ${ROUNDS} rounds of ${MESSAGES} messages per case`);
for (const [name, xs] of Object.entries(times)) {
  console.log(`  ${name.padEnd(16)} ${median(xs).toFixed(3).padStart(7)} µs per message (rounds ${spread(xs)})`);
}
console.log(`  vimbrel / floor  ${median(ratios).toFixed(2).padStart(7)}x (rounds ${spread(ratios)}; goal <= 1.5x)`);

// Heap growth over 10^6 distinct messages, after gc, for vimbrel and floor.
function heapGrowth(send) {
  lua.dostring(`run(${send}, 1000)`);
  global.gc();
  global.gc();
  const before = process.memoryUsage().heapUsed;
  for (let i = 0; i < 10; i++) lua.dostring(`run(${send}, 100000)`);
  global.gc();
  global.gc();
  return (process.memoryUsage().heapUsed - before) / 1048576;
}
const heapVimbrel = heapGrowth('_luastdout');
const heapFloor = heapGrowth('_floor');
console.log(`V8 heap growth after gc over 10^6 distinct messages:`);
console.log(`  vimbrel ${heapVimbrel.toFixed(2).padStart(7)} MiB (goal < 2 MiB)`);
console.log(`  floor   ${heapFloor.toFixed(2).padStart(7)} MiB`);
console.log(`(${sent} IPC messages sent)`);
lua.free();
