// The add-on's messages: every text it gives and every status _luajs
// returns, by name, platform/'s own texts included. It depends on nothing,
// so every layer may include it. The two helpers by which code here meets a
// failure live beside it, each in its own header, so that a folder's
// includes show its rule (docs/design.md, "Error rules"): errors/raise.h
// (fail with a JavaScript exception) and errors/pending.h (clear what is
// pending and go on).
#pragma once

#include <string>

namespace errors {

// Failures that reach JavaScript as a plain Error (no code property) whose
// message is the standard text of an error number.
constexpr const char* kInvalidArgument = "Invalid argument";      // EINVAL, 22
constexpr const char* kNoSuchFile = "No such file or directory";  // ENOENT, 2
constexpr const char* kNoSuchDevice = "No such device";           // ENODEV, 19
constexpr const char* kBusy = "Device or resource busy";          // EBUSY, 16
constexpr const char* kNoMemory = "Cannot allocate memory";       // ENOMEM, 12
constexpr const char* kNotSupported = "Operation not supported";  // ENOTSUP, 95
// No error number says these; the text says what happened or what to do.
constexpr const char* kNoStack = "Not enough native stack left to run Lua";
constexpr const char* kTooDeep = "Lua table nested too deeply";
// What the converter's defineOwn throws when it cannot define a property;
// the builder's call fails with it and the conversion is built again
// through Node-API, so no page sees it.
constexpr const char* kNotDefined = "The property could not be defined";
// What dostring and run throw for a C++ exception that is no std::exception,
// as node-addon-api's wrapper of the other methods says it.
constexpr const char* kNativeException = "A native exception was thrown";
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

// platform/'s texts: why a library could not be loaded when the system
// gives no text of its own, and the code it gave.
constexpr const char* kEmptyPath = "empty path";
constexpr const char* kDlopenFailed = "dlopen failed";
inline std::string errorCodeText(unsigned long code) { return "(error " + std::to_string(code) + ")"; }

}  // namespace errors
