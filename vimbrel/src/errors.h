// The failures the add-on itself detects reach JavaScript as a plain Error
// (no code property) whose message is the standard text of an error number.
#pragma once

#include <napi.h>

#include <string>

namespace errors {
constexpr const char* kInvalidArgument = "Invalid argument";          // EINVAL, 22
constexpr const char* kNoSuchFile = "No such file or directory";      // ENOENT, 2
constexpr const char* kNoSuchDevice = "No such device";               // ENODEV, 19
constexpr const char* kBusy = "Device or resource busy";              // EBUSY, 16
constexpr const char* kNoMemory = "Cannot allocate memory";           // ENOMEM, 12
// No error number says this; the text says what to do about it.
constexpr const char* kNoStack = "Not enough native stack left to run Lua";

[[noreturn]] inline void raise(Napi::Env env, const char* message) {
  throw Napi::Error::New(env, message);
}

// The same Error, carrying why as its `cause`: an own property that is
// writable, configurable and not enumerable, as `new Error(message,
// { cause })` makes it.
[[noreturn]] inline void raiseWithCause(Napi::Env env, const char* message, const std::string& cause) {
  Napi::Error error = Napi::Error::New(env, message);
  error.Value().DefineProperty(Napi::PropertyDescriptor::Value(
      "cause", Napi::String::New(env, cause), static_cast<napi_property_attributes>(napi_writable | napi_configurable)));
  throw error;
}
}  // namespace errors
