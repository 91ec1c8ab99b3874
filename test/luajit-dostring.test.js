'use strict';
// vimbrel-dostring.test.js again, with the LuaJIT test engine: results,
// conversion and error reports hold for any Lua 5.1 engine.
const path = require('node:path');
const { runWithEngine } = require('./helpers/engines');

runWithEngine('engine-luajit', path.join(__dirname, 'vimbrel-dostring.test.js'));
