#include "bridge.h"

#include <node_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lua_object.h"
#include "script_context.h"

// Lua raises errors with longjmp, which must never jump over a C++ frame that
// owns anything. So each function that Lua calls is in two layers: an inner
// C++ layer that does the work, makes only protected Lua calls and returns
// an outcome, and an outer layer with plain locals only, which raises the
// Lua error (if any) after the inner layer's objects are gone. No C++
// exception leaves the inner layer: it would end the process on reaching the
// engine's C frames.

namespace {

// The output scripts: the start of a call whose argument list the formatted
// values complete. They differ only in the channel.
#define OUTPUT_TEMPLATE(channel)                                                               \
  "(function() {  var args = [].slice.call(arguments);  var ipc = require('electron').ipcRenderer;  " \
  "if(ipc != null) {  ipc.send('" channel "',args)  }})("
constexpr const char* kStdoutTemplate = OUTPUT_TEMPLATE("asynchronous-luastdout");
constexpr const char* kStderrTemplate = OUTPUT_TEMPLATE("asynchronous-luastderr");
constexpr const char* kStdwarnTemplate = OUTPUT_TEMPLATE("asynchronous-luastdwarn");
#undef OUTPUT_TEMPLATE

// Formats one value the way the output functions do, looking up `string`,
// `string.format` and `tostring` afresh through the globals. As a Lua chunk
// it can run in protected mode; it evaluates in the same order as
// string.format("%q", tostring(v)) written out with the C API.
constexpr const char* kFormatChunk = "local v=...return string.format('%q',tostring(v))";

constexpr int kLuaErrorOnTop = 1;  // a Lua error value is on top of the stack
constexpr int kNotAString = 2;     // a formatted value was neither string nor number
constexpr int kOutOfMemory = 3;

constexpr const char* kNotAStringMessage = "'tostring' must return a string to 'print'";

// Every JavaScript exception that a script run here leaves pending is taken
// and dropped, so that nothing trips the next Node-API call.
void clearPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// Appends a text that string.format("%q") produced, for JavaScript to read
// as a double-quoted literal. "%q" writes a line feed as a backslash and a
// raw line feed, which JavaScript reads as a line continuation; it is
// rewritten as \n so that the line feed arrives. Everything else in "%q"
// output (\\ \" \r \000) means the same in JavaScript.
void appendQuoted(std::string& out, const char* s, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (s[i] == '\\' && i + 1 < length) {
      out += '\\';
      out += s[i + 1] == '\n' ? 'n' : s[i + 1];
      ++i;
    } else {
      out += s[i];
    }
  }
}

// Appends raw bytes as a JavaScript string literal (used when Lua's own
// formatting cannot be used).
void appendLiteral(std::string& out, const char* s, size_t length) {
  out += '"';
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The text Lua gives a number (LUA_NUMBER_FMT), made without converting the
// value on the stack in place.
std::string numberText(lua_Number n) {
  char text[64];
  std::snprintf(text, sizeof text, "%.14g", n);
  return text;
}

// Runs `text` as a script in env; the completion value and any exception are
// dropped. A script that cannot run (no global `require` in the page,
// invalid JavaScript) sends nothing.
void runOutputScript(napi_env env, const std::string& text) {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value source, result;
  if (napi_create_string_utf8(env, text.data(), text.size(), &source) == napi_ok &&
      napi_run_script(env, source, &result) != napi_ok) {
    clearPendingException(env);
  }
  napi_close_handle_scope(env, scope);
}

// Formats the values at stack positions first..last and sends them with
// `tmpl`. Returns 0 when done, or why not.
// stack: unchanged, except that on kLuaErrorOnTop the error value is pushed.
int formatAndSend(lua_State* L, const EngineApi& api, napi_env env, const char* tmpl, int first,
                  int last) noexcept {
  try {
    std::string text(tmpl);
    const int base = api.lua_gettop(L);
    if (api.luaL_loadstring(L, kFormatChunk) != 0) return kLuaErrorOnTop;
    // stack: ... formatter
    for (int i = first; i <= last; ++i) {
      api.lua_pushvalue(L, -1);
      api.lua_pushvalue(L, i);
      if (api.lua_pcall(L, 1, 1, 0) != 0) {
        // stack: ... formatter error
        api.lua_remove(L, -2);
        return kLuaErrorOnTop;
      }
      // stack: ... formatter formatted
      const int type = api.lua_type(L, -1);
      if (type == lua::TSTRING) {
        size_t length = 0;
        const char* s = api.lua_tolstring(L, -1, &length);
        appendQuoted(text, s, length);
      } else if (type == lua::TNUMBER) {
        text += numberText(api.lua_tonumber(L, -1));
      } else {
        api.lua_settop(L, base);
        return kNotAString;
      }
      text += ',';
      api.lua_settop(L, -2);
    }
    api.lua_settop(L, base);
    text += ')';
    runOutputScript(env, text);
    return 0;
  } catch (...) {
    return kOutOfMemory;
  }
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

// Raises the error value on top of the stack. Does not return.
int raiseTop(lua_State* L, const LuaObject& object) {
  const EngineApi& api = object.api();
  if (object.extras().lua_error != nullptr) return object.extras().lua_error(L);
  // Without lua_error only a string can be raised.
  const int type = api.lua_type(L, -1);
  if (type == lua::TSTRING || type == lua::TNUMBER) {
    return api.luaL_error(L, "%s", api.lua_tolstring(L, -1, nullptr));
  }
  return api.luaL_error(L, "(error object is a %s value)", typeName(type));
}

int printToChannel(lua_State* L, const char* tmpl) {
  LuaObject* object = activeObject;
  napi_env env = activeEnv;
  if (object == nullptr || env == nullptr) return 0;
  const int outcome = formatAndSend(L, object->api(), env, tmpl, 1, object->api().lua_gettop(L));
  switch (outcome) {
    case kLuaErrorOnTop: return raiseTop(L, *object);
    case kNotAString: return object->api().luaL_error(L, "%s", kNotAStringMessage);
    case kOutOfMemory: return object->api().luaL_error(L, "not enough memory");
    default: return 0;
  }
}

int luastdout(lua_State* L) { return printToChannel(L, kStdoutTemplate); }
int luastderr(lua_State* L) { return printToChannel(L, kStderrTemplate); }
int luastdwarn(lua_State* L) { return printToChannel(L, kStdwarnTemplate); }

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
  LuaObject* object = activeObject;
  napi_env env = activeEnv;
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

const luaL_Reg bridgeFunctions[] = {
    {"_luastdout", luastdout},
    {"_luastderr", luastderr},
    {"_luastdwarn", luastdwarn},
    {"_luajs", luajs},
    {nullptr, nullptr},
};

void reportError(lua_State* L) {
  LuaObject* object = activeObject;
  napi_env env = activeEnv;
  if (object == nullptr || env == nullptr) return;
  const EngineApi& api = object->api();
  const int top = api.lua_gettop(L);
  if (formatAndSend(L, api, env, kStderrTemplate, top, top) == 0) return;
  // The chunk broke the formatting (replaced tostring or string.format, or
  // an error value whose __tostring fails). Send the error value's own text
  // if it has one, else what kind of value it is.
  api.lua_settop(L, top);
  try {
    std::string text(kStderrTemplate);
    const int type = api.lua_type(L, top);
    if (type == lua::TSTRING) {
      size_t length = 0;
      const char* s = api.lua_tolstring(L, top, &length);
      appendLiteral(text, s, length);
    } else if (type == lua::TNUMBER) {
      const std::string number = numberText(api.lua_tonumber(L, top));
      appendLiteral(text, number.data(), number.size());
    } else {
      const std::string description = std::string("(error object is a ") + typeName(type) + " value)";
      appendLiteral(text, description.data(), description.size());
    }
    text += ",)";
    runOutputScript(env, text);
  } catch (...) {
    // Out of memory: the report is lost, the run still ends cleanly.
  }
}
