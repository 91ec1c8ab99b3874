/*
 * Looks up a library's exports by name and stores their addresses in tables of function pointers.
 * The engine's own functions and the Lua API are required, and a bool tells whether the whole set
 * was found, though not which name was missing. The extras are optional, and a null slot is the
 * only sign that one is absent.
 */
#include "engine_api.h"

namespace {

// Fn is deduced from the slot, so the found address takes the slot's own pointer type. The slot is
// overwritten even on failure, with null.
template <typename Fn>
bool bind(platform::LibraryHandle module, const char* name, Fn* slot) {
  *slot = reinterpret_cast<Fn>(platform::findSymbol(module, name));
  return *slot != nullptr;
}

}  // namespace

bool resolveEngineEntryPoints(platform::LibraryHandle module, EngineEntryPoints* e) {
  // Stops at the first missing name: without umountROMFS, mountROMFS is already set and the last
  // three slots are untouched, so a false result means a partly filled table.
  return bind(module, "mountROMFS", &e->mountROMFS) &&
         bind(module, "umountROMFS", &e->umountROMFS) &&
         bind(module, "initVROOTUnicode", &e->initVROOTUnicode) &&
         bind(module, "initVROOTUTF8", &e->initVROOTUTF8) &&
         bind(module, "resetScore", &e->resetScore);
}

bool resolveLuaApi(platform::LibraryHandle module, EngineApi* r) {
  if (r == nullptr) return false;
  return bind(module, "lua_call", &r->lua_call) &&
         bind(module, "lua_close", &r->lua_close) &&
         bind(module, "lua_getfield", &r->lua_getfield) &&
         bind(module, "lua_gettop", &r->lua_gettop) &&
         bind(module, "lua_next", &r->lua_next) &&
         bind(module, "lua_pcall", &r->lua_pcall) &&
         bind(module, "lua_pushinteger", &r->lua_pushinteger) &&
         bind(module, "lua_pushnil", &r->lua_pushnil) &&
         bind(module, "lua_pushstring", &r->lua_pushstring) &&
         bind(module, "lua_pushvalue", &r->lua_pushvalue) &&
         bind(module, "lua_remove", &r->lua_remove) &&
         bind(module, "lua_settop", &r->lua_settop) &&
         bind(module, "lua_toboolean", &r->lua_toboolean) &&
         bind(module, "lua_tolstring", &r->lua_tolstring) &&
         bind(module, "lua_tonumber", &r->lua_tonumber) &&
         bind(module, "lua_type", &r->lua_type) &&
         bind(module, "luaL_error", &r->luaL_error) &&
         bind(module, "luaL_loadstring", &r->luaL_loadstring) &&
         bind(module, "luaL_newstate", &r->luaL_newstate) &&
         bind(module, "luaL_openlibs", &r->luaL_openlibs) &&
         bind(module, "luaL_register", &r->luaL_register);
}

// Results are ignored on purpose, as a missing export here is no failure and the remaining lookups
// still run.
void resolveEngineExtras(platform::LibraryHandle module, EngineExtras* x) {
  bind(module, "lua_checkstack", &x->lua_checkstack);
  bind(module, "lua_topointer", &x->lua_topointer);
  bind(module, "lua_error", &x->lua_error);
  bind(module, "luaL_loadbuffer", &x->luaL_loadbuffer);
  bind(module, "lua_pushlstring", &x->lua_pushlstring);
  bind(module, "lua_sethook", &x->lua_sethook);
  bind(module, "lua_cpcall", &x->lua_cpcall);
}
