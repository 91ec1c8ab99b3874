// The host's own C functions that its C++ code calls through Lua (the
// conversion's walk, runNested): each state's registry keeps them, because
// a C function is called from the Lua stack and the engine need not export
// what would push one directly. A chunk can reach the registry through the
// debug library: it may replace them, remove them, or give the registry a
// metatable whose __index would run (and raise) when the C++ code looks a
// missing key up outside every protected call.
#pragma once

#include "engine/engine_api.h"

// What pushHostFunction answers when the registry no longer holds the
// function itself, or has a metatable.
constexpr int kHostFunctionTampered = -1;

// Pushes `function`, kept in the registry under `key`, when the registry
// still holds it there itself and has no metatable, and returns 0. The
// check runs in protected mode, so it never raises: when it fails (memory
// ran out, since the key's text may have to be made again; Lua's limit of
// nested C calls was reached) it returns that status with the error value
// pushed instead. After a check that passed, the lookup runs no Lua code
// and makes nothing. When the check finds the function tampered with, it
// pushes nothing and returns kHostFunctionTampered. An engine without
// lua_cpcall, lua_getmetatable or lua_tocfunction cannot be checked: the
// function is then looked up as it stands.
// stack: ...  ->  ... function   (or ... error, or unchanged)
int pushHostFunction(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* key,
                     lua_CFunction function);
