// Lua values to JavaScript values.
#pragma once

#include <napi.h>

#include "engine_api.h"

// Converts the value at `index` (-1 for the top, -2 beneath it) on L's stack:
//   boolean -> boolean
//   number  -> number, truncated toward zero to a signed 32-bit integer;
//              NaN, the infinities and anything out of range give -2147483648
//   string  -> ArrayBuffer holding a copy of its bytes (stringsAsBuffers), or
//              a string decoded from the bytes as UTF-8
//   table   -> plain object, one property per key and value; keys always
//              convert with stringsAsBuffers clear
//   others  -> undefined
// One Lua table gives one JavaScript object within a conversion, so shared
// subtables stay shared and cycles give cyclic objects. Tables nested deeper
// than the Lua stack (or kMaxTableDepth) allows throw an Error.
//
// Stack: leaves L's stack as it found it when it returns; when it throws the
// stack may hold extra values, which the caller drops.
Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers);

// How deep tables may nest, with and without lua_checkstack.
constexpr int kMaxTableDepth = 2000;
constexpr int kMaxTableDepthWithoutCheckstack = 6;
constexpr const char* kTooDeep = "Lua table nested too deeply";
