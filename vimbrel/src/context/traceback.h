// The message handler of run's protected call: it keeps the traceback of
// the failure in the thread's context, as the engine's own debug.traceback
// writes it, and leaves the error value as it is.
#pragma once

#include "engine/engine_api.h"

// Registered under kTracebackKey in the Lua registry of every state.
// Never raises: the traceback is made in protected mode, and is left out
// where the chunk replaced debug.traceback (or gave _G or debug a
// metatable), where the engine has no debug.traceback, or when memory runs
// out. Plain locals only.
// stack: error  ->  error
constexpr const char* kTracebackKey = "vimbrel.traceback";
int keepTraceback(lua_State* L);
extern const luaL_Reg tracebackFunctions[];
