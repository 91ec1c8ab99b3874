'use strict';
// Side-by-side measurement: every figure beside a baseline measured in the
// same rounds, so that the ratio means something on a shared, noisy machine.
//
// Each case has a subject and a baseline, each a function that returns its
// cost in nanoseconds per operation. A round measures every case once, the
// two sides of a case back to back with a garbage collection before each
// (and the order of the two sides alternating from round to round, so that
// a drift in the machine's speed favours neither). A case's figure is the
// median over the rounds of the per-round ratio, with the spread of those
// ratios.

function gc() {
  if (typeof global.gc !== 'function') throw new Error('run node with --expose-gc');
  global.gc();
}

// Where perOp keeps each result, so that the optimizing compiler cannot
// drop the work of a baseline whose result would go unused.
let sink;

// Nanoseconds per call of `fn`, over `iterations` calls.
function perOp(fn, iterations) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) sink = fn(i);
  const ns = Number(process.hrtime.bigint() - start) / iterations;
  sink = undefined;
  return ns;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function compare(cases, rounds) {
  for (const c of cases) {
    c.baseline();
    c.subject();
  }
  const samples = cases.map(() => ({ subject: [], baseline: [], ratio: [] }));
  for (let round = 0; round < rounds; round++) {
    cases.forEach((c, i) => {
      let s, b;
      if (round % 2 === 0) {
        gc(); b = c.baseline();
        gc(); s = c.subject();
      } else {
        gc(); s = c.subject();
        gc(); b = c.baseline();
      }
      samples[i].subject.push(s);
      samples[i].baseline.push(b);
      samples[i].ratio.push(s / b);
    });
  }
  return cases.map((c, i) => {
    const ratios = samples[i].ratio;
    return {
      name: c.name,
      against: c.against,
      goal: c.goal,
      subject: median(samples[i].subject),
      baseline: median(samples[i].baseline),
      ratio: median(ratios),
      low: Math.min(...ratios),
      high: Math.max(...ratios),
    };
  });
}

function time(ns) {
  if (ns >= 1e6) return `${(ns / 1e6).toFixed(2)} ms`;
  if (ns >= 1e3) return `${(ns / 1e3).toFixed(2)} µs`;
  return `${ns.toFixed(0)} ns`;
}

function printTable(results) {
  const rows = [['case', 'host', 'baseline', 'ratio', 'spread', 'goal']];
  for (const r of results) {
    rows.push([
      r.name,
      time(r.subject),
      `${time(r.baseline)} ${r.against}`,
      `${r.ratio.toFixed(2)}x`,
      `${r.low.toFixed(2)}-${r.high.toFixed(2)}`,
      r.goal === undefined ? '' : `<= ${r.goal}x`,
    ]);
  }
  const widths = rows[0].map((_, col) => Math.max(...rows.map((row) => row[col].length)));
  for (const row of rows) console.log(row.map((cell, col) => cell.padEnd(widths[col])).join('  ').trimEnd());
}

module.exports = { compare, gc, perOp, printTable };
