// run's `args`: read from JavaScript into a value tree of plain C++ data
// (on the page's thread), and pushed from it onto a Lua stack (on any
// thread: pushing touches no Node-API). The pusher is the C function of
// run/ that Lua calls (argumentFunctions, registered in openLibraries).
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_api.h"

// The arguments of one run: every value, with tables numbered so that an
// object met twice (shared, or in a cycle) is one table. The format is the
// reader's (run/arguments.js): `record` from its fourth number on, the
// bytes of every string in `bytes`, in the order the record names them.
struct ArgumentTree {
  std::vector<double> record;
  std::string bytes;
  // Where each table's part of the record starts, and its size (array
  // items, other keys), so that the tables are made at their full size.
  struct Table {
    size_t at;
    int items;
    int keys;
  };
  std::vector<Table> tables;
  // How many arguments there are.
  size_t count = 0;
};

// Compiles the reader (run/arguments.js) in env into `*reader`. Returns the
// failed call's status (its exception left pending), or napi_ok.
napi_status compileArgumentReader(napi_env env, napi_ref* reader) noexcept;

// Reads the JavaScript array `args` whole into `tree` with the reader.
// Page code may run (getters, proxies). Throws a Napi::Error: the reader's
// TypeError naming where a value that Lua cannot take was
// ("args[0].items[3] cannot be passed to Lua: a function"), or Error
// "Lua table nested too deeply" beyond kMaxTableDepth.
void readArguments(napi_env env, napi_ref reader, napi_value args, ArgumentTree& tree);

// Whether the engine exports what pushing arguments needs.
bool canPushArguments(const EngineExtras& extras);

// pushArguments, registered under kPushArgumentsKey in the Lua registry of
// every state. Called with no arguments right after setPushedArguments,
// it returns the tree's values (a table per table of the tree). It raises
// Lua's own errors (memory), and "too many arguments" when the stack cannot
// hold them.
constexpr const char* kPushArgumentsKey = "vimbrel.pushArguments";
int pushArguments(lua_State* L);
extern const luaL_Reg argumentFunctions[];
// The tree that the next call of pushArguments on this thread pushes.
void setPushedArguments(const ArgumentTree* tree);
