// The add-on's error vocabulary: every message it gives and every status
// _luajs returns, by name, and the helper for each of the two rules by
// which code here meets a failure:
// - fail: raise a JavaScript exception as a C++ Napi::Error (node-addon-api's
//   exception mode), which becomes the exception at the callback's boundary
//   (raise, raiseWithCause, check). Only code that JavaScript calls does so.
// - go on: take and drop the JavaScript exception that page code left
//   pending, so that nothing trips the next Node-API call
//   (clearPendingException). Code that Lua calls, and fallbacks, do so.
// See docs/design.md for which folder runs under which rule.
#pragma once

#include <napi.h>

#include <string>

namespace errors {

// Failures that reach JavaScript as a plain Error (no code property) whose
// message is the standard text of an error number.
constexpr const char* kInvalidArgument = "Invalid argument";          // EINVAL, 22
constexpr const char* kNoSuchFile = "No such file or directory";      // ENOENT, 2
constexpr const char* kNoSuchDevice = "No such device";               // ENODEV, 19
constexpr const char* kBusy = "Device or resource busy";              // EBUSY, 16
constexpr const char* kNoMemory = "Cannot allocate memory";           // ENOMEM, 12
constexpr const char* kNotSupported = "Operation not supported";   // ENOTSUP, 95
// No error number says these; the text says what happened or what to do.
constexpr const char* kNoStack = "Not enough native stack left to run Lua";
constexpr const char* kTooDeep = "Lua table nested too deeply";
// What the converter's defineOwn throws when it cannot define a property;
// the builder's call fails with it and the conversion is built again
// through Node-API, so no page sees it.
constexpr const char* kNotDefined = "The property could not be defined";
// The one TypeError: the constructor's path argument is no string.
constexpr const char* kStringExpected = "A string was expected";

// What the error report sends for an error value that has no text of its
// own (no string, no number), as Lua's own interpreter says it.
inline std::string errorObjectText(const char* typeName) {
  return std::string("(error object is a ") + typeName + " value)";
}

// Lua errors that the add-on raises in a chunk.
constexpr const char* kEnvironmentGone = "the JavaScript environment is shutting down";
// An asynchronous run whose signal aborted it: the Lua error, and the
// message of the rejection (Node's own AbortError text).
constexpr const char* kAborted = "The operation was aborted";
constexpr const char* kAbortCode = "ABORT_ERR";
constexpr const char* kNotAString = "'tostring' must return a string to 'print'";
constexpr const char* kLuaNoMemory = "not enough memory";
// What the hook raises once a run's timeout or instruction budget is spent.
constexpr const char* kLuaTimeout = "the run's timeout is spent";
constexpr const char* kLuaBudget = "the run's instruction budget is spent";
// What run says of a precompiled chunk that the options do not let through.
constexpr const char* kBinaryChunk = "attempt to load a binary chunk (binary is false)";

// What _luajs returns as its status (its second result).
constexpr int kJsOk = 0;
// The code threw, or could not be run (EINVAL); the message comes third.
constexpr int kJsFailed = 22;
// The argument is neither a string nor a number.
constexpr int kJsNoCode = 1025;

// ---- Fail with a JavaScript exception.

[[noreturn]] inline void raise(Napi::Env env, const char* message) { throw Napi::Error::New(env, message); }

[[noreturn]] inline void raiseTypeError(Napi::Env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

// The same Error, carrying why as its `cause`: an own property that is
// writable, configurable and not enumerable, as `new Error(message,
// { cause })` makes it.
[[noreturn]] inline void raiseWithCause(Napi::Env env, const char* message, Napi::Value cause) {
  Napi::Error error = Napi::Error::New(env, message);
  error.Value().DefineProperty(Napi::PropertyDescriptor::Value(
      "cause", cause, static_cast<napi_property_attributes>(napi_writable | napi_configurable)));
  throw error;
}

[[noreturn]] inline void raiseWithCause(Napi::Env env, const char* message, const std::string& cause) {
  raiseWithCause(env, message, Napi::String::New(env, cause));
}

// Raises for a failed Node-API call: the exception it left pending, or an
// Error with Node-API's own account of the failure.
inline void check(napi_env env, napi_status status) {
  if (status != napi_ok) throw Napi::Error::New(env);
}

// ---- Clear what is pending and go on.

// Takes the exception pending in env, if any, into `*thrown` (when given)
// and drops it. Returns whether one was pending. Never throws.
inline bool clearPendingException(napi_env env, napi_value* thrown = nullptr) noexcept {
  bool pending = false;
  napi_value ignored;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return false;
  return napi_get_and_clear_last_exception(env, thrown != nullptr ? thrown : &ignored) == napi_ok;
}

}  // namespace errors
