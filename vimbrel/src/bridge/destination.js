// The output of a Lua object given to setOutput(fn): compiled once per
// environment as a factory that makes, for each fn, a function with the
// page function's shape (the channel, then one argument per text), which
// calls fn(channel, texts) with the texts in a fresh array.
(function (fn) {
  return function (channel, ...texts) {
    fn(channel, texts);
  };
})
