'use strict';
// One peak-memory figure of `npm run bench`, measured in a process of its
// own (bench/vimbrel.js starts one per figure): prints {"peak": bytes}, the
// resident set's peak across one operation above its level when the
// operation starts, or null where Linux's peak reset is missing.
//
//   node --expose-gc bench/peak.js keys-host|keys-js|text-host|text-floor
const path = require('node:path');
const { gc, peakOf } = require('./harness');

const build = path.join(__dirname, '..', 'build', process.env.BENCH_TARGET || 'linux-x64');
const enginePath = path.join(build, 'fixtures', 'engine-plain.so');
const messageFloorPath = path.join(build, 'fixtures', 'message_floor.node');
const vimbrel = require(path.join(build, 'vimbrel.node'));
global.require = () => ({ ipcRenderer: { send: () => {} } });

const n = 1e6;
const which = process.argv[2];
let run;
if (which === 'keys-host') {
  const lua = vimbrel.new(enginePath);
  lua.dostring(`strs = {} for i = 1, ${n} do strs["k" .. i] = "value number " .. i end`);
  run = () => lua.dostring('return strs');
} else if (which === 'keys-js') {
  // The same names, and ArrayBuffers of the same bytes, as the host gives.
  // The bytes are written straight into their buffer, each text dying
  // young: a million texts kept until now and then freed would leave the
  // JavaScript heap with that many pages already resident and free, which
  // the run would then fill without growing the resident set (about a
  // third of its peak), a head start the host's side does not get.
  let total = 0;
  for (let i = 0; i < n; i++) total += `value number ${i + 1}`.length;
  const bytes = Buffer.allocUnsafe(total);
  const ends = new Float64Array(n);
  for (let i = 0, end = 0; i < n; i++) ends[i] = end += bytes.write(`value number ${i + 1}`, end, 'latin1');
  run = () => {
    const buffer = bytes.buffer;
    const base = bytes.byteOffset;
    const o = {};
    for (let i = 0, start = 0; i < n; i++) {
      o['k' + (i + 1)] = buffer.slice(base + start, base + ends[i]);
      start = ends[i];
    }
    return o;
  };
} else if (which === 'text-host' || which === 'text-floor') {
  require(messageFloorPath).setup(
    enginePath,
    `(function(channel, texts) {  var ipc = require('electron').ipcRenderer;  if(ipc != null) {  ipc.send(channel, texts)  }})`,
  );
  const lua = vimbrel.new(enginePath);
  lua.dostring(`
    _floor = package.loadlib(${JSON.stringify(messageFloorPath)}, "luaopen_message_floor")()
    local line = "log line 0123456789 with some words in it\\n"
    text = string.rep(line, math.ceil(${16 << 20} / #line)):sub(1, ${16 << 20})
  `);
  const send = which === 'text-host' ? '_luastdout' : '_floor';
  run = () => lua.dostring(`${send}(text)`);
} else {
  throw new Error(`unknown figure ${which}`);
}
gc();
process.stdout.write(JSON.stringify({ peak: peakOf(run) }));
