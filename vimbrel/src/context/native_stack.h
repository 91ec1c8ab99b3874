// The native stack a run needs, and the idle levels that stand in for part
// of it when the stack is short.
//
// Lua 5.1 lets C calls nest (a C function that calls Lua: string.gsub's
// call-backs, metamethods called by the interpreter, pcall, a nested
// dostring) 200 deep, and 25 deeper while it handles the error of reaching
// 200; each level's frames are on the native stack of the thread that runs
// the chunk. A worker's thread, near the JavaScript stack limit, has far
// too little stack left for 225 levels of the costliest kind, so before a
// chunk runs, dostring measures the stack left and, when it is short, first
// takes up some of those 225 levels itself, at a fraction of the stack:
// the chunk runs inside that many calls of runNested, and Lua refuses to nest
// deeper than the stack can hold ("C stack overflow", an ordinary Lua
// error). When even that leaves too little, dostring refuses to run.
#pragma once

#include <cstddef>

#include "engine/engine_api.h"

// How many levels runNested takes so that a run fits in `left` bytes of
// native stack, or -1 when it cannot fit.
int idleLevelsFor(size_t left);

// runNested, registered under kRunNestedKey in the Lua registry of every
// state. Called as runNested(levels, chunk, runNested), it calls itself
// (its third argument) `levels` more times, then calls the chunk and
// passes its results back up.
constexpr const char* kRunNestedKey = "vimbrel.runNested";
int runNested(lua_State* L);
extern const luaL_Reg runFunctions[];
