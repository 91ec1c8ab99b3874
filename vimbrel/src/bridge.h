// The Lua functions through which chunks reach the page: _luastdout,
// _luastderr and _luastdwarn send their arguments' texts on an IPC channel,
// _luajs evaluates JavaScript. They act for the running chunk named by the
// script context and do nothing outside every run.
//
// An output message is one call of a page function compiled once per
// environment (compileOutputFunction), with the channel and one JavaScript
// string per value. Each string is what string.format("%q", tostring(v))
// denotes when read back as a Lua quoted literal; Lua's text never runs as
// JavaScript. Where that is provably the value's own bytes (a string, with
// the engine's own tostring and string.format in place and no __tostring
// for strings), the bytes are sent without formatting.
#pragma once

#include <napi.h>

#include "engine_api.h"

// The registration list of the four functions, for luaL_register.
extern const luaL_Reg bridgeFunctions[];

// The C functions of the engine's own tostring and string.format, by which
// the output functions recognise them however the chunk moves them about;
// null where the engine cannot tell (lua_tocfunction or lua_getmetatable
// missing, or the functions are not C functions).
struct EngineFormatters {
  lua_CFunction tostring = nullptr;
  lua_CFunction format = nullptr;
};

// Reads the engine's own formatters from a state whose standard libraries
// were just opened, before any chunk ran. Runs no Lua code.
// stack: unchanged
EngineFormatters findEngineFormatters(lua_State* L, const EngineApi& api, const EngineExtras& extras);

// Compiles the page function of the output channels in env, for its
// AddonData. Throws (node-addon-api's exception mode) if that fails.
Napi::FunctionReference compileOutputFunction(Napi::Env env);

// Sends the value on top of L's stack on "asynchronous-luastderr", as if the
// chunk had called _luastderr with it. Formatting runs in protected mode, so
// this never raises a Lua error, whatever the chunk did to tostring or
// string.format; when the formatting fails or gives no quoted literal, the
// error value's own text (or a description of its type) is sent instead.
// Needs a set script context.
// stack: ... error  ->  ... error
void reportError(lua_State* L);
