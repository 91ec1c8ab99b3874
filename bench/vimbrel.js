'use strict';
// `npm run bench`: what the Lua host costs, each figure beside a baseline
// made in the same process and the same rounds (see harness.js):
//   - the floor: the same engine library running the same chunk in a C
//     loop, with no JavaScript crossing (fixtures/engine-floor.node);
//   - plain JavaScript building the object that a conversion gives.
// Then the memory that a million dostring calls leave behind.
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
];

const results = compare(cases, rounds);
console.log(`Lua host beside its baselines (median of ${rounds} interleaved rounds):`);
printTable(results);

// Memory: resident set and V8 heap (after gc) across `calls` dostring
// calls, after a warm-up that lets the heap and the caches settle.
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
  for (let i = 0; i < calls / 10; i++) lua.dostring(source);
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
bare.free();
lua.free();

const summary = results.map((r) => `${r.name} ${r.ratio.toFixed(2)}x`).join('; ');
const worstMemory = Math.max(...memory.map((m) => Math.max(Math.abs(m.rss), Math.abs(m.heap))));
console.log(`\nsummary: ${summary}; memory drift at most ${(worstMemory / 1048576).toFixed(2)} MiB (${sent} messages sent)`);
