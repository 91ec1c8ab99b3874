'use strict';
const assert = require('node:assert/strict');

// Asserts that `fn` throws a plain Error (no subclass, no code property)
// with exactly `message`: how both add-ons report their own failures.
function assertPlainError(fn, message, label) {
  assert.throws(
    fn,
    (err) => {
      assert.equal(Object.getPrototypeOf(err), Error.prototype, label);
      assert.equal(err.message, message, label);
      assert.equal('code' in err, false, label);
      return true;
    },
    label,
  );
}

module.exports = { assertPlainError };
