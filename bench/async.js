'use strict';
// The asynchronous run's figures (run by `npm run bench` after vimbrel.js),
// each beside a baseline measured in the same process and the same
// interleaved rounds:
//   - runAsync('return 42'), one awaited after the other, beside a Promise
//     resolved from an empty work item on Node's pool (async_floor.c);
//   - output messages from an asynchronous run beside the same chunk run
//     synchronously (goal: at least half as many a second, so at most 2x
//     the time a message);
//   - the page's event-loop delay while a one-second chunk runs, beside the
//     delay of an idle second (goal: p99 under 5 ms).
//
//   BENCH_ROUNDS=N  rounds of the comparison (default 9; 5 when quick)
//   BENCH_QUICK=1   fewer rounds and shorter timings
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { gc, time } = require('./harness');

const build = path.join(__dirname, '..', 'build', process.env.BENCH_TARGET || 'linux-x64');
const lib = process.platform === 'win32' ? '.dll' : '.so';
const enginePath = path.join(build, 'fixtures', 'engine-plain' + lib);
const vimbrel = require(path.join(build, 'vimbrel.node'));
const floor = require(path.join(build, 'fixtures', 'async-floor.node'));
const quick = process.env.BENCH_QUICK === '1';
const rounds = Number(process.env.BENCH_ROUNDS) || (quick ? 5 : 9);

// A page whose IPC takes every message and keeps none.
let received = 0;
global.require = () => ({ ipcRenderer: { send() { received++; } } });

const lua = vimbrel.new(enginePath);
const CALLS = quick ? 2000 : 10000;
const MESSAGES = quick ? 20000 : 100000;

// Nanoseconds per operation of `count` operations of `fn`, each awaited.
async function perAwaited(fn, count) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) await fn();
  return Number(process.hrtime.bigint() - start) / count;
}

const sendChunk = `for i = 1, ${MESSAGES} do _luastdout("m", i) end`;
const cases = [
  {
    name: "runAsync('return 42')",
    against: 'pool floor',
    goal: 1.5,
    subject: () => perAwaited(() => lua.runAsync('return 42'), CALLS),
    baseline: () => perAwaited(() => floor.resolveLater(), CALLS),
  },
  {
    name: 'an output message, asynchronous run',
    against: 'synchronous run',
    goal: 2,
    subject: async () => {
      const start = process.hrtime.bigint();
      await lua.runAsync(sendChunk);
      return Number(process.hrtime.bigint() - start) / MESSAGES;
    },
    baseline: async () => {
      const start = process.hrtime.bigint();
      lua.dostring(sendChunk);
      return Number(process.hrtime.bigint() - start) / MESSAGES;
    },
  },
];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// The event-loop delay (p99 and max, in ms) over `fn()`'s promise.
async function loopDelay(fn) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  await fn();
  histogram.disable();
  return { p99: histogram.percentile(99) / 1e6, max: histogram.max / 1e6 };
}

async function main() {
  for (const c of cases) {
    await c.baseline();
    await c.subject();
  }
  const samples = cases.map(() => ({ subject: [], baseline: [], ratio: [] }));
  for (let round = 0; round < rounds; round++) {
    for (const [i, c] of cases.entries()) {
      let s, b;
      if (round % 2 === 0) {
        gc(); b = await c.baseline();
        gc(); s = await c.subject();
      } else {
        gc(); s = await c.subject();
        gc(); b = await c.baseline();
      }
      samples[i].subject.push(s);
      samples[i].baseline.push(b);
      samples[i].ratio.push(s / b);
    }
  }
  console.log(`\nAsynchronous runs beside their baselines (median of ${rounds} interleaved rounds):`);
  const rows = [['case', 'host', 'baseline', 'ratio', 'spread', 'goal']];
  cases.forEach((c, i) => {
    const r = samples[i];
    rows.push([
      c.name,
      time(median(r.subject)),
      `${time(median(r.baseline))} ${c.against}`,
      `${median(r.ratio).toFixed(2)}x`,
      `${Math.min(...r.ratio).toFixed(2)}-${Math.max(...r.ratio).toFixed(2)}`,
      `<= ${c.goal}x`,
    ]);
  });
  const widths = rows[0].map((_, col) => Math.max(...rows.map((row) => row[col].length)));
  for (const row of rows) console.log(row.map((cell, col) => cell.padEnd(widths[col])).join('  ').trimEnd());
  const rate = (ns) => Math.round(1e9 / ns).toLocaleString('en');
  console.log(`  output: ${rate(median(samples[1].subject))} messages/s from an asynchronous run beside ` +
    `${rate(median(samples[1].baseline))} from a synchronous one (goal: at least half)`);

  // The page's event loop while a chunk computes for one second on the
  // object's thread, beside an idle second (a timer that ends it).
  const busy = [];
  const idle = [];
  const delayRounds = quick ? 1 : 3;
  for (let round = 0; round < delayRounds; round++) {
    busy.push(await loopDelay(() => lua.runAsync('local t = os.clock() + 1 while os.clock() < t do end')));
    idle.push(await loopDelay(() => new Promise((resolve) => setTimeout(resolve, 1000))));
  }
  const worst = (list, key) => Math.max(...list.map((d) => d[key])).toFixed(2);
  console.log(`\nThe page's event-loop delay while a one-second chunk runs (worst of ${delayRounds}):`);
  console.log(`  p99 ${worst(busy, 'p99')} ms (max ${worst(busy, 'max')} ms), beside an idle second's p99 ` +
    `${worst(idle, 'p99')} ms (max ${worst(idle, 'max')} ms); goal: p99 < 5 ms`);
  lua.free();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
