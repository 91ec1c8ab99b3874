// The page function of the output channels: called with the channel and the
// message's texts. Compiled once per environment; at every message it looks
// up the page's global require('electron'), so a page may install or replace
// it at any time. The texts arrive as arguments and the rest parameter
// collects them into a fresh array, so that nothing the page did to
// Array.prototype can change or see them on the way.
//
// Where there is no require('electron').ipcRenderer (no global require, as
// in a preload script with context isolation, a worker, the main process
// or plain Node.js; or an ipcRenderer that is null), the message is
// dropped, and the first message dropped in the environment emits one
// process warning that says so.
(function () {
  var warned = false;
  function dropped() {
    if (warned) return;
    warned = true;
    try {
      process.emitWarning(
        "Lua output is dropped: there is no require('electron').ipcRenderer here. " +
          'Call setOutput(fn) on the Lua object to receive it.',
        { code: 'VIMBREL_NO_IPC_RENDERER' },
      );
    } catch (e) {}
  }
  return function (channel, ...texts) {
    var ipc;
    try {
      ipc = require('electron').ipcRenderer;
    } catch (e) {
      ipc = null;
    }
    if (ipc != null) {
      ipc.send(channel, texts);
    } else {
      dropped();
    }
  };
})()
