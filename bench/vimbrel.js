'use strict';
// `npm run bench`: what the Lua host costs, each figure beside a baseline
// made in the same process and the same rounds (see harness.js):
//   - the floor of dostring: the same engine library running the same chunk
//     in a C loop, with no JavaScript crossing (fixtures/engine-floor.node);
//   - plain JavaScript building the object that a conversion gives;
//   - the floor of an output message: the same Lua loop calling a C function
//     that makes the same JavaScript strings and calls a JavaScript function
//     compiled once (native/message_floor.c).
// Then the memory that a million dostring calls, and a million distinct
// messages, leave behind.
// Figures only; nothing here passes or fails.
//
//   BENCH_ROUNDS=N  rounds of the comparison (default 9)
//   BENCH_CALLS=N   dostring calls of each memory figure (default 10^6)
const path = require('node:path');
const { compare, gc, perOp, printTable } = require('./harness');

const build = path.join(__dirname, '..', 'build', process.env.BENCH_TARGET || 'linux-x64');
const lib = process.platform === 'win32' ? '.dll' : '.so';
const enginePath = path.join(build, 'fixtures', 'engine-plain' + lib);
const vimbrel = require(path.join(build, 'vimbrel.node'));
const floor = require(path.join(build, 'fixtures', 'engine-floor.node'));
const messageFloorPath = path.join(build, 'fixtures', 'message_floor.node');
const messageFloor = require(messageFloorPath);
const rounds = Number(process.env.BENCH_ROUNDS) || 9;
const calls = Number(process.env.BENCH_CALLS) || 1e6;

let sent = 0;
global.require = () => ({ ipcRenderer: { send: () => sent++ } });

// The dostring figure runs on a state of its own: the large tables below
// would make the Lua collector's work in that state far larger than in the
// floor's fresh one.
const bare = vimbrel.new(enginePath);
const lua = vimbrel.new(enginePath);
// Values made once, so that the figures are the conversion's own.
lua.dostring(`
  ints, strs, deep = {}, {}, {}
  for i = 1, 100000 do ints[i] = i end
  for i = 1, 10000 do strs["k" .. i] = "value number " .. i end
  for i = 1, 1000 do deep = {t = deep} end
`);

// Output: one _luastdout call of a text that never repeats, and the floor's
// call, in the same Lua loop.
messageFloor.setup(enginePath, `(function(channel, texts) {  var ipc = require('electron').ipcRenderer;  if(ipc != null) {  ipc.send(channel, texts)  }})`);
const out = vimbrel.new(enginePath);
out.dostring(`
  _floor = package.loadlib(${JSON.stringify(messageFloorPath)}, "luaopen_message_floor")()
  next_n = 0
  function run(send, count)
    local n = next_n
    for i = n + 1, n + count do send("m" .. i) end
    next_n = n + count
  end
`);
const MESSAGES = 20000;
const perMessage = (send) => {
  const start = process.hrtime.bigint();
  out.dostring(`run(${send}, ${MESSAGES})`);
  return Number(process.hrtime.bigint() - start) / MESSAGES;
};

// The JavaScript baselines build what the conversions give.
const strBytes = Buffer.from(Array.from({ length: 10000 }, (_, i) => `value number ${i + 1}`).join(''));
const strEnds = [];
for (let i = 0, end = 0; i < 10000; i++) strEnds.push((end += `value number ${i + 1}`.length));

const cases = [
  {
    name: "dostring('return 42')",
    against: 'C loop',
    goal: 1.2,
    subject: () => perOp(() => bare.dostring('return 42'), 100000),
    baseline: () => floor.run(enginePath, 'return 42', 100000),
  },
  {
    name: 'table of 100,000 integers',
    against: 'JS o[i] = i',
    goal: 2,
    subject: () => perOp(() => lua.dostring('return ints'), 20),
    baseline: () =>
      perOp(() => {
        const o = {};
        for (let i = 1; i <= 100000; i++) o[i] = i;
        return o;
      }, 20),
  },
  {
    name: '10,000 string keys and values',
    against: 'JS ArrayBuffers',
    goal: 1.2,
    subject: () => perOp(() => lua.dostring('return strs'), 20),
    baseline: () =>
      perOp(() => {
        const bytes = strBytes.buffer;
        const base = strBytes.byteOffset;
        const o = {};
        for (let i = 0, start = 0; i < 10000; i++) {
          o['k' + (i + 1)] = bytes.slice(base + start, base + strEnds[i]);
          start = strEnds[i];
        }
        return o;
      }, 20),
  },
  {
    name: 'table nested 1,000 deep',
    against: 'JS literals',
    goal: 20,
    subject: () => perOp(() => lua.dostring('return deep'), 200),
    baseline: () =>
      perOp(() => {
        let d = {};
        for (let i = 0; i < 1000; i++) d = { t: d };
        return d;
      }, 200),
  },
  {
    name: "_luastdout('m' .. n)",
    against: 'C floor',
    goal: 1.5,
    subject: () => perMessage('_luastdout'),
    baseline: () => perMessage('_floor'),
  },
];

const results = compare(cases, rounds);
console.log(`Lua host beside its baselines (median of ${rounds} interleaved rounds):`);
printTable(results);

// Memory: resident set and V8 heap (after gc) across `calls` dostring
// calls, after a warm-up of as many calls that lets V8 settle the size of
// its heap (which grows by a step of a few MiB once, early on, then stays).
function mib(bytes) {
  return `${bytes >= 0 ? '+' : ''}${(bytes / 1048576).toFixed(2)} MiB`;
}
const memoryCases = [
  ['plain results', 'return 42'],
  ['with output', "_luastdout('progress') return 42"],
  ['with table results', "return {1, 2, 'three', {four = 4}}"],
];
const memory = [];
console.log(`\nMemory over ${calls.toLocaleString('en')} dostring calls (goal: within 1 MiB):`);
for (const [name, source] of memoryCases) {
  for (let i = 0; i < calls; i++) lua.dostring(source);
  gc();
  const before = process.memoryUsage();
  for (let i = 0; i < calls; i++) lua.dostring(source);
  gc();
  const after = process.memoryUsage();
  const rss = after.rss - before.rss;
  const heap = after.heapUsed - before.heapUsed;
  memory.push({ name, rss, heap });
  console.log(`  ${name.padEnd(20)} resident ${mib(rss).padStart(11)}   V8 heap ${mib(heap).padStart(11)}`);
}
// Distinct texts: none may stay behind in V8's heap (goal: under 2 MiB).
out.dostring(`run(_luastdout, ${calls / 10})`);
gc();
const heapBefore = process.memoryUsage().heapUsed;
for (let i = 0; i < 10; i++) out.dostring(`run(_luastdout, ${calls / 10})`);
gc();
const distinct = process.memoryUsage().heapUsed - heapBefore;
console.log(`  ${'distinct messages'.padEnd(20)} ${' '.repeat(21)}   V8 heap ${mib(distinct).padStart(11)}`);
out.free();
bare.free();
lua.free();

const summary = results.map((r) => `${r.name} ${r.ratio.toFixed(2)}x`).join('; ');
const worstMemory = Math.max(...memory.map((m) => Math.max(Math.abs(m.rss), Math.abs(m.heap))));
console.log(
  `\nsummary: ${summary}; memory drift at most ${(worstMemory / 1048576).toFixed(2)} MiB over ${calls} calls, ` +
    `${(distinct / 1048576).toFixed(2)} MiB over ${calls} distinct messages (${sent} messages sent)`,
);
