#!/usr/bin/env node
// Checks every `#include "…"` under vimbrel/src against the layer map of
// docs/design.md (the table between its "layer map" markers), the one
// place the map is written. A file may include files of a lower level (a
// higher number), files of its own row, and the rows its row names under
// "Also includes"; of the error headers (errors/), only those its row names.
// Two files that include each other fail too. Prints every edge the map
// does not allow and exits 1 if there is one.
//
//   node scripts/check-layers.js
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const src = path.join(root, 'vimbrel', 'src');
const design = fs.readFileSync(path.join(root, 'docs', 'design.md'), 'utf8');

// The map: one row per table line between the markers.
const block = /<!-- layer map -->([\s\S]*?)<!-- end of the layer map -->/.exec(design);
if (!block) {
  console.error('check-layers: docs/design.md has no layer map');
  process.exit(1);
}
const names = (cell) => (cell.match(/`[^`]+`/g) || []).map((name) => name.slice(1, -1));
const rows = [];
for (const line of block[1].split('\n')) {
  const cells = line.split('|').slice(1, -1).map((cell) => cell.trim());
  if (cells.length !== 4 || !/^\d+/.test(cells[0])) continue;
  rows.push({
    level: parseInt(cells[0], 10),
    files: names(cells[1]),
    also: names(cells[2]),
    errors: names(cells[3]),
  });
}
// A pattern names a folder (`bridge/`) or files (`addon.*`, `addon_data.h`).
const matches = (pattern, file) =>
  pattern.endsWith('/')
    ? file.startsWith(pattern)
    : new RegExp(`^${pattern.replace(/\./g, '\\.').replace(/\*/g, '[^/.]+')}$`).test(file);
const rowOf = (file) => rows.find((row) => row.files.some((pattern) => matches(pattern, file)));

const sources = [];
(function walk(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (/\.(h|cpp)$/.test(entry.name)) sources.push(path.relative(src, full).split(path.sep).join('/'));
  }
})(src);

const faults = [];
const edges = new Set();
for (const file of sources) {
  const from = rowOf(file);
  if (!from) {
    faults.push(`${file}: in no row of the layer map`);
    continue;
  }
  const lines = fs.readFileSync(path.join(src, file), 'utf8').split('\n');
  lines.forEach((line, index) => {
    const include = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
    if (!include) return;
    const where = `${file}:${index + 1}: "${include[1]}"`;
    // The headers generated from the .js files belong to the folder of theirs.
    const target = include[1];
    if (!sources.includes(target) && !/_js\.h$/.test(target)) {
      faults.push(`${where}: no such file under vimbrel/src`);
      return;
    }
    const to = rowOf(target);
    if (!to) {
      faults.push(`${where}: in no row of the layer map`);
      return;
    }
    edges.add(`${file} ${target}`);
    if (target.startsWith('errors/') && from !== to) {
      if (!from.errors.includes(path.basename(target))) {
        faults.push(`${where}: an error header that the rule of ${from.files.join(', ')} does not allow`);
      }
      return;
    }
    const allowed =
      to === from || to.level > from.level || from.also.some((pattern) => to.files.includes(pattern));
    if (!allowed) {
      faults.push(`${where}: ${from.files.join(', ')} (level ${from.level}) may not include ${to.files.join(', ')} (level ${to.level})`);
    }
  });
}
for (const edge of edges) {
  const [a, b] = edge.split(' ');
  if (a < b && edges.has(`${b} ${a}`)) faults.push(`${a} and ${b} include each other`);
}

if (faults.length > 0) {
  for (const fault of faults) console.error(`check-layers: ${fault}`);
  process.exit(1);
}
console.log(`check-layers: ${sources.length} files, ${edges.size} includes, all as docs/design.md's map allows`);
