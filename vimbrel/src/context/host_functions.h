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

// Leaves the registry's own string `key` on L's stack, so that the text
// lives as long as the state whatever a chunk does to the registry: a
// lookup of the key then never has to make it again (which could fail for
// memory). Called as the state opens, below everything a chunk can reach.
// Runs no Lua code and makes nothing.
// stack: ...  ->  ... key   (or unchanged when the registry lacks it)
void keepRegistryKey(const EngineApi& api, lua_State* L, const char* key);

// Pushes `function`, kept in the registry under `key` (whose text
// keepRegistryKey kept), when the registry still holds it there itself and
// has no metatable, and returns 0. The check and the read are one: the
// value pushed is the one checked, and nothing in between runs Lua code,
// makes anything or raises. When the check finds the function tampered
// with, it pushes nothing and returns kHostFunctionTampered. An engine
// without lua_getmetatable or lua_tocfunction cannot be checked: the
// function is then looked up as it stands.
// stack: ...  ->  ... function   (or unchanged)
int pushHostFunction(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* key,
                     lua_CFunction function);
