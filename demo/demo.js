'use strict';
// A short tour of the add-ons, run by `npm start` on the Linux build.
const path = require('node:path');

const build = path.join(__dirname, '..', 'build', 'linux-x64');
const vimbrel = require(path.join(build, 'vimbrel.node'));
const engine = path.join(build, 'fixtures', 'engine.so');

console.log('vimbrel exports:', Object.keys(vimbrel));
const lua = vimbrel.new(engine);
console.log('new(engine) ->', Object.getPrototypeOf(lua).constructor.name);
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
console.log('free() released the engine; mount now ->', (() => {
  try {
    lua.mount('a', 'b');
  } catch (err) {
    return err.message;
  }
})());
