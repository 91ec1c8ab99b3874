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
      units: c.units,
      unit: c.unit,
    };
  });
}

function time(ns) {
  if (ns >= 1e6) return `${(ns / 1e6).toFixed(2)} ms`;
  if (ns >= 1e3) return `${(ns / 1e3).toFixed(2)} µs`;
  return `${ns.toFixed(0)} ns`;
}

// Nanoseconds with two significant decimals below 10, for costs per unit.
function fine(ns) {
  if (Math.abs(ns) >= 1e3) return time(ns);
  return `${ns.toFixed(Math.abs(ns) < 10 ? 2 : 0)} ns`;
}

// A case with `units` (the work one operation does: pairs, levels,
// arguments, bytes) also shows the host's cost per unit and its own cost
// per unit, the part above the baseline's, so that growth with size shows.
function printTable(results) {
  const rows = [['case', 'host', 'baseline', 'ratio', 'spread', 'goal', 'host/unit', 'own/unit']];
  for (const r of results) {
    const perUnit = r.units !== undefined;
    rows.push([
      r.name,
      time(r.subject),
      `${time(r.baseline)} ${r.against}`,
      `${r.ratio.toFixed(2)}x`,
      `${r.low.toFixed(2)}-${r.high.toFixed(2)}`,
      r.goal === undefined ? '' : `<= ${r.goal}x`,
      perUnit ? `${fine(r.subject / r.units)}/${r.unit}` : '',
      perUnit ? `${fine((r.subject - r.baseline) / r.units)}/${r.unit}` : '',
    ]);
  }
  const widths = rows[0].map((_, col) => Math.max(...rows.map((row) => row[col].length)));
  for (const row of rows) console.log(row.map((cell, col) => cell.padEnd(widths[col])).join('  ').trimEnd());
}

// A measurement that calibrates itself: the first call times `fn` and picks
// how many calls make about `targetNs` (at least one), after warming `fn`
// up for as long again, so that JavaScript baselines reach their optimised
// tier before the rounds; every call returns nanoseconds per call of `fn`.
function calibrated(fn, targetNs) {
  let iterations = 0;
  return () => {
    if (iterations === 0) {
      const once = Math.max(perOp(fn, 1), 1);
      const warm = Math.max(1, Math.min(1000, Math.round(targetNs / once)));
      perOp(fn, warm);
      iterations = Math.max(1, Math.round(targetNs / Math.max(perOp(fn, warm), 1)));
    }
    return perOp(fn, iterations);
  };
}

// Peak resident memory across `fn()`, in bytes above the resident set when
// it starts, on Linux (where the peak can be reset through
// /proc/self/clear_refs); null elsewhere.
function peakOf(fn) {
  const fs = require('node:fs');
  const hwm = () => {
    const m = /VmHWM:\s*(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'latin1'));
    return m ? Number(m[1]) * 1024 : null;
  };
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch {
    return null;
  }
  const before = hwm();
  sink = fn();
  const after = hwm();
  sink = undefined;
  return before === null || after === null ? null : after - before;
}

module.exports = { calibrated, compare, gc, peakOf, perOp, printTable, time };
