'use strict';
// A short tour of the Lua host, run by `npm start` on the Linux build.
// There is no Electron here: a stand-in for the page's
// require('electron').ipcRenderer prints each IPC message instead.
const path = require('node:path');
const util = require('node:util');

const build = path.join(__dirname, '..', 'build', 'linux-x64');
const vimbrel = require(path.join(build, 'vimbrel.node'));
const engine = path.join(build, 'fixtures', 'engine.so');

global.require = (name) => ({
  ipcRenderer: {
    send: (channel, args) => console.log(`  ipc ${channel}:`, util.inspect(args)),
  },
});
global.pageTitle = 'Demo page';

console.log('vimbrel exports:', Object.keys(vimbrel));
const lua = vimbrel.new(engine);
console.log('new(engine) ->', Object.getPrototypeOf(lua).constructor.name);

const chunk = `
  _luastdout("hello from Lua", 42, true)
  _luastdwarn("two lines:\\nfirst\\nsecond")
  local title, status = _luajs("pageTitle")
  local sum = _luajs("(function() { return String(6 * 7) })")
  return { title = title, status = status, sum = sum, list = {10, 20}, nested = { ok = true } }
`;
console.log('dostring(chunk):');
const result = lua.dostring(chunk);
console.log('  result:', util.inspect(result, { depth: 4 }));
console.log('  result.title as text:', Buffer.from(result.title).toString());

console.log('dostring("error(...)"):');
console.log('  result:', lua.dostring('error("something went wrong")'));

lua.mount('game.rom', '/rom');
lua.vroot('/rom');
lua.reset();
try {
  lua.umount('rc=3');
} catch (err) {
  console.log('umount refused by the engine ->', err.message);
}
try {
  vimbrel.new('/no/such/engine.so');
} catch (err) {
  console.log('new(missing library) ->', err.message);
}
lua.free();
try {
  lua.dostring('return 1');
} catch (err) {
  console.log('after free(), dostring ->', err.message);
}
