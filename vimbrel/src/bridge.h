// The Lua functions through which chunks reach the page: _luastdout,
// _luastderr and _luastdwarn send their arguments' texts on an IPC channel,
// _luajs evaluates JavaScript. They act for the running chunk named by the
// script context and do nothing outside every run.
//
// An output message is one call of a page function compiled once per
// environment (compileOutputFunction), with the channel and one JavaScript
// string per value. Each string is what string.format("%q", tostring(v))
// denotes when read back as a Lua quoted literal; Lua's text never runs as
// JavaScript.
#pragma once

#include <napi.h>

#include "engine_api.h"

// The registration list of the four functions, for luaL_register.
extern const luaL_Reg bridgeFunctions[];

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
