// The check of the host's own C functions in the registry.
#include "context/host_functions.h"

namespace {

// What one check asks and answers. lua_cpcall hands its function only a
// light userdata, which the required API cannot read: the check finds its
// question here instead. Checks never nest (one runs no Lua code).
struct Check {
  const EngineApi& api;
  const EngineExtras& extras;
  const char* key;
  lua_CFunction function;
  bool held;
};
thread_local Check* checking = nullptr;

// Runs under lua_cpcall. Plain locals only.
// stack: (its own)
int checkEntry(lua_State* L) {
  Check* check = checking;
  checking = nullptr;
  if (check == nullptr) return 0;
  // Without a metatable the registry is read raw: no Lua code runs.
  if (check->extras.lua_getmetatable(L, lua::REGISTRYINDEX) == 0) {
    check->api.lua_getfield(L, lua::REGISTRYINDEX, check->key);
    check->held = check->extras.lua_tocfunction(L, -1) == check->function;
  }
  return 0;
}

}  // namespace

int pushHostFunction(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* key,
                     lua_CFunction function) {
  if (extras.lua_cpcall == nullptr || extras.lua_getmetatable == nullptr || extras.lua_tocfunction == nullptr) {
    api.lua_getfield(L, lua::REGISTRYINDEX, key);
    return 0;
  }
  Check check{api, extras, key, function, false};
  checking = &check;
  const int status = extras.lua_cpcall(L, checkEntry, nullptr);
  checking = nullptr;
  // stack: ... [error]
  if (status != 0) return status;
  if (!check.held) return kHostFunctionTampered;
  // The registry holds the function under this key, so the key's text
  // exists and the lookup finds it without a metatable's help.
  api.lua_getfield(L, lua::REGISTRYINDEX, key);
  return 0;
}
