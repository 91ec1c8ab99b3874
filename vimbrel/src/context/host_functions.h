// The host's own C functions that its C++ code calls through Lua (the
// conversion's walk, runNested): each state's registry keeps them, because
// a C function is called from the Lua stack and the engine need not export
// what would push one directly. A chunk can reach the registry through the
// debug library: it may replace them, remove them, or give the registry a
// metatable whose __index would run (and raise) when the C++ code looks a
// missing key up outside every protected call.
#pragma once

#include "engine/engine_api.h"

// What pushHostFunction did.
enum class HostFunction {
  kPushed,
  // The registry no longer holds the function itself, or has a metatable.
  kTampered,
  // The check ran out of memory.
  kNoMemory,
};

// Pushes `function`, kept in the registry under `key`, when the registry
// still holds it there itself and has no metatable; otherwise pushes
// nothing. The check runs in protected mode, so it never raises (it takes
// memory, and the key's text may have to be made again); after it, the
// lookup runs no Lua code and makes nothing. An engine without lua_cpcall,
// lua_getmetatable or lua_tocfunction cannot be checked: the function is
// then looked up as it stands.
// stack: ...  ->  ... function   (or unchanged)
HostFunction pushHostFunction(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* key,
                              lua_CFunction function);
