// The check of the host's own C functions in the registry.
#include "context/host_functions.h"

#include <cassert>
#include <cstring>

void keepRegistryKey(const EngineApi& api, lua_State* L, const char* key) {
  // lua_next reads the registry raw and makes nothing; a key left on the
  // stack when the loop stops is the one kept.
  api.lua_pushnil(L);
  while (api.lua_next(L, lua::REGISTRYINDEX) != 0) {
    api.lua_settop(L, -2);
    // stack: ... key
    // A key that is no string is never read as one: lua_tolstring would
    // turn a number into a string in place and upset lua_next.
    if (api.lua_type(L, -1) != lua::TSTRING) continue;
    if (std::strcmp(api.lua_tolstring(L, -1, nullptr), key) == 0) return;
  }
}

namespace {

int pushChecked(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* key,
                lua_CFunction function) {
  if (extras.lua_getmetatable == nullptr || extras.lua_tocfunction == nullptr) {
    api.lua_getfield(L, lua::REGISTRYINDEX, key);
    return 0;
  }
  // Deliberately tolerant, both refusals below: a hostile chunk reaches
  // them through the debug library; the caller refuses the call it was to
  // make, and nothing else changes. Without a metatable the registry is read raw, and the key's text is
  // kept (keepRegistryKey), so the lookup makes no string: nothing here
  // runs Lua code or raises.
  if (extras.lua_getmetatable(L, lua::REGISTRYINDEX) != 0) {
    api.lua_settop(L, -2);
    return kHostFunctionTampered;
  }
  api.lua_getfield(L, lua::REGISTRYINDEX, key);
  // stack: ... value
  if (extras.lua_tocfunction(L, -1) != function) {
    api.lua_settop(L, -2);
    return kHostFunctionTampered;
  }
  return 0;
}

}  // namespace

int pushHostFunction(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* key,
                     lua_CFunction function) {
  [[maybe_unused]] const int top = api.lua_gettop(L);
  const int status = pushChecked(api, extras, L, key, function);
  // The check pushes the function it checked, or nothing.
  assert(api.lua_gettop(L) == top + (status == 0 ? 1 : 0) &&
         "the host function check left the stack unbalanced");
  return status;
}
