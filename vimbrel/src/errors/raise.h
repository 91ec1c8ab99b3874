// Fail with a JavaScript exception: raise it as a C++ Napi::Error
// (node-addon-api's exception mode), which becomes the exception at the
// callback's boundary. Only code that JavaScript calls includes this: the
// class, run/ and the converter's builders (docs/design.md, "Error rules").
#pragma once

#include <napi.h>

#include <string>

namespace errors {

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

}  // namespace errors
