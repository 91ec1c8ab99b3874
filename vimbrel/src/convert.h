// Lua values to JavaScript values.
#pragma once

#include <napi.h>

#include <memory>

#include "engine_api.h"

// Converts the value at `index` (-1 for the top, -2 beneath it) on L's stack:
//   boolean -> boolean
//   number  -> number, truncated toward zero to a signed 32-bit integer;
//              NaN, the infinities and anything out of range give -2147483648
//   string  -> ArrayBuffer holding a copy of its bytes (stringsAsBuffers), or
//              a string decoded from the bytes as UTF-8
//   table   -> plain object, one own data property per key and value;
//              values convert with the caller's stringsAsBuffers
//   others  -> undefined
// Property names are made by the add-on, as JavaScript's String() of the
// key would make them, but without running any page code: a string key is
// its UTF-8 text, a number key String(n) of the untruncated number ("0.5",
// "4294967296", "1e+300", "Infinity"), a boolean "true" or "false", a table
// "[object Object]", anything else "undefined". Properties are defined as
// own data properties, whatever Object.prototype holds (setters, getters,
// a frozen prototype); no page code runs during a conversion.
// One Lua table gives one JavaScript object within a conversion, so shared
// subtables stay shared and cycles give cyclic objects. The walk keeps its
// own stack of tables instead of recursing, so it needs the same native
// stack at any depth; tables nested deeper than kMaxTableDepth (or than the
// Lua stack allows) throw an Error (kTooDeep). The walk over a table runs
// in protected mode, through the C function that conversionFunctions
// registers: a Lua error while it grows the stack throws an Error
// ("Cannot allocate memory" when memory ran out, kTooDeep for any other).
//
// Stack: needs two free slots above the top (a table is converted by a
// call). Leaves L's stack as it found it when it returns; when it throws the
// stack may hold extra values, which the caller drops.
Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers);

// The conversion's C function, for luaL_register into the Lua registry of
// every state, where the conversion finds it under kWalkKey.
extern const luaL_Reg conversionFunctions[];
constexpr const char* kWalkKey = "vimbrel.walk";

// The working memory of conversions, kept per environment in its AddonData.
struct ConversionBuffers;
struct ConversionBuffersDeleter {
  void operator()(ConversionBuffers* buffers) const;
};
using ConversionBuffersPtr = std::unique_ptr<ConversionBuffers, ConversionBuffersDeleter>;

// The JavaScript functions through which conversions build large results
// (see convert.cpp), compiled once per environment and kept in its
// AddonData. Empty when they cannot be compiled: conversions then do
// without.
struct Builder {
  Napi::FunctionReference put;
  Napi::FunctionReference build;
};
Builder compileBuilder(Napi::Env env);

// How deep tables may nest, with and without lua_checkstack.
constexpr size_t kMaxTableDepth = 2000;
constexpr size_t kMaxTableDepthWithoutCheckstack = 6;
constexpr const char* kTooDeep = "Lua table nested too deeply";
