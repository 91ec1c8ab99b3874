// bridge/: the functions that Lua code calls by name (bridgeFunctions, put
// in _G; the host's other C functions live in convert/, run/ and context/,
// and all are registered in LuaObject's openLibraries: docs/design.md, "The
// functions Lua calls", which also maps the layers). _luastdout, _luastderr and _luastdwarn
// send their arguments' texts on an IPC channel (output.cpp), _luajs
// evaluates JavaScript (luajs.cpp); a failed chunk's error value is
// reported on the error channel (error_report.cpp). They act for the
// running chunk that the context names (context/) and do nothing outside
// every run. page.* is their shared side of the page, quoted.* the pure
// reader of Lua's quoted literals.
//
// Lua's error rules hold here: no C++ exception leaves a function of this
// folder. The functions that Lua calls hold plain values only (a Lua error,
// longjmp or the engine's own unwinding, may leave them at any Lua call, so
// they are not noexcept either); the code that owns C++ objects makes no
// Lua call that can raise, is noexcept, and catches everything. A
// JavaScript exception that page code leaves pending is cleared and
// dropped (errors::clearPendingException). So this folder includes
// errors/messages.h and errors/pending.h, never errors/raise.h.
//
// An output message is one call of a page function compiled once per
// environment (compileOutputFunction, from output.js), with the channel and
// one JavaScript string per value. Each string is what
// string.format("%q", tostring(v)) denotes when read back as a Lua quoted
// literal; Lua's text never runs as JavaScript. Where that is provably the
// value's own bytes (a string, with the engine's own tostring and
// string.format in place and no __tostring for strings), the bytes are
// sent without formatting.
#pragma once

#include <node_api.h>

#include "engine/engine_api.h"

// The four functions, and their registration list for luaL_register.
int luastdout(lua_State* L);
int luastderr(lua_State* L);
int luastdwarn(lua_State* L);
int luajs(lua_State* L);
extern const luaL_Reg bridgeFunctions[];

// Compiles the page function of the output channels in env into `*output`.
// Returns the failed call's status (its exception left pending), or napi_ok.
napi_status compileOutputFunction(napi_env env, napi_ref* output) noexcept;

// Compiles the factory of setOutput's destinations (destination.js) in env
// into `*factory`: called with fn, it gives a function that the bridge
// calls as it calls the page function, and that calls fn(channel, texts).
napi_status compileOutputDestination(napi_env env, napi_ref* factory) noexcept;

// Sends the value on top of L's stack on "asynchronous-luastderr", as if the
// chunk had called _luastderr with it. Formatting runs in protected mode, so
// this never raises a Lua error, whatever the chunk did to tostring or
// string.format; when the formatting fails or gives no quoted literal, the
// error value's own text (or a description of its type) is sent instead.
// Needs a running chunk in the context.
// stack: ... error  ->  ... error
void reportError(lua_State* L) noexcept;
