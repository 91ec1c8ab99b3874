'use strict';
// `npm run bench`: what the Lua host costs, each figure beside a baseline
// made in the same process and the same rounds (see harness.js):
//   - the floor of dostring: the same engine library running the same chunk
//     in a C loop, with no JavaScript crossing (fixtures/engine-floor.node);
//   - run beside dostring, and run's arguments beside the same floor
//     pushing the same values through the Lua C API;
//   - plain JavaScript building the object that a conversion gives;
//   - the floor of an output message: the same Lua loop calling a C function
//     that makes the same JavaScript strings and calls a JavaScript function
//     compiled once (native/message_floor.c).
// Then the same costs over sizes spread across decades, each beside its
// baseline in the same rounds, with the cost per unit of work (a pair, a
// level, a subtable, an argument, a byte), so that a cost that grows faster
// than the work shows; the peak memory of large results and texts; and the
// memory that a million dostring calls, and a million distinct messages,
// leave behind.
// Figures only; nothing here passes or fails.
//
//   BENCH_ROUNDS=N  rounds of the comparison (default 9; 5 when quick)
//   BENCH_CALLS=N   dostring calls of each memory figure (default 10^6;
//                   10^5 when quick)
//   BENCH_FULL=1    every size of the sweep, timed longer (the default run
//                   takes the decades' ends and the sizes that have goals)
//   BENCH_QUICK=1   fewer rounds and shorter timings, for a look in about
//                   a minute
const path = require('node:path');
const { calibrated, compare, gc, peakOf, perOp, printTable } = require('./harness');

const build = path.join(__dirname, '..', 'build', process.env.BENCH_TARGET || 'linux-x64');
const lib = process.platform === 'win32' ? '.dll' : '.so';
const enginePath = path.join(build, 'fixtures', 'engine-plain' + lib);
const vimbrel = require(path.join(build, 'vimbrel.node'));
const floor = require(path.join(build, 'fixtures', 'engine-floor.node'));
const messageFloorPath = path.join(build, 'fixtures', 'message_floor.node');
const messageFloor = require(messageFloorPath);
const full = process.env.BENCH_FULL === '1';
const quick = !full && process.env.BENCH_QUICK === '1';
const rounds = Number(process.env.BENCH_ROUNDS) || (quick ? 5 : 9);
const calls = Number(process.env.BENCH_CALLS) || (quick ? 1e5 : 1e6);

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

// run's arguments: the same values as the floor pushes through the Lua C
// API, from JavaScript; the chunk only takes them.
const ARGS_CHUNK = 'local t = ...';
const argsLua = vimbrel.new(enginePath);
const argInts = Array.from({ length: 100000 }, (_, i) => i + 1);
const argStrings = {};
for (let i = 1; i <= 10000; i++) argStrings[`k${i}`] = `value number ${i}`;

const cases = [
  {
    name: "dostring('return 42')",
    against: 'C loop',
    goal: 1.2,
    subject: () => perOp(() => bare.dostring('return 42'), 100000),
    baseline: () => floor.run(enginePath, 'return 42', 100000),
  },
  {
    name: "run('return 42')",
    against: "dostring('return 42')",
    goal: 1.1,
    subject: () => perOp(() => bare.run('return 42'), 100000),
    baseline: () => perOp(() => bare.dostring('return 42'), 100000),
  },
  {
    name: 'run with args [1..10^5]',
    against: 'C floor',
    goal: 1.5,
    subject: () => perOp(() => argsLua.run(ARGS_CHUNK, { args: [argInts] }), 20),
    baseline: () => floor.args(enginePath, ARGS_CHUNK, 0, 100000, 20),
  },
  {
    name: 'run with args of 10^4 string keys',
    against: 'C floor',
    goal: 1.5,
    subject: () => perOp(() => argsLua.run(ARGS_CHUNK, { args: [argStrings] }), 20),
    baseline: () => floor.args(enginePath, ARGS_CHUNK, 1, 10000, 20),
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

// ---- The sweep over decades.
//
// Every case times about `target` nanoseconds a side and a round, after a
// warm-up as long (see calibrated), so that the JavaScript baselines run in
// their optimised tier.
const target = full ? 50e6 : quick ? 5e6 : 15e6;
const pick = (all, some) => (full ? all : some);
// Each table lives in a state of its own: the Lua collector's steps while
// a chunk loads grow with its state, and would hide a small conversion's
// cost under the large tables' upkeep.
const sweepStates = [];
const stateWith = (source) => {
  const state = vimbrel.new(enginePath);
  state.dostring(source);
  state.dostring(`_walk = package.loadlib(${JSON.stringify(messageFloorPath)}, "luaopen_walk_floor")()`);
  sweepStates.push(state);
  return state;
};
const sweepLua = stateWith('');
const sweepCases = [];
const sweep = (name, against, units, unit, subject, baseline, goal) =>
  sweepCases.push({
    name, against, units, unit, goal,
    subject: calibrated(subject, target),
    baseline: calibrated(baseline, target),
  });
// Beside a table case with a goal, the floor of its walk (message_floor.c:
// every key and value read through the Lua C API, nothing recorded, no
// JavaScript value made) against the same JavaScript baseline: what any
// conversion through that API costs before it builds anything.
const walkFloor = (name, against, state, table, units, unit, baseline) =>
  sweep(`  ${name}: C walk only`, against, units, unit, () => state.dostring(`_walk(${table})`), baseline);

// A JavaScript baseline compiled anew for each size: closures of one
// function literal share V8's feedback and optimised code, so the sizes
// would deoptimise one another's baselines.
const fresh = (body, ...names) => new Function(...names, `return function () {${body}};`);

// {1..n}: the host's array-like table beside JavaScript's o[i] = i.
for (const n of pick([10, 100, 1e3, 1e4, 1e5, 1e6], [10, 1e3, 1e5, 1e6])) {
  const state = stateWith(`ints${n} = {} for i = 1, ${n} do ints${n}[i] = i end`);
  const source = `return ints${n}`;
  const js = fresh(`const o = {}; for (let i = 1; i <= ${n}; i++) o[i] = i; return o;`)();
  sweep(`{1..${n}}`, 'JS o[i] = i', n, 'pair', () => state.dostring(source), js, n === 1e5 ? 1.5 : undefined);
  if (n === 1e5) walkFloor(`{1..${n}}`, 'JS o[i] = i', state, `ints${n}`, n, 'pair', js);
}

// n string keys with string values, beside JavaScript making the same
// names and ArrayBuffers of the same bytes.
// The bytes of `texts` one after another, and where each ends.
const textsFor = (texts) => {
  const bytes = Buffer.from(texts.join(''));
  const ends = new Float64Array(texts.length);
  for (let i = 0, end = 0; i < texts.length; i++) ends[i] = end += Buffer.byteLength(texts[i]);
  return { bytes, ends };
};
const stringsFor = (n) => textsFor(Array.from({ length: n }, (_, i) => `value number ${i + 1}`));
for (const n of pick([10, 100, 1e3, 1e4, 1e5, 1e6], [10, 1e3, 1e5, 1e6])) {
  const state = stateWith(`strs${n} = {} for i = 1, ${n} do strs${n}["k" .. i] = "value number " .. i end`);
  const source = `return strs${n}`;
  const { bytes, ends } = stringsFor(n);
  const js = fresh(
    `const buffer = bytes.buffer, base = bytes.byteOffset, o = {};
     for (let i = 0, start = 0; i < ${n}; i++) {
       o['k' + (i + 1)] = buffer.slice(base + start, base + ends[i]);
       start = ends[i];
     }
     return o;`,
    'bytes',
    'ends',
  )(bytes, ends);
  sweep(`${n} string keys`, 'JS ArrayBuffers', n, 'pair', () => state.dostring(source), js);
}

// Tables nested d deep beside JavaScript literals nested as deep.
for (const d of pick([10, 100, 1000, 1999], [10, 1000, 1999])) {
  const state = stateWith(`deep${d} = {} for i = 1, ${d} do deep${d} = {t = deep${d}} end`);
  const source = `return deep${d}`;
  const js = fresh(`let o = {}; for (let i = 0; i < ${d}; i++) o = { t: o }; return o;`)();
  sweep(`nested ${d} deep`, 'JS literals', d, 'level', () => state.dostring(source), js, d === 1000 ? 10 : undefined);
  if (d === 1000) walkFloor(`nested ${d} deep`, 'JS literals', state, `deep${d}`, d, 'level', js);
}

// n distinct {x = 1, y = 2} in an array-like table.
for (const n of pick([100, 1e3, 1e4, 1e5], [100, 1e4, 1e5])) {
  const state = stateWith(`small${n} = {} for i = 1, ${n} do small${n}[i] = {x = 1, y = 2} end`);
  const source = `return small${n}`;
  const js = fresh(`const o = {}; for (let i = 1; i <= ${n}; i++) o[i] = { x: 1, y: 2 }; return o;`)();
  sweep(`${n} small subtables`, 'JS literals', n, 'table', () => state.dostring(source), js, n === 1e4 ? 4 : undefined);
  if (n === 1e4) walkFloor(`${n} small subtables`, 'JS literals', state, `small${n}`, n, 'table', js);
}

// The shapes users return most. An array of n records
// {id = i, name = "n" .. i, score = i / 2}, beside JavaScript making the
// same objects with ArrayBuffers of the same bytes (and the score truncated,
// as dostring gives it).
for (const n of [1e3]) {
  const state = stateWith(
    `recs${n} = {} for i = 1, ${n} do recs${n}[i] = {id = i, name = "n" .. i, score = i / 2} end`,
  );
  const source = `return recs${n}`;
  const { bytes, ends } = textsFor(Array.from({ length: n }, (_, i) => `n${i + 1}`));
  const js = fresh(
    `const buffer = bytes.buffer, base = bytes.byteOffset, o = {};
     for (let i = 1, start = 0; i <= ${n}; i++) {
       o[i] = { id: i, name: buffer.slice(base + start, base + ends[i - 1]), score: Math.trunc(i / 2) };
       start = ends[i - 1];
     }
     return o;`,
    'bytes',
    'ends',
  )(bytes, ends);
  sweep(`${n} records`, 'JS literals', n, 'record', () => state.dostring(source), js);
  walkFloor(`${n} records`, 'JS literals', state, `recs${n}`, n, 'record', js);
}

// A configuration: 50 mixed keys a table (names with numbers, booleans,
// texts and sections, and number keys with texts), sections nested 3 deep:
// 31 tables, 1,550 pairs. JavaScript builds the same object from one
// literal, its texts as ArrayBuffers of the same bytes.
{
  const configLua = `
    local function level(d)
      local t = {}
      for i = 1, 50 do
        local k = i % 10
        if k == 0 and d < 3 then t["section" .. i] = level(d + 1)
        elseif k == 1 then t[i] = "item " .. i
        elseif k == 2 then t["flag" .. i] = i % 4 == 0
        elseif k == 3 then t["name" .. i] = "value " .. i
        else t["n" .. i] = i * 3 end
      end
      return t
    end
    config = level(1)`;
  const texts = [];
  const literal = (d) => {
    const parts = [];
    for (let i = 1; i <= 50; i++) {
      const k = i % 10;
      const text = (t) => `s(${texts.push(t) - 1})`;
      if (k === 0 && d < 3) parts.push(`section${i}: ${literal(d + 1)}`);
      else if (k === 1) parts.push(`${i}: ${text(`item ${i}`)}`);
      else if (k === 2) parts.push(`flag${i}: ${i % 4 === 0}`);
      else if (k === 3) parts.push(`name${i}: ${text(`value ${i}`)}`);
      else parts.push(`n${i}: ${i * 3}`);
    }
    return `{${parts.join(', ')}}`;
  };
  const body = literal(1);
  const { bytes, ends } = textsFor(texts);
  const js = fresh(
    `const buffer = bytes.buffer, base = bytes.byteOffset;
     const s = (k) => buffer.slice(base + (k === 0 ? 0 : ends[k - 1]), base + ends[k]);
     return ${body};`,
    'bytes',
    'ends',
  )(bytes, ends);
  const state = stateWith(configLua);
  sweep('config of 31 tables', 'JS literal', 31, 'table', () => state.dostring('return config'), js);
  walkFloor('config of 31 tables', 'JS literal', state, 'config', 31, 'table', js);
}

// Output: one message of k short texts, and one message of one text of
// b bytes (log lines, so that the quoted form has escapes), beside the C
// floor in the same Lua loop.
sweepLua.dostring(`
  _floor = package.loadlib(${JSON.stringify(messageFloorPath)}, "luaopen_message_floor")()
  function sendMany(send, list, count)
    local u = unpack
    for i = 1, count do send(u(list)) end
  end
  function logText(b)
    local line = "log line 0123456789 with some words in it\\n"
    return string.rep(line, math.ceil(b / #line)):sub(1, b)
  end
`);
let lists = 0;
const outputCase = (name, units, unit, listSource, goal) => {
  const list = `list${lists++}`;
  sweepLua.dostring(`${list} = ${listSource}`);
  const per = (send) => () => sweepLua.dostring(`sendMany(${send}, ${list}, 1)`);
  sweep(name, 'C floor', units, unit, per('_luastdout'), per('_floor'), goal);
  return list;
};
for (const k of pick([1, 10, 100, 1000], [1, 10, 100, 1000])) {
  outputCase(`${k} arguments`, k, 'arg', `{} for i = 1, ${k} do list${lists}[i] = "text " .. i end`, 1.3);
}
const sizes = pick([10, 100, 1024, 10240, 102400, 1 << 20, 16 << 20], [10, 1024, 1 << 20, 16 << 20]);
const sizeName = (b) => (b >= 1 << 20 ? `${b >> 20} MiB` : b >= 1024 ? `${b >> 10} KiB` : `${b} B`);
let bigText;
for (const b of sizes) {
  bigText = outputCase(`a text of ${sizeName(b)}`, b, 'B', `{logText(${b})}`, b >= 1024 ? 1.3 : undefined);
}

const sweepResults = compare(sweepCases, rounds);
console.log(`\nOver sizes (median of ${rounds} interleaved rounds; own/unit: the host's cost above the baseline's):`);
printTable(sweepResults);
// A conversion both reads the table (at least the walk's floor) and builds
// the object (at least what the JavaScript baseline itself spends on it),
// so no conversion through the Lua C API gets below the floor's time plus
// the baseline's: 1 + the floor's time over the baseline's. The goal of
// every table row is the host within 1.3 times that least. Both are taken
// over the host row's own baseline (median times, the rows measured in the
// same rounds): a baseline of a few microseconds differs from row to row by
// up to half, and a second baseline would move the figure by as much.
console.log('\nThe least any conversion through the Lua C API can reach, 1 + its C walk floor:');
for (const [i, r] of sweepResults.entries()) {
  if (!r.name.endsWith(': C walk only')) continue;
  const host = sweepResults[i - 1];
  const least = 1 + r.subject / host.baseline;
  console.log(
    `  ${host.name.padEnd(22)} ${least.toFixed(2)}x (host ${(host.subject / host.baseline).toFixed(2)}x, ` +
      `${(host.subject / (host.baseline + r.subject)).toFixed(2)} times the least, goal <= 1.3)`,
  );
}

// Peak memory, each figure in a fresh process (bench/peak.js) so that no
// earlier run's pages hide it: 10^6 string keys converted (the Lua table,
// made beforehand, not counted) beside JavaScript building the same object;
// one message of a 16 MiB text beside the floor's, in copies of the text
// (the Lua string itself counted as one).
{
  const { execFileSync } = require('node:child_process');
  const peak = (which) => {
    const out = execFileSync(process.execPath, ['--expose-gc', path.join(__dirname, 'peak.js'), which], {
      env: { ...process.env, BENCH_TARGET: process.env.BENCH_TARGET || 'linux-x64' },
    });
    return JSON.parse(String(out)).peak;
  };
  const [host, js, hostText, floorText] = ['keys-host', 'keys-js', 'text-host', 'text-floor'].map(peak);
  console.log('\nPeak memory (resident set above its level at the start, each in a fresh process):');
  if ([host, js, hostText, floorText].includes(null)) {
    console.log('  not measured here (no /proc/self/clear_refs)');
  } else {
    const m = (x) => `${(x / 1048576).toFixed(1)} MiB`;
    const text = 16 << 20;
    console.log(`  10^6 string keys    host ${m(host)}, JS ${m(js)}: ${(host / js).toFixed(2)}x (goal <= 1.3x)`);
    console.log(
      `  a 16 MiB message    host ${(1 + hostText / text).toFixed(2)} copies, ` +
        `floor ${(1 + floorText / text).toFixed(2)} copies (goal <= 2)`,
    );
  }
}
for (const state of sweepStates) state.free();

out.free();
argsLua.free();
bare.free();
lua.free();

const summary = results.map((r) => `${r.name} ${r.ratio.toFixed(2)}x`).join('; ');
const worstMemory = Math.max(...memory.map((m) => Math.max(Math.abs(m.rss), Math.abs(m.heap))));
console.log(
  `\nsummary: ${summary}; memory drift at most ${(worstMemory / 1048576).toFixed(2)} MiB over ${calls} calls, ` +
    `${(distinct / 1048576).toFixed(2)} MiB over ${calls} distinct messages (${sent} messages sent)`,
);
