// What the bridge's functions share: the page's side of the output
// channels (the page function, the channels, making JavaScript texts) and
// the texts Lua gives numbers and types. Nothing here makes a Lua call.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <string>

#include "engine/engine_api.h"

enum Channel { kStdout, kStderr, kStdwarn };
extern const char* const kChannelNames[];

// The text Lua 5.1 gives a number (LUA_NUMBER_FMT), made without converting
// the value on the stack in place; the non-finite ones are spelled the same
// on every C runtime.
std::string numberText(lua_Number n);

// The name Lua gives a type.
const char* typeName(int type) noexcept;

// Makes a JavaScript string of the UTF-8 bytes s[0..length), zero bytes
// included. A text longer than a JavaScript string can be (V8 refuses
// strings of more than 2^29 - 24 bytes in a 64-bit process, 2^28 - 16 in a
// 32-bit one) is cut, at a character boundary, to as much as fits beside
// kCutMarker. The limit is not known here, so each failure tries the next
// shorter length. Returns false when no string could be made at all.
// Throws only std::bad_alloc.
bool makeText(napi_env env, const char* s, size_t length, napi_value* result);

// Calls the page function `output` with the channel and the texts.
// `argv[0]` is the channel; the texts follow. Page code runs here: whatever
// it throws, or a page without a global `require`, is dropped.
void callOutputFunction(napi_env env, napi_ref output, napi_value* argv, size_t argc) noexcept;
