'use strict';
// vimbrel-bridge.test.js again, with the LuaJIT test engine: output texts,
// error reports and _luajs hold for any Lua 5.1 engine.
const path = require('node:path');
const { runWithEngine } = require('./helpers/engines');

runWithEngine('engine-luajit', path.join(__dirname, 'vimbrel-bridge.test.js'));
