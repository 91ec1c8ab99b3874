#include "engine/engine_api.h"

namespace {

// Looks `name` up into `slot`; when it is missing, names it in `*missing`.
template <typename Fn>
bool bind(platform::LibraryHandle module, const char* name, Fn* slot, const char** missing = nullptr) {
  *slot = reinterpret_cast<Fn>(platform::findSymbol(module, name));
  // Written on a failed lookup only: after a success the caller's variable keeps its old value.
  if (*slot == nullptr && missing != nullptr) *missing = name;
  return *slot != nullptr;
}

}  // namespace

bool resolveEngineEntryPoints(platform::LibraryHandle module, EngineEntryPoints* e, const char** missing) {
  // The && chain leaves the slots after a failed lookup unwritten. If initVROOTUTF8 is missing,
  // three slots hold addresses, its own is null and resetScore keeps its earlier value.
  return bind(module, "mountROMFS", &e->mountROMFS, missing) &&
         bind(module, "umountROMFS", &e->umountROMFS, missing) &&
         bind(module, "initVROOTUnicode", &e->initVROOTUnicode, missing) &&
         bind(module, "initVROOTUTF8", &e->initVROOTUTF8, missing) &&
         bind(module, "resetScore", &e->resetScore, missing);
}

bool resolveLuaApi(platform::LibraryHandle module, EngineApi* r, const char** missing) {
  if (r == nullptr) return false;
  // The cast in bind accepts any slot type, so the compiler cannot catch a name paired with the
  // wrong slot or signature.
  return bind(module, "lua_call", &r->lua_call, missing) &&
         bind(module, "lua_close", &r->lua_close, missing) &&
         bind(module, "lua_getfield", &r->lua_getfield, missing) &&
         bind(module, "lua_gettop", &r->lua_gettop, missing) &&
         bind(module, "lua_next", &r->lua_next, missing) &&
         bind(module, "lua_pcall", &r->lua_pcall, missing) &&
         bind(module, "lua_pushinteger", &r->lua_pushinteger, missing) &&
         bind(module, "lua_pushnil", &r->lua_pushnil, missing) &&
         bind(module, "lua_pushstring", &r->lua_pushstring, missing) &&
         bind(module, "lua_pushvalue", &r->lua_pushvalue, missing) &&
         bind(module, "lua_remove", &r->lua_remove, missing) &&
         bind(module, "lua_settop", &r->lua_settop, missing) &&
         bind(module, "lua_toboolean", &r->lua_toboolean, missing) &&
         bind(module, "lua_tolstring", &r->lua_tolstring, missing) &&
         bind(module, "lua_tonumber", &r->lua_tonumber, missing) &&
         bind(module, "lua_type", &r->lua_type, missing) &&
         bind(module, "luaL_error", &r->luaL_error, missing) &&
         bind(module, "luaL_loadstring", &r->luaL_loadstring, missing) &&
         bind(module, "luaL_newstate", &r->luaL_newstate, missing) &&
         bind(module, "luaL_openlibs", &r->luaL_openlibs, missing) &&
         bind(module, "luaL_register", &r->luaL_register, missing);
}

void resolveEngineExtras(platform::LibraryHandle module, EngineExtras* x) {
  bind(module, "lua_checkstack", &x->lua_checkstack);
  bind(module, "lua_topointer", &x->lua_topointer);
  bind(module, "lua_error", &x->lua_error);
  bind(module, "luaL_loadbuffer", &x->luaL_loadbuffer);
  bind(module, "lua_pushlstring", &x->lua_pushlstring);
  bind(module, "lua_sethook", &x->lua_sethook);
  bind(module, "lua_tocfunction", &x->lua_tocfunction);
  bind(module, "lua_getmetatable", &x->lua_getmetatable);
  bind(module, "luaL_getmetafield", &x->luaL_getmetafield);
  bind(module, "lua_cpcall", &x->lua_cpcall);
  bind(module, "lua_pushnumber", &x->lua_pushnumber);
  bind(module, "lua_pushboolean", &x->lua_pushboolean);
  bind(module, "lua_createtable", &x->lua_createtable);
  bind(module, "lua_rawset", &x->lua_rawset);
  bind(module, "lua_rawseti", &x->lua_rawseti);
  bind(module, "lua_rawgeti", &x->lua_rawgeti);
  bind(module, "lua_setfield", &x->lua_setfield);
  bind(module, "lua_getallocf", &x->lua_getallocf);
  bind(module, "lua_setallocf", &x->lua_setallocf);
  bind(module, "lua_gc", &x->lua_gc);
  bind(module, "luaJIT_setmode", &x->luaJIT_setmode);
}
