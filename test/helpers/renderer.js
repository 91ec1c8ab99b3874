'use strict';
// Stands in for an Electron renderer page: the output scripts call the
// page's global require('electron').ipcRenderer.send(channel, args). This
// records every message sent that way.
function installRenderer() {
  const messages = [];
  const electron = {
    ipcRenderer: {
      send(channel, args) {
        messages.push({ channel, args });
      },
    },
  };
  const install = () => {
    global.require = (name) => {
      if (name !== 'electron') throw new Error(`unexpected require(${name})`);
      return electron;
    };
  };
  install();
  return {
    install,
    messages,
    // The messages of one channel, as arrays of texts; empties the record.
    take(channel) {
      const taken = messages.filter((m) => m.channel === channel).map((m) => m.args);
      messages.length = 0;
      return taken;
    },
    clear() {
      messages.length = 0;
    },
    // The messages that one chunk of `lua` sent, as [channel, texts];
    // leaves the record empty.
    sent(lua, source) {
      messages.length = 0;
      lua.dostring(source);
      const all = messages.map((m) => [m.channel, m.args]);
      messages.length = 0;
      return all;
    },
    uninstall() {
      delete global.require;
    },
  };
}

const STDOUT = 'asynchronous-luastdout';
const STDERR = 'asynchronous-luastderr';
const STDWARN = 'asynchronous-luastdwarn';

module.exports = { installRenderer, STDOUT, STDERR, STDWARN };
