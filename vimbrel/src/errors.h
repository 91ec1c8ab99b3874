// The failures the add-on itself detects reach JavaScript as a plain Error
// (no code property) whose message is the standard text of an error number.
#pragma once

#include <napi.h>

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
}  // namespace errors
