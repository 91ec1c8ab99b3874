// The Lua functions through which chunks reach the page: _luastdout,
// _luastderr and _luastdwarn send their arguments' texts on an IPC channel,
// _luajs evaluates JavaScript. They act for the running chunk named by the
// script context and do nothing outside every run.
#pragma once

#include "engine_api.h"

// The registration list of the four functions, for luaL_register.
extern const luaL_Reg bridgeFunctions[];

// Sends the value on top of L's stack on "asynchronous-luastderr", as if the
// chunk had called _luastderr with it. Formatting runs in protected mode, so
// this never raises a Lua error, whatever the chunk did to tostring or
// string.format; when the formatting fails, the error value's own text (or
// a description of its type) is sent instead. Needs a set script context.
// stack: ... error  ->  ... error
void reportError(lua_State* L);
