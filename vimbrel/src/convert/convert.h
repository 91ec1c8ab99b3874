// convert/: Lua values to JavaScript values, what JavaScript calls (through
// dostring). The walk over Lua tables (walk.h) fills the walk record
// (record.h), from which one of two builders makes the objects: Node-API's
// (build_napi.cpp) or the JavaScript builder (builder.js, embedded at build
// time, and build_js.cpp), which takes the record in chunks as the walk
// goes. conversion.cpp holds the entry and the policy that picks the
// builder, cuts the chunks and starts again when a builder refuses.
//
// JavaScript's error rules hold here: a failure is a C++ Napi::Error
// (errors::raise, errors::check) that the caller lets reach its callback's
// boundary. The one exception is the walk, which Lua calls under lua_pcall:
// it keeps its C++ exceptions for after the protected call. When a call of
// the JavaScript builder is refused, what is pending is cleared and the
// conversion starts again with the Node-API builder.
//
// The conversion must run no page code: JavaScript that ran in its middle
// could close or free the object whose state is being walked, or edit the
// table under lua_next. So no property is stored with an ordinary
// assignment that could reach a setter, and every key is turned into its
// property name here (or is a number, whose conversion runs no page code),
// never by JavaScript's own conversion of an object, which would call
// page-visible toString and valueOf.
#pragma once

#include <napi.h>

#include <memory>

#include "engine/engine_api.h"

// The working memory of conversions (record.h).
struct ConversionBuffers;
struct ConversionBuffersDeleter {
  void operator()(ConversionBuffers* buffers) const;
};
using ConversionBuffersPtr = std::unique_ptr<ConversionBuffers, ConversionBuffersDeleter>;

// What conversions keep per environment: their working memory (made at the
// first conversion) and the JavaScript builder (empty when it could not be
// compiled: conversions then do without).
struct Conversions {
  ConversionBuffersPtr buffers;
  Napi::FunctionReference build;
};

// Compiles the JavaScript builder into `conversions`, once per environment.
// A failure leaves it empty and no exception pending.
void compileBuilder(napi_env env, Conversions& conversions);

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
// Lua stack allows) throw an Error (errors::kTooDeep). The walk over a table runs
// in protected mode, through the C function that conversionFunctions
// registers: a Lua error while it grows the stack throws an Error
// ("Cannot allocate memory" when memory ran out, errors::kTooDeep for any other).
//
// Stack: needs two free slots above the top (a table is converted by a
// call). Leaves L's stack as it found it when it returns; when it throws the
// stack may hold extra values, which the caller drops.
// `conversions` are the environment's.
Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers, Conversions& conversions);

// How run converts its results, beside dostring's way (the defaults):
// strings as ArrayBuffers or as text (UTF-8 decoded, invalid sequences as
// U+FFFD); numbers exact rather than truncated; and, with `arrays`, a table
// whose keys are exactly 1..n (n at least 1) as an Array of its n values.
struct ConversionOptions {
  bool stringsAsBuffers = true;
  bool exactNumbers = false;
  bool arrays = false;
};
Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, const ConversionOptions& options, Conversions& conversions);

// The conversion's C function, for luaL_register into the Lua registry of
// every state, where the conversion finds it under kWalkKey.
extern const luaL_Reg conversionFunctions[];
constexpr const char* kWalkKey = "vimbrel.walk";

// How deep tables may nest, with and without lua_checkstack.
constexpr size_t kMaxTableDepth = 2000;
constexpr size_t kMaxTableDepthWithoutCheckstack = 6;
