// _luastdout, _luastderr and _luastdwarn: each sends its arguments' texts
// as one message on its channel (see bridge.h).
//
// The formatting calls Lua and may raise: printToChannel and pushFormatted
// hold plain values only. sendFormatted owns C++ objects and makes no Lua
// call that can raise; nothing leaves it but its answer.
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/page.h"
#include "bridge/quoted.h"
#include "context/page_link.h"
#include "context/script_context.h"
#include "errors/messages.h"
#include "errors/pending.h"

namespace {

// The bytes of the formatted value at `index`: a Lua number's text (kept in
// `number`), the text that a string's quoted literal denotes (read back,
// in `scratch` when it has escapes), or any other string as it stands; nil
// stands for the argument `rawOffset` places below, a string whose
// formatted text is provably its own bytes, sent as they are. Reads the
// stack without changing it; false when there is no text.
bool formattedBytes(const EngineApi& api, lua_State* L, int index, int rawOffset, std::string& scratch,
                    std::string& number, const char** bytes, size_t* length) {
  const int type = api.lua_type(L, index);
  if (type == lua::TNUMBER) {
    number = numberText(api.lua_tonumber(L, index));
    *bytes = number.data();
    *length = number.size();
    return true;
  }
  size_t size = 0;
  if (type == lua::TNIL) {
    *bytes = api.lua_tolstring(L, index - rawOffset, &size);
    *length = size;
    return *bytes != nullptr;
  }
  const char* s = api.lua_tolstring(L, index, &size);
  if (s == nullptr) return false;
  if (!readQuoted(s, size, scratch, bytes, length)) {
    *bytes = s;
    *length = size;
  }
  return true;
}

// The JavaScript string of the formatted value at `index` (see
// formattedBytes).
bool formattedText(napi_env env, const EngineApi& api, lua_State* L, int index, int rawOffset,
                   std::string& scratch, napi_value* result) {
  std::string number;
  const char* bytes = nullptr;
  size_t length = 0;
  return formattedBytes(api, L, index, rawOffset, scratch, number, &bytes, &length) &&
         makeText(env, bytes, length, result);
}

// Sends the formatted values at stack positions first..last (strings,
// numbers, or nil for the argument rawOffset places below: see
// formattedText) as one message on `channel`. Makes no Lua call that can
// raise. Returns false only when it ran out of memory.
bool sendFormatted(napi_env env, napi_ref output, const EngineApi& api, lua_State* L, Channel channel,
                   int first, int last, int rawOffset) noexcept {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return true;
  bool ok = true;
  try {
    // Most messages hold a few texts: those need no allocation.
    napi_value small[8];
    std::vector<napi_value> large;
    const size_t argc = static_cast<size_t>(last - first + 1) + 1;
    napi_value* argv = small;
    if (argc > sizeof small / sizeof small[0]) {
      large.resize(argc);
      argv = large.data();
    }
    std::string scratch;  // allocated only for a literal with escapes
    bool made = napi_create_string_latin1(env, kChannelNames[channel], NAPI_AUTO_LENGTH, &argv[0]) == napi_ok;
    for (int i = first; made && i <= last; ++i) {
      made = formattedText(env, api, L, i, rawOffset, scratch, &argv[i - first + 1]);
    }
    if (made) callOutputFunction(env, output, argv, argc);
    errors::clearPendingException(env);
  } catch (...) {
    errors::clearPendingException(env);
    ok = false;
  }
  napi_close_handle_scope(env, scope);
  return ok;
}

// On the page's thread: sends `texts` as one message on `channel`.
void sendTexts(napi_env env, napi_ref output, Channel channel,
               const std::vector<std::string>& texts) noexcept {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  try {
    std::vector<napi_value> argv(texts.size() + 1);
    bool made = napi_create_string_latin1(env, kChannelNames[channel], NAPI_AUTO_LENGTH, &argv[0]) == napi_ok;
    for (size_t i = 0; made && i < texts.size(); ++i) {
      made = makeText(env, texts[i].data(), texts[i].size(), &argv[i + 1]);
    }
    if (made) callOutputFunction(env, output, argv.data(), argv.size());
  } catch (...) {
    // Out of memory: the message is lost.
  }
  errors::clearPendingException(env);
  napi_close_handle_scope(env, scope);
}

// For a chunk on a thread of the add-on's: copies the bytes of the
// formatted values at first..last (see sendFormatted) and posts them to the
// page's thread, which sends them as one message there, in its turn among
// the run's other output and _luajs calls. Makes no Lua call that can raise
// and no Node-API call. Returns false only when it ran out of memory; a
// link that has ended (the environment is going) drops the message.
bool postFormatted(const RunningChunk& chunk, const std::atomic<int>* stop, const EngineApi& api,
                   lua_State* L, Channel channel, int first, int last, int rawOffset) noexcept {
  try {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(last - first + 1));
    std::string scratch, number;
    for (int i = first; i <= last; ++i) {
      const char* bytes = nullptr;
      size_t length = 0;
      if (!formattedBytes(api, L, i, rawOffset, scratch, number, &bytes, &length)) return true;
      texts.emplace_back(bytes, length);
    }
    napi_ref output = chunk.output;
    chunk.link->post(
        [output, channel, texts = std::move(texts)](napi_env env) { sendTexts(env, output, channel, texts); },
        stop);
    return true;
  } catch (...) {
    return false;
  }
}

// Sends the formatted values at first..last on the chunk's page.
bool deliverFormatted(const ThreadContext& context, const RunningChunk& chunk, const EngineApi& api,
                      lua_State* L, Channel channel, int first, int last, int rawOffset) noexcept {
  if (chunk.link != nullptr)
    return postFormatted(chunk, context.stop, api, L, channel, first, last, rawOffset);
  return sendFormatted(chunk.env, chunk.output, api, L, channel, first, last, rawOffset);
}

// Pushes the formatted value of the value at `index`:
// string.format("%q", tostring(v)), with `string`, `string.format` and
// `tostring` looked up afresh through the globals. Errors raised by them go
// to the Lua caller, as do a result that is neither a string nor a number.
// Holds plain values only: a Lua error may leave it at any call.
// stack: ...  ->  ... formatted
void pushFormatted(lua_State* L, const EngineApi& api, int index) {
  api.lua_getfield(L, lua::GLOBALSINDEX, "string");
  api.lua_getfield(L, -1, "format");
  api.lua_remove(L, -2);
  // stack: ... string.format
  api.lua_pushstring(L, "%q");
  api.lua_getfield(L, lua::GLOBALSINDEX, "tostring");
  api.lua_pushvalue(L, index);
  api.lua_call(L, 1, 1);
  // stack: ... string.format "%q" tostring(v)
  api.lua_call(L, 2, 1);
  // stack: ... formatted
  const int type = api.lua_type(L, -1);
  if (type != lua::TSTRING && type != lua::TNUMBER) api.luaL_error(L, "%s", errors::kNotAString);
}

// Whether the formatted value of the string at `index` is provably its own
// bytes: string.format("%q", tostring(s)) with the engine's own tostring
// (which gives a string back unchanged unless the strings' metatable has a
// __tostring) and the engine's own string.format (whose "%q" literal
// denotes exactly the string's bytes). The functions are told apart by the
// C functions they run, which no Lua code can make anew.
// The metafield look-up comes first: pushing its name can step the
// collector, whose __gc metamethods may replace the formatters. What
// follows runs no Lua code: it gives up before reading a global through a
// table with a metatable (whose __index could run), so that, while the
// answer is yes, nothing has happened since that today's full path would
// have done differently. May raise only for memory, as the full path may.
// stack: unchanged
bool formatsAsItself(lua_State* L, const EngineApi& api, const EngineExtras& x, const EngineFormatters& own,
                     int index) {
  if (own.tostring == nullptr || own.format == nullptr || x.lua_tocfunction == nullptr ||
      x.lua_getmetatable == nullptr || x.luaL_getmetafield == nullptr) {
    return false;
  }
  const int top = api.lua_gettop(L);
  bool itself = false;
  if (x.luaL_getmetafield(L, index, "__tostring") == 0 && x.lua_getmetatable(L, lua::GLOBALSINDEX) == 0) {
    api.lua_getfield(L, lua::GLOBALSINDEX, "string");
    // stack: ... string
    if (api.lua_type(L, -1) == lua::TTABLE && x.lua_getmetatable(L, -1) == 0) {
      api.lua_getfield(L, -1, "format");
      api.lua_getfield(L, lua::GLOBALSINDEX, "tostring");
      // stack: ... string string.format tostring
      itself = x.lua_tocfunction(L, -2) == own.format && x.lua_tocfunction(L, -1) == own.tostring;
    }
  }
  api.lua_settop(L, top);
  return itself;
}

int printToChannel(lua_State* L, Channel channel) {
  const ThreadContext& context = threadContext();
  const RunningChunk chunk = context.chunk;
  if (chunk.env == nullptr) return 0;
  // The entry points of the chunk found on entry serve to the end: page
  // code may run other chunks, which change the context while they run.
  const EngineApi& api = *context.api;
  const EngineExtras& extras = *context.extras;
  const int count = api.lua_gettop(L);
  // stack: a1 ... an
  if (extras.lua_checkstack != nullptr && extras.lua_checkstack(L, count + lua::MINSTACK)) {
    // The formatted values go above the arguments, each in its turn, so
    // that formatting runs exactly as it always has. A string whose
    // formatted value is itself gets nil instead: its own bytes are sent.
    // Once that is known it stays true until Lua code runs, which only the
    // full path makes happen.
    bool itself = false;
    for (int i = 1; i <= count; ++i) {
      if (api.lua_type(L, i) == lua::TSTRING &&
          (itself || (itself = formatsAsItself(L, api, extras, *chunk.formatters, i)))) {
        api.lua_pushnil(L);
      } else {
        pushFormatted(L, api, i);
        itself = false;
      }
    }
    // stack: a1 ... an f1 ... fn   (fi nil: ai as it is)
    if (!deliverFormatted(context, chunk, api, L, channel, count + 1, 2 * count, count)) {
      return api.luaL_error(L, "%s", errors::kLuaNoMemory);
    }
    return 0;
  }
  // Without room for them all, each argument in turn is formatted and then
  // removed, so the formatted values take the arguments' place and the
  // stack never needs more room than Lua grants a C function.
  for (int i = 0; i < count; ++i) {
    pushFormatted(L, api, 1);
    api.lua_remove(L, 1);
  }
  // stack: f1 ... fn
  if (!deliverFormatted(context, chunk, api, L, channel, 1, count, 0)) {
    return api.luaL_error(L, "%s", errors::kLuaNoMemory);
  }
  return 0;
}

}  // namespace

int luastdout(lua_State* L) { return printToChannel(L, kStdout); }
int luastderr(lua_State* L) { return printToChannel(L, kStderr); }
int luastdwarn(lua_State* L) { return printToChannel(L, kStdwarn); }
