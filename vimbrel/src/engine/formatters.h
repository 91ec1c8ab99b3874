// The engine's own tostring and string.format, told apart from anything a
// chunk puts in their place by the C functions they run.
#pragma once

#include "engine/engine_api.h"

// The C functions of the engine's own tostring and string.format, by which
// the output functions recognise them however the chunk moves them about;
// null where the engine cannot tell (lua_tocfunction or lua_getmetatable
// missing, or the functions are not C functions).
struct EngineFormatters {
  lua_CFunction tostring = nullptr;
  lua_CFunction format = nullptr;
  // debug.traceback, for the traceback of a failed run.
  lua_CFunction traceback = nullptr;
};

// Reads the engine's own formatters from a state whose standard libraries
// were just opened, before any chunk ran. Runs no Lua code.
// stack: unchanged
EngineFormatters findEngineFormatters(lua_State* L, const EngineApi& api, const EngineExtras& extras);
