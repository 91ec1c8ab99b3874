// engine/: binding the engine library (its level: docs/design.md, "Layers"). It
// knows Lua's C API and nothing of Node-API; nothing here throws or makes a
// Lua call (formatters.* reads the opened state without running Lua code).
//
// The binary interface of the engine library: its own five entry points and
// the Lua 5.1 C API it exports. The types are declared here rather than taken
// from an engine's headers, because the add-on binds to whatever library it
// is given at run time; they match Lua 5.1's lua.h and lauxlib.h. Every
// function uses the C calling convention (the caller removes the arguments).
#pragma once

#include <cstddef>

#include "platform/platform.h"

extern "C" {
struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);
typedef double lua_Number;
typedef std::ptrdiff_t lua_Integer;
struct luaL_Reg {
  const char* name;
  lua_CFunction func;
};
// Only a pointer to it is ever passed; the hook never reads it.
struct lua_Debug;
typedef void (*lua_Hook)(lua_State* L, lua_Debug* ar);
typedef void* (*lua_Alloc)(void* ud, void* ptr, size_t osize, size_t nsize);
}

namespace lua {
constexpr int REGISTRYINDEX = -10000;
constexpr int GLOBALSINDEX = -10002;
constexpr int MULTRET = -1;
constexpr int TNONE = -1;
constexpr int TNIL = 0;
constexpr int TBOOLEAN = 1;
constexpr int TLIGHTUSERDATA = 2;
constexpr int TNUMBER = 3;
constexpr int TSTRING = 4;
constexpr int TTABLE = 5;
constexpr int TFUNCTION = 6;
constexpr int TUSERDATA = 7;
constexpr int TTHREAD = 8;
// Free stack slots that Lua guarantees to a C function and to a new state.
constexpr int MINSTACK = 20;
// The statuses of a load or protected call: a runtime error, a syntax
// error, memory exhausted, an error in the error handler.
constexpr int ERRRUN = 2;
constexpr int ERRSYNTAX = 3;
constexpr int ERRMEM = 4;
constexpr int ERRERR = 5;
// lua_sethook's mask bit for a hook called every `count` instructions.
constexpr int MASKCOUNT = 1 << 3;
}  // namespace lua

// The engine's own exports.
struct EngineEntryPoints {
  int (*mountROMFS)(const char* archive, const char* mountPoint);
  int (*umountROMFS)(const char* mountPoint);
  void* initVROOTUnicode;  // required, never called
  int (*initVROOTUTF8)(const char* root);
  int (*resetScore)();
};

// The Lua 5.1 API entry points, in a fixed order.
struct EngineApi {
  void (*lua_call)(lua_State* L, int nargs, int nresults);
  void (*lua_close)(lua_State* L);
  void (*lua_getfield)(lua_State* L, int idx, const char* k);
  int (*lua_gettop)(lua_State* L);
  int (*luaL_error)(lua_State* L, const char* fmt, ...);
  int (*lua_next)(lua_State* L, int idx);
  int (*lua_pcall)(lua_State* L, int nargs, int nresults, int errfunc);
  void (*lua_pushinteger)(lua_State* L, lua_Integer n);
  void (*lua_pushnil)(lua_State* L);
  void (*lua_pushstring)(lua_State* L, const char* s);
  void (*lua_pushvalue)(lua_State* L, int idx);
  void (*lua_remove)(lua_State* L, int idx);
  void (*lua_settop)(lua_State* L, int idx);
  int (*lua_toboolean)(lua_State* L, int idx);
  const char* (*lua_tolstring)(lua_State* L, int idx, size_t* len);
  lua_Number (*lua_tonumber)(lua_State* L, int idx);
  int (*lua_type)(lua_State* L, int idx);
  int (*luaL_loadstring)(lua_State* L, const char* s);
  lua_State* (*luaL_newstate)();
  void (*luaL_openlibs)(lua_State* L);
  void (*luaL_register)(lua_State* L, const char* libname, const luaL_Reg* l);
};

// Lua API entry points that every Lua 5.1 build exports but that an engine
// is not required to offer. They are looked up beside the required ones and
// are null when missing; the code that uses them has a fallback.
struct EngineExtras {
  int (*lua_checkstack)(lua_State* L, int extra);
  const void* (*lua_topointer)(lua_State* L, int idx);
  int (*lua_error)(lua_State* L);
  // Whole texts, NUL bytes included; without them texts end at a NUL.
  int (*luaL_loadbuffer)(lua_State* L, const char* buff, size_t sz, const char* name);
  void (*lua_pushlstring)(lua_State* L, const char* s, size_t len);
  // The count hook that ends a chunk when its environment goes away.
  int (*lua_sethook)(lua_State* L, lua_Hook func, int mask, int count);
  // What the output functions need to see that a string's formatted text
  // is the string itself; without them every value takes the full path.
  lua_CFunction (*lua_tocfunction)(lua_State* L, int idx);
  int (*lua_getmetatable)(lua_State* L, int idx);
  int (*luaL_getmetafield)(lua_State* L, int obj, const char* e);
  // Opening a state in protected mode.
  int (*lua_cpcall)(lua_State* L, lua_CFunction func, void* ud);
  // What run's arguments are made with.
  void (*lua_pushnumber)(lua_State* L, lua_Number n);
  void (*lua_pushboolean)(lua_State* L, int b);
  void (*lua_createtable)(lua_State* L, int narr, int nrec);
  void (*lua_rawset)(lua_State* L, int idx);
  void (*lua_rawseti)(lua_State* L, int idx, int n);
  void (*lua_rawgeti)(lua_State* L, int idx, int n);
  // Keeping the engine's own debug.sethook (and LuaJIT's jit.on) in the
  // registry, behind the host's guard of them.
  void (*lua_setfield)(lua_State* L, int idx, const char* k);
  // The memory cap of a run: the state's allocator, swapped for the run.
  lua_Alloc (*lua_getallocf)(lua_State* L, void** ud);
  void (*lua_setallocf)(lua_State* L, lua_Alloc f, void* ud);
  // The collection that follows a run the cap failed.
  int (*lua_gc)(lua_State* L, int what, int data);
  // LuaJIT's mode switch: a run with a budget runs with the compiler off,
  // since compiled code calls no hooks.
  int (*luaJIT_setmode)(lua_State* L, int idx, int mode);
};

// Looks up the five engine entry points in their order, stopping at the
// first that is missing. Returns whether all were found; when one is
// missing, `*missing` (if given) names it.
bool resolveEngineEntryPoints(platform::LibraryHandle module, EngineEntryPoints* entries,
                              const char** missing = nullptr);

// Looks up the 21 Lua API entry points, stopping at the first that is
// missing (luaL_error is looked up after lua_type). Returns whether all were
// found, naming the missing one in `*missing` (if given); false also when
// `record` is null.
bool resolveLuaApi(platform::LibraryHandle module, EngineApi* record, const char** missing = nullptr);

// Looks up the optional entry points; missing ones are left null.
void resolveEngineExtras(platform::LibraryHandle module, EngineExtras* extras);
