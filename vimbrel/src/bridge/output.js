// The page function of the output channels: called with the channel and the
// message's texts. Compiled once per environment; at every message it looks
// up the page's global require('electron'), so a page may install or replace
// it at any time. The texts arrive as arguments and the rest parameter
// collects them into a fresh array, so that nothing the page did to
// Array.prototype can change or see them on the way.
(function (channel, ...texts) {
  var ipc = require('electron').ipcRenderer;
  if (ipc != null) {
    ipc.send(channel, texts);
  }
})
