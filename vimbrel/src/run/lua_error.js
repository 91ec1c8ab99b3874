// The class of the errors that run throws for a failed chunk, compiled once
// per environment and exported as LuaError. The add-on defines `code`,
// `value` and `traceback` on each instance it makes.
(function () {
  class LuaError extends Error {}
  Object.defineProperty(LuaError.prototype, 'name', { value: 'LuaError', writable: true, configurable: true });
  return LuaError;
})()
