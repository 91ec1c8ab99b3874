/*
 * Looks up three library functions in the globals table and keeps their C function pointers,
 * leaving null whatever it cannot reach.
 */
#include "engine/formatters.h"

EngineFormatters findEngineFormatters(lua_State* L, const EngineApi& api, const EngineExtras& extras) {
  EngineFormatters own;
  if (extras.lua_tocfunction == nullptr || extras.lua_getmetatable == nullptr) return own;
  const int top = api.lua_gettop(L);
  // Only through tables without metatables, so that no Lua code runs.
  if (extras.lua_getmetatable(L, lua::GLOBALSINDEX) == 0) {
    api.lua_getfield(L, lua::GLOBALSINDEX, "tostring");
    own.tostring = extras.lua_tocfunction(L, -1);
    api.lua_getfield(L, lua::GLOBALSINDEX, "string");
    // The type is checked first because a missing library is nil here, and indexing nil raises a
    // Lua error.
    if (api.lua_type(L, -1) == lua::TTABLE && extras.lua_getmetatable(L, -1) == 0) {
      api.lua_getfield(L, -1, "format");
      own.format = extras.lua_tocfunction(L, -1);
    }
    api.lua_getfield(L, lua::GLOBALSINDEX, "debug");
    if (api.lua_type(L, -1) == lua::TTABLE && extras.lua_getmetatable(L, -1) == 0) {
      api.lua_getfield(L, -1, "traceback");
      own.traceback = extras.lua_tocfunction(L, -1);
    }
  }
  // Drops at most five pushed values, counting a metatable that a failed check left on the stack.
  api.lua_settop(L, top);
  return own;
}
