// What the execution of a run leaves (plain C++ data, made on the thread
// that ran the chunk), and the LuaError made of a failure (on the page's
// thread).
#pragma once

#include <napi.h>

#include <string>

// How a run failed; the names are the LuaError codes.
enum class RunFailure { kNone, kSyntax, kRuntime, kMemory, kTimeout, kBudget, kAbort };
const char* failureCode(RunFailure failure);

struct RunOutcome {
  // False when the environment was stopping while the run waited for the
  // script lock: nothing ran, and the call ends quietly.
  bool ran = false;
  // A refusal of the host's own (errors/messages.h), thrown as a plain Error.
  const char* refusal = nullptr;
  RunFailure failure = RunFailure::kNone;
  // The error value's text (a string's bytes, else tostring's), and
  // whether the value is a string (a LuaError then has no `value`).
  std::string message;
  bool stringError = false;
  // The engine's debug.traceback at the failure, where it made one.
  bool hasTraceback = false;
  std::string traceback;
  // Where the results are on the Lua stack (first..first+count-1), or the
  // error value (at first).
  int first = 0;
  int count = 0;
};

// Compiles the LuaError class (run/lua_error.js) in env into `*luaError`.
// Returns the failed call's status (its exception left pending), or napi_ok.
napi_status compileLuaErrorClass(napi_env env, napi_ref* luaError) noexcept;

// A LuaError for the failure in `outcome`, with `value` (the error value
// converted; null when it is a string) and the traceback. Throws a
// Napi::Error when a Node-API call fails.
napi_value makeLuaError(napi_env env, napi_ref luaError, const RunOutcome& outcome, napi_value value);
