#include "bridge.h"

#include <node_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addon_data.h"
#include "lua_object.h"
#include "script_context.h"

// Lua raises errors with longjmp (or, in some engines, by unwinding), which
// must never pass a C++ frame that owns anything. So the code that Lua calls
// and that may raise (the formatting of the output functions) holds plain
// values only, and the code that owns C++ objects (building the JavaScript
// texts, the error report) makes no Lua call that can raise. No C++
// exception leaves that second kind of code: it would end the process on
// reaching the engine's C frames.

namespace {

// The page function of the output channels. Compiled once per environment;
// at every message it looks up the page's global require('electron'), so a
// page may install or replace it at any time. The texts arrive as arguments
// and the rest parameter collects them into a fresh array, so that nothing
// the page did to Array.prototype can change or see them on the way.
constexpr const char* kOutputScript =
    "(function(channel, ...texts) {  var ipc = require('electron').ipcRenderer;  "
    "if(ipc != null) {  ipc.send(channel, texts)  }})";

enum Channel { kStdout, kStderr, kStdwarn };
constexpr const char* kChannelNames[] = {
    "asynchronous-luastdout",
    "asynchronous-luastderr",
    "asynchronous-luastdwarn",
};

// Formats one value the way the output functions do, for the error report,
// which has to run in protected mode: string.format("%q", tostring(v)) with
// `string`, `string.format` and `tostring` looked up through the globals, in
// the same order as pushFormatted below.
constexpr const char* kFormatChunk = "local v=...return string.format('%q',tostring(v))";

constexpr const char* kNotAStringMessage = "'tostring' must return a string to 'print'";

// What a text that is too long for a JavaScript string is cut to: this
// marker at the end of as much of its start as fits.
constexpr const char kCutMarker[] = "[...cut]";

// Every JavaScript exception that page code left pending here is taken and
// dropped, so that nothing trips the next Node-API call.
void clearPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// The text Lua 5.1 gives a number (LUA_NUMBER_FMT), made without converting
// the value on the stack in place; the non-finite ones are spelled the same
// on every C runtime.
std::string numberText(lua_Number n) {
  if (std::isnan(n)) return "nan";
  if (std::isinf(n)) return n > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.14g", n);
  return text;
}

const char* typeName(int type) {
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads s[0..length) as Lua 5.1 reads a quoted string literal, with every
// escape that "%q" of Lua 5.1 or LuaJIT writes: \\ \" \' and the other
// characters that stand for themselves, a backslash before a line feed or
// carriage return (with the pair \r\n or \n\r read as one line break), the
// letter escapes \a \b \f \n \r \t \v, and decimal \d \dd \ddd up to 255.
// Returns false when the text is no such literal: no matching quotes at
// both ends, a bare quote, line feed or carriage return inside, a backslash
// that escapes the closing quote, or a decimal escape above 255.
//
// On success `body`/`bodyLength` is what the literal denotes: the text
// between the quotes itself when it holds no escape, else `scratch`.
bool readQuoted(const char* s, size_t length, std::string& scratch, const char** body, size_t* bodyLength) {
  if (length < 2 || (s[0] != '"' && s[0] != '\'') || s[length - 1] != s[0]) return false;
  const char quote = s[0];
  const size_t end = length - 1;
  size_t i = 1;
  while (i < end && s[i] != '\\' && s[i] != quote && s[i] != '\n' && s[i] != '\r') ++i;
  if (i == end) {
    *body = s + 1;
    *bodyLength = length - 2;
    return true;
  }
  scratch.assign(s + 1, i - 1);
  while (i < end) {
    const char c = s[i];
    if (c == quote || c == '\n' || c == '\r') return false;
    if (c != '\\') {
      scratch += c;
      ++i;
      continue;
    }
    if (i + 1 == end) return false;  // the backslash escapes the closing quote
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': scratch += '\a'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'v': scratch += '\v'; break;
      case '\n':
      case '\r':
        scratch += '\n';
        if (i < end && (s[i] == '\n' || s[i] == '\r') && s[i] != e) ++i;
        break;
      default:
        if (isDigit(e)) {
          int value = e - '0';
          for (int digits = 1; digits < 3 && i < end && isDigit(s[i]); ++digits, ++i) {
            value = value * 10 + (s[i] - '0');
          }
          if (value > 255) return false;
          scratch += static_cast<char>(value);
        } else {
          scratch += e;  // \\ \" \' and every other character: itself
        }
    }
  }
  *body = scratch.data();
  *bodyLength = scratch.size();
  return true;
}

// Makes a JavaScript string of the UTF-8 bytes s[0..length), zero bytes
// included. A text longer than a JavaScript string can be (V8 refuses
// strings of more than 2^29 - 24 bytes in a 64-bit process, 2^28 - 16 in a
// 32-bit one) is cut, at a character boundary, to as much as fits beside
// kCutMarker. The limit is not known here, so each failure tries the next
// shorter length. Returns false when no string could be made at all.
bool makeText(napi_env env, const char* s, size_t length, napi_value* result) {
  if (napi_create_string_utf8(env, s, length, result) == napi_ok) return true;
  clearPendingException(env);
  const size_t markerLength = sizeof kCutMarker - 1;
  size_t limit = (size_t{1} << 29) - 24;
  while (limit > 4096) {
    if (limit < length) {
      size_t cut = limit - markerLength;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      std::string text(s, cut);
      text += kCutMarker;
      if (napi_create_string_utf8(env, text.data(), text.size(), result) == napi_ok) return true;
      clearPendingException(env);
    }
    limit = limit == (size_t{1} << 29) - 24 ? (size_t{1} << 28) - 16 : limit / 2;
  }
  return false;
}

// The JavaScript string of the formatted value at `index`: a Lua number, a
// string whose quoted literal denotes the text (read back), or any other
// string as it stands; nil stands for the argument `rawOffset` places below,
// a string whose formatted text is provably its own bytes, sent as they are.
// Reads the stack without changing it.
bool formattedText(napi_env env, const EngineApi& api, lua_State* L, int index, int rawOffset,
                   std::string& scratch, napi_value* result) {
  const int type = api.lua_type(L, index);
  if (type == lua::TNUMBER) {
    const std::string text = numberText(api.lua_tonumber(L, index));
    return makeText(env, text.data(), text.size(), result);
  }
  size_t length = 0;
  if (type == lua::TNIL) {
    const char* s = api.lua_tolstring(L, index - rawOffset, &length);
    return s != nullptr && makeText(env, s, length, result);
  }
  const char* s = api.lua_tolstring(L, index, &length);
  if (s == nullptr) return false;
  const char* body = s;
  size_t bodyLength = length;
  if (!readQuoted(s, length, scratch, &body, &bodyLength)) {
    body = s;
    bodyLength = length;
  }
  return makeText(env, body, bodyLength, result);
}

// Calls this environment's output function with the channel and the texts.
// `argv[0]` is the channel; the texts follow. Page code runs here: whatever
// it throws, or a page without a global `require`, is dropped.
void callOutputFunction(napi_env env, napi_value* argv, size_t argc) {
  void* data = nullptr;
  napi_value function, undefined, result;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return;
  napi_ref ref = static_cast<AddonData*>(data)->outputFunction;
  if (ref == nullptr || napi_get_reference_value(env, ref, &function) != napi_ok || function == nullptr ||
      napi_get_undefined(env, &undefined) != napi_ok) {
    return;
  }
  if (napi_call_function(env, undefined, function, argc, argv, &result) != napi_ok) {
    clearPendingException(env);
  }
}

// Sends the formatted values at stack positions first..last (strings,
// numbers, or nil for the argument rawOffset places below: see
// formattedText) as one message on `channel`. Makes no Lua call that can
// raise. Returns false only when it ran out of memory.
bool sendFormatted(napi_env env, const EngineApi& api, lua_State* L, Channel channel, int first, int last,
                   int rawOffset) noexcept {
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
    if (made) callOutputFunction(env, argv, argc);
    clearPendingException(env);
  } catch (...) {
    clearPendingException(env);
    ok = false;
  }
  napi_close_handle_scope(env, scope);
  return ok;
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
  if (type != lua::TSTRING && type != lua::TNUMBER) api.luaL_error(L, "%s", kNotAStringMessage);
}

// Whether the formatted value of the string at `index` is provably its own
// bytes: string.format("%q", tostring(s)) with the engine's own tostring
// (which gives a string back unchanged unless the strings' metatable has a
// __tostring) and the engine's own string.format (whose "%q" literal
// denotes exactly the string's bytes). The functions are told apart by the
// C functions they run, which no Lua code can make anew.
// Runs no Lua code: it gives up before reading a global through a table
// with a metatable (whose __index could run), so that, while the answer is
// yes, nothing has happened since that today's full path would have done
// differently. May raise only for memory, as the full path may.
// stack: unchanged
bool formatsAsItself(lua_State* L, const EngineApi& api, const EngineExtras& x, const EngineFormatters& own,
                     int index) {
  if (own.tostring == nullptr || own.format == nullptr || x.lua_tocfunction == nullptr ||
      x.lua_getmetatable == nullptr || x.luaL_getmetafield == nullptr) {
    return false;
  }
  const int top = api.lua_gettop(L);
  bool itself = false;
  if (x.lua_getmetatable(L, lua::GLOBALSINDEX) == 0) {
    api.lua_getfield(L, lua::GLOBALSINDEX, "string");
    // stack: ... string
    if (api.lua_type(L, -1) == lua::TTABLE && x.lua_getmetatable(L, -1) == 0) {
      api.lua_getfield(L, -1, "format");
      api.lua_getfield(L, lua::GLOBALSINDEX, "tostring");
      // stack: ... string string.format tostring
      itself = x.lua_tocfunction(L, -2) == own.format && x.lua_tocfunction(L, -1) == own.tostring &&
               x.luaL_getmetafield(L, index, "__tostring") == 0;
    }
  }
  api.lua_settop(L, top);
  return itself;
}

int printToChannel(lua_State* L, Channel channel) {
  const ThreadContext& context = threadContext();
  LuaObject* object = context.activeObject;
  napi_env env = context.activeEnv;
  if (object == nullptr || env == nullptr) return 0;
  // The entry points of the object found on entry serve to the end: page
  // code may run other chunks, which change the context while they run.
  const EngineApi& api = object->api();
  const EngineExtras& extras = object->extras();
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
          (itself || (itself = formatsAsItself(L, api, extras, object->formatters(), i)))) {
        api.lua_pushnil(L);
      } else {
        pushFormatted(L, api, i);
        itself = false;
      }
    }
    // stack: a1 ... an f1 ... fn   (fi nil: ai as it is)
    if (!sendFormatted(env, api, L, channel, count + 1, 2 * count, count)) {
      return api.luaL_error(L, "not enough memory");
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
  if (!sendFormatted(env, api, L, channel, 1, count, 0)) return api.luaL_error(L, "not enough memory");
  return 0;
}

int luastdout(lua_State* L) { return printToChannel(L, kStdout); }
int luastderr(lua_State* L) { return printToChannel(L, kStderr); }
int luastdwarn(lua_State* L) { return printToChannel(L, kStdwarn); }

// What a JavaScript evaluation gave, for Lua.
struct JsOutcome {
  int status;     // 0 success, 22 failure
  char* text;     // a string result, or the failure's message; malloc'd or null
  size_t length;  // of text, which may hold NUL bytes
};

// A malloc'd copy of s (NUL bytes included), or null when memory is short.
char* copyText(const std::string& s) {
  char* copy = static_cast<char*>(std::malloc(s.size() + 1));
  if (copy != nullptr) std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// The whole UTF-8 text of a JavaScript string value, NUL characters included.
bool utf8Of(napi_env env, napi_value value, std::string* out) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  out->assign(length, '\0');
  return napi_get_value_string_utf8(env, value, &(*out)[0], length + 1, &length) == napi_ok;
}

// The `message` of a thrown value when it is a string, else empty.
std::string messageOf(napi_env env, napi_value thrown) {
  std::string message;
  napi_valuetype type;
  napi_value property;
  if (napi_typeof(env, thrown, &type) == napi_ok && (type == napi_object || type == napi_function) &&
      napi_get_named_property(env, thrown, "message", &property) == napi_ok &&
      napi_typeof(env, property, &type) == napi_ok && type == napi_string) {
    if (!utf8Of(env, property, &message)) message.clear();
  }
  clearPendingException(env);  // a throwing `message` getter
  return message;
}

// The message when the code cannot even become a JavaScript string (longer
// than the JavaScript engine's string limit): the standard text of 22.
constexpr const char* kCodeRefused = "Invalid argument";

JsOutcome evaluate(napi_env env, const char* code, size_t length) noexcept {
  JsOutcome outcome{0, nullptr, 0};
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return JsOutcome{22, nullptr, 0};
  try {
    std::string text;
    napi_value source, value, undefined;
    napi_valuetype type = napi_undefined;
    // The code's real length: with an automatic length V8 would fail a
    // check (and end the process) on a text longer than it can hold, where
    // with a length it refuses the text.
    if (napi_create_string_utf8(env, code, length, &source) != napi_ok) {
      clearPendingException(env);
      outcome.status = 22;
      text = kCodeRefused;
    } else {
      bool ok = napi_run_script(env, source, &value) == napi_ok && napi_typeof(env, value, &type) == napi_ok;
      if (ok && type == napi_function) {
        napi_value function = value;
        ok = napi_get_undefined(env, &undefined) == napi_ok &&
             napi_call_function(env, undefined, function, 0, nullptr, &value) == napi_ok &&
             napi_typeof(env, value, &type) == napi_ok;
      }
      if (ok) {
        if (type == napi_string && utf8Of(env, value, &text)) {
          outcome.text = copyText(text);
          outcome.length = text.size();
        }
      } else {
        outcome.status = 22;
        bool pending = false;
        napi_value thrown;
        if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
            napi_get_and_clear_last_exception(env, &thrown) == napi_ok) {
          text = messageOf(env, thrown);
        }
      }
    }
    if (outcome.status != 0) {
      outcome.text = copyText(text);
      outcome.length = outcome.text != nullptr ? text.size() : 0;
    }
  } catch (...) {
    clearPendingException(env);
    std::free(outcome.text);
    outcome = JsOutcome{22, nullptr, 0};
  }
  napi_close_handle_scope(env, scope);
  return outcome;
}

// Pushes a text whole when the engine can take its length, else up to its
// first NUL byte.
void pushText(lua_State* L, const LuaObject& object, const char* text, size_t length) {
  if (object.extras().lua_pushlstring != nullptr) {
    object.extras().lua_pushlstring(L, text, length);
  } else {
    object.api().lua_pushstring(L, text);
  }
}

int luajs(lua_State* L) {
  const ThreadContext& context = threadContext();
  LuaObject* object = context.activeObject;
  napi_env env = context.activeEnv;
  if (object == nullptr || env == nullptr) return 0;
  // The entry points of the object found on entry serve to the end: the
  // JavaScript may run other chunks, which change the context while they
  // run, and the object cannot be freed while its chunk runs.
  const EngineApi& api = object->api();
  size_t length = 0;
  const char* code = api.lua_tolstring(L, 1, &length);
  if (code == nullptr) {
    api.lua_pushnil(L);
    api.lua_pushinteger(L, 1025);
    return 2;
  }
  // The whole code, NUL bytes included: its length comes from Lua.
  JsOutcome outcome = evaluate(env, code, length);
  // The copy is plain malloc'd memory: a Lua error raised while it is pushed
  // (out of memory) skips no destructor, it only loses the copy.
  if (outcome.status == 0) {
    if (outcome.text != nullptr) {
      pushText(L, *object, outcome.text, outcome.length);
    } else {
      api.lua_pushnil(L);
    }
    std::free(outcome.text);
    api.lua_pushinteger(L, 0);
    return 2;
  }
  api.lua_pushnil(L);
  api.lua_pushinteger(L, 22);
  if (outcome.text != nullptr) {
    pushText(L, *object, outcome.text, outcome.length);
  } else {
    api.lua_pushstring(L, "");
  }
  std::free(outcome.text);
  return 3;
}

}  // namespace


EngineFormatters findEngineFormatters(lua_State* L, const EngineApi& api, const EngineExtras& extras) {
  EngineFormatters own;
  if (extras.lua_tocfunction == nullptr || extras.lua_getmetatable == nullptr) return own;
  const int top = api.lua_gettop(L);
  // Only through tables without metatables, so that no Lua code runs.
  if (extras.lua_getmetatable(L, lua::GLOBALSINDEX) == 0) {
    api.lua_getfield(L, lua::GLOBALSINDEX, "tostring");
    own.tostring = extras.lua_tocfunction(L, -1);
    api.lua_getfield(L, lua::GLOBALSINDEX, "string");
    if (api.lua_type(L, -1) == lua::TTABLE && extras.lua_getmetatable(L, -1) == 0) {
      api.lua_getfield(L, -1, "format");
      own.format = extras.lua_tocfunction(L, -1);
    }
  }
  api.lua_settop(L, top);
  return own;
}

const luaL_Reg bridgeFunctions[] = {
    {"_luastdout", luastdout},
    {"_luastderr", luastderr},
    {"_luastdwarn", luastdwarn},
    {"_luajs", luajs},
    {nullptr, nullptr},
};

Napi::FunctionReference compileOutputFunction(Napi::Env env) {
  Napi::Value function = env.RunScript(kOutputScript);
  return Napi::Persistent(function.As<Napi::Function>());
}

void reportError(lua_State* L) {
  const ThreadContext& context = threadContext();
  LuaObject* object = context.activeObject;
  napi_env env = context.activeEnv;
  if (object == nullptr || env == nullptr) return;
  const EngineApi& api = object->api();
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
                                          : std::string("(error object is a ") + typeName(type) + " value)";
          s = fallback.data();
          length = fallback.size();
        }
      }
      napi_value argv[2];
      if (napi_create_string_latin1(env, kChannelNames[kStderr], NAPI_AUTO_LENGTH, &argv[0]) == napi_ok &&
          makeText(env, s, length, &argv[1])) {
        callOutputFunction(env, argv, 2);
      }
    } catch (...) {
      // Out of memory: the report is lost, the run still ends cleanly.
    }
    clearPendingException(env);
    napi_close_handle_scope(env, scope);
  }
  api.lua_settop(L, top);
}
