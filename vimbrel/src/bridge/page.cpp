#include "bridge/page.h"

#include <cmath>
#include <cstdio>

#include "errors/pending.h"

// Indexed by Channel, so the order must match the enum.
const char* const kChannelNames[] = {
    "asynchronous-luastdout",
    "asynchronous-luastderr",
    "asynchronous-luastdwarn",
};

namespace {

// What a text that is too long for a JavaScript string is cut to: this
// marker at the end of as much of its start as fits.
constexpr const char kCutMarker[] = "[...cut]";

}  // namespace

std::string numberText(lua_Number n) {
  if (std::isnan(n)) return "nan";
  if (std::isinf(n)) return n > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.14g", n);
  return text;
}

const char* typeName(int type) noexcept {
  switch (type) {
    case lua::TNIL: return "nil";
    case lua::TBOOLEAN: return "boolean";
    case lua::TLIGHTUSERDATA: return "userdata";
    case lua::TNUMBER: return "number";
    case lua::TSTRING: return "string";
    case lua::TTABLE: return "table";
    case lua::TFUNCTION: return "function";
    case lua::TUSERDATA: return "userdata";
    case lua::TTHREAD: return "thread";
    default: return "no";
  }
}

bool makeText(napi_env env, const char* s, size_t length, napi_value* result) {
  if (napi_create_string_utf8(env, s, length, result) == napi_ok) return true;
  errors::clearPendingException(env);
  const size_t markerLength = sizeof kCutMarker - 1;
  size_t limit = (size_t{1} << 29) - 24;
  while (limit > 4096) {
    // A limit the text already fits is skipped, since the whole text has just failed: 300,000,000
    // bytes go straight on to 2^28 - 16.
    if (limit < length) {
      // Leaves room for the marker, then steps back over UTF-8 continuation bytes (10xxxxxx) so
      // that no character is split.
      size_t cut = limit - markerLength;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      std::string text(s, cut);
      text += kCutMarker;
      if (napi_create_string_utf8(env, text.data(), text.size(), result) == napi_ok) return true;
      errors::clearPendingException(env);
    }
    limit = limit == (size_t{1} << 29) - 24 ? (size_t{1} << 28) - 16 : limit / 2;
  }
  return false;
}

void callOutputFunction(napi_env env, napi_ref output, napi_value* argv, size_t argc) noexcept {
  napi_value function, undefined, result;
  if (output == nullptr || napi_get_reference_value(env, output, &function) != napi_ok ||
      function == nullptr || napi_get_undefined(env, &undefined) != napi_ok) {
    return;
  }
  if (napi_call_function(env, undefined, function, argc, argv, &result) != napi_ok) {
    errors::clearPendingException(env);
  }
}
