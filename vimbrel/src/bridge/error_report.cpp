// The error report of a run: the error value of a failed chunk, sent on
// "asynchronous-luastderr" (see bridge.h).
#include <string>

#include "bridge/bridge.h"
#include "bridge/page.h"
#include "bridge/quoted.h"
#include "context/script_context.h"
#include "errors/messages.h"
#include "errors/pending.h"

namespace {

// Formats one value the way the output functions do, for the error report,
// which has to run in protected mode: string.format("%q", tostring(v)) with
// `string`, `string.format` and `tostring` looked up through the globals, in
// the same order as the output functions' own formatting.
constexpr const char* kFormatChunk = "local v=...return string.format('%q',tostring(v))";

}  // namespace

void reportError(lua_State* L) noexcept {
  const ThreadContext& context = threadContext();
  napi_env env = context.chunk.env;
  // A chunk on a thread of the add-on's makes no Node-API call there.
  if (env == nullptr || context.chunk.link != nullptr) return;
  const EngineApi& api = *context.api;
  const int top = api.lua_gettop(L);
  // stack: ... error
  bool formatted = false;
  if (api.luaL_loadstring(L, kFormatChunk) == 0) {
    api.lua_pushvalue(L, top);
    formatted = api.lua_pcall(L, 1, 1, 0) == 0 && api.lua_type(L, -1) == lua::TSTRING;
  }
  // stack: ... error result  (the formatted value, or what went wrong)
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) == napi_ok) {
    // Nothing below makes a Lua call that can raise: the values read are
    // strings and numbers, read without conversion in place.
    try {
      std::string scratch, fallback;
      const char* s = nullptr;
      size_t length = 0;
      if (formatted) {
        size_t rawLength = 0;
        const char* raw = api.lua_tolstring(L, -1, &rawLength);
        if (!readQuoted(raw, rawLength, scratch, &s, &length)) s = nullptr;
      }
      if (s == nullptr) {
        // The chunk broke the formatting (replaced tostring or
        // string.format so that they fail or give no quoted literal, or an
        // error value whose __tostring fails). Send the error value's own
        // text if it has one, else what kind of value it is.
        const int type = api.lua_type(L, top);
        if (type == lua::TSTRING) {
          s = api.lua_tolstring(L, top, &length);
        } else {
          fallback = type == lua::TNUMBER ? numberText(api.lua_tonumber(L, top))
                                          : errors::errorObjectText(typeName(type));
          s = fallback.data();
          length = fallback.size();
        }
      }
      napi_value argv[2];
      if (napi_create_string_latin1(env, kChannelNames[kStderr], NAPI_AUTO_LENGTH, &argv[0]) == napi_ok &&
          makeText(env, s, length, &argv[1])) {
        callOutputFunction(env, context.chunk.output, argv, 2);
      }
    } catch (...) {
      // Out of memory: the report is lost, the run still ends cleanly.
    }
    errors::clearPendingException(env);
    napi_close_handle_scope(env, scope);
  }
  api.lua_settop(L, top);
}
