/*
 * Turns the options object a JavaScript caller passes into plain fields of a RunOptions.
 * readRunOptions walks the object's own keys one at a time, checks the name, then hands the value
 * to a small helper that tests its type and converts it. A bad value leaves through a thrown
 * error, so fields set by earlier keys keep their new values in the caller's struct. Fields whose
 * option is absent are not touched and keep what the caller put there.
 */
#include "run/options.h"

#include <cmath>
#include <cstring>

#include "errors/raise.h"

namespace {

// Never returning is part of the contract: callers go straight on to convert the value, and oneOf
// ends on this call without a return.
[[noreturn]] void badOption(napi_env env, const std::string& name, const char* what) {
  errors::raiseTypeError(Napi::Env(env), ("The \"" + name + "\" option must be " + what).c_str());
}

[[noreturn]] void outOfRange(napi_env env, const std::string& name, const char* what) {
  throw Napi::RangeError::New(Napi::Env(env), "The \"" + name + "\" option must be " + what);
}

napi_valuetype typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  errors::check(env, napi_typeof(env, value, &type));
  return type;
}

// Asks for the byte length first, then copies. Node-API ends the copy with a NUL, hence length +
// 1: that byte lands on the string's own terminator.
std::string stringOf(napi_env env, napi_value value) {
  size_t length = 0;
  errors::check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
  std::string text(length, '\0');
  errors::check(env, napi_get_value_string_utf8(env, value, &text[0], length + 1, &length));
  return text;
}

// A positive number: a count or size (whole) or a time; Infinity means
// no limit (false).
bool positive(napi_env env, const std::string& name, napi_value value, bool whole, double* out) {
  if (typeOf(env, value) != napi_number) badOption(env, name, "a number");
  double n = 0;
  errors::check(env, napi_get_value_double(env, value, &n));
  // `*out` stays as it was here, so the caller's n remains 0.
  if (n == INFINITY) return false;
  // Written as !(n > 0) so that NaN is refused along with 0 and negatives. The upper bound is
  // 2^53, past which a double cannot hold every whole number; 2^53 itself passes, 1.5 passes only
  // when `whole` is false.
  if (!(n > 0) || (whole && (n != std::floor(n) || n > 9007199254740992.0))) {
    outOfRange(env, name, whole ? "a positive integer or Infinity" : "a positive number or Infinity");
  }
  *out = n;
  return true;
}

// Nothing is coerced: 0, null or "true" raises a TypeError.
bool boolean(napi_env env, const std::string& name, napi_value value) {
  if (typeOf(env, value) != napi_boolean) badOption(env, name, "a boolean");
  bool b = false;
  errors::check(env, napi_get_value_bool(env, value, &b));
  return b;
}

// Which of `a` and `b` the string `value` is (false, true).
bool oneOf(napi_env env, const std::string& name, napi_value value, const char* a, const char* b,
           const char* what) {
  if (typeOf(env, value) != napi_string) badOption(env, name, what);
  const std::string text = stringOf(env, value);
  if (text == a) return false;
  if (text == b) return true;
  badOption(env, name, what);
}

}  // namespace

void readRunOptions(napi_env env, napi_value options, RunOptions& out, napi_value* args, napi_value* signal) {
  *args = nullptr;
  if (signal != nullptr) *signal = nullptr;
  const napi_valuetype type = typeOf(env, options);
  if (type == napi_undefined) return;
  // null lands here too, since its type is napi_null, not napi_object.
  if (type != napi_object) errors::raiseTypeError(Napi::Env(env), "The options must be an object");
  napi_value names;
  uint32_t count = 0;
  // Index keys must come back as strings because stringOf accepts nothing else: the array [5] is
  // reported as an unknown option "0".
  errors::check(env, napi_get_all_property_names(
                         env, options, napi_key_own_only,
                         static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                         napi_key_numbers_to_strings, &names));
  errors::check(env, napi_get_array_length(env, names, &count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key, value;
    errors::check(env, napi_get_element(env, names, i, &key));
    const std::string name = stringOf(env, key);
    // Read once, so a getter cannot give the checks one value and the conversion another.
    errors::check(env, napi_get_property(env, options, key, &value));
    // Names are checked before values, so a misspelt option raises even when it is undefined.
    // `signal` passes only with a place to store it, which the write through that pointer below
    // relies on.
    if (name != "args" && name != "name" && name != "results" && name != "strings" && name != "arrays" &&
        name != "timeout" && name != "instructions" && name != "memory" && name != "binary" &&
        name != "wait" && (name != "signal" || signal == nullptr)) {
      errors::raiseTypeError(Napi::Env(env), ("Unknown option \"" + name + "\"").c_str());
    }
    if (typeOf(env, value) == napi_undefined) continue;
    double n = 0;
    if (name == "args") {
      bool array = false;
      errors::check(env, napi_is_array(env, value, &array));
      if (!array) badOption(env, name, "an array");
      *args = value;
    } else if (name == "name") {
      if (typeOf(env, value) != napi_string) badOption(env, name, "a string");
      out.named = true;
      out.name = "@" + stringOf(env, value);
    } else if (name == "results") {
      out.allResults = oneOf(env, name, value, "first", "all", "'first' or 'all'");
    } else if (name == "strings") {
      out.stringsAsText = oneOf(env, name, value, "buffer", "text", "'buffer' or 'text'");
    } else if (name == "arrays") {
      out.arrays = boolean(env, name, value);
    } else if (name == "binary") {
      out.binary = boolean(env, name, value);
    } else if (name == "wait") {
      if (typeOf(env, value) != napi_number) badOption(env, name, "a number");
      errors::check(env, napi_get_value_double(env, value, &n));
      if (!(n >= 0)) outOfRange(env, name, "0 or more milliseconds, or Infinity");
      // NaN and negatives were refused above, so -1 can only mean an endless wait.
      out.waitMs = n == INFINITY ? -1 : n;
    } else if (name == "signal") {
      // An AbortSignal, told apart as Node's own APIs do: by its aborted
      // flag and its listener methods.
      napi_value aborted, listen;
      bool isObject = typeOf(env, value) == napi_object;
      if (isObject) {
        errors::check(env, napi_get_named_property(env, value, "aborted", &aborted));
        errors::check(env, napi_get_named_property(env, value, "addEventListener", &listen));
      }
      // The order matters: `aborted` and `listen` are unset unless isObject is true.
      if (!isObject || typeOf(env, aborted) != napi_boolean || typeOf(env, listen) != napi_function) {
        badOption(env, name, "an AbortSignal");
      }
      *signal = value;
      out.abortable = true;
    } else if (name == "timeout") {
      out.timed = positive(env, name, value, false, &n);
      out.timeoutMs = n;
    } else if (name == "instructions") {
      out.counted = positive(env, name, value, true, &n);
      // At most 2^53, so the cast fits; Infinity gives counted false and a count of 0.
      out.instructions = static_cast<uint64_t>(n);
    } else if (name == "memory") {
      // Beyond what a process can hold: no limit.
      out.capped = positive(env, name, value, true, &n) && n < static_cast<double>(SIZE_MAX);
      // Converted only below SIZE_MAX, as casting a double that size_t cannot hold is undefined.
      if (out.capped) out.memory = static_cast<size_t>(n);
    }
  }
}
