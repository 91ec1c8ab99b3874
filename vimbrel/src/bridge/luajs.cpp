// _luajs(code): evaluates JavaScript in the running chunk's environment
// and answers with a status (errors/messages.h): a string result (else nil) and
// kJsOk; nil, kJsFailed and the message when the code threw or could not
// run; nil and kJsNoCode when `code` is neither a string nor a number. A
// function result is called, and its result taken instead.
//
// evaluate owns C++ objects and makes no Lua call; luajs holds plain values
// only, and what evaluate gives it is plain malloc'd memory.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/bridge.h"
#include "context/page_link.h"
#include "context/script_context.h"
#include "errors/messages.h"
#include "errors/pending.h"

namespace {

// What a JavaScript evaluation gave, for Lua.
struct JsOutcome {
  int status;     // errors::kJsOk or errors::kJsFailed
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
  errors::clearPendingException(env);  // a throwing `message` getter
  return message;
}

JsOutcome evaluate(napi_env env, const char* code, size_t length) noexcept {
  JsOutcome outcome{errors::kJsOk, nullptr, 0};
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return JsOutcome{errors::kJsFailed, nullptr, 0};
  try {
    std::string text;
    napi_value source, value, undefined;
    napi_valuetype type = napi_undefined;
    // The code's real length: with an automatic length V8 would fail a
    // check (and end the process) on a text longer than it can hold, where
    // with a length it refuses the text.
    if (napi_create_string_utf8(env, code, length, &source) != napi_ok) {
      // Longer than the JavaScript engine's string limit: the standard text
      // of the failure's status.
      errors::clearPendingException(env);
      outcome.status = errors::kJsFailed;
      text = errors::kInvalidArgument;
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
        outcome.status = errors::kJsFailed;
        napi_value thrown;
        if (errors::clearPendingException(env, &thrown)) text = messageOf(env, thrown);
      }
    }
    if (outcome.status != errors::kJsOk) {
      outcome.text = copyText(text);
      outcome.length = outcome.text != nullptr ? text.size() : 0;
    }
  } catch (...) {
    errors::clearPendingException(env);
    std::free(outcome.text);
    outcome = JsOutcome{errors::kJsFailed, nullptr, 0};
  }
  napi_close_handle_scope(env, scope);
  return outcome;
}

// Pushes a text whole when the engine can take its length, else up to its
// first NUL byte.
void pushText(lua_State* L, const EngineApi& api, const EngineExtras& extras, const char* text,
              size_t length) {
  if (extras.lua_pushlstring != nullptr) {
    extras.lua_pushlstring(L, text, length);
  } else {
    api.lua_pushstring(L, text);
  }
}

// For a chunk on a thread of the add-on's: evaluates the code on its page's
// thread and waits for the answer. A call that could not run (the run is
// to stop, or the environment is going) fails with no message.
JsOutcome evaluateOnPage(PageLink& link, const std::atomic<int>* stop, const char* code,
                         size_t length) noexcept {
  JsOutcome outcome{errors::kJsFailed, nullptr, 0};
  if (!link.call([&outcome, code, length](napi_env env) { outcome = evaluate(env, code, length); }, stop)) {
    outcome = JsOutcome{errors::kJsFailed, nullptr, 0};
  }
  return outcome;
}

}  // namespace

int luajs(lua_State* L) {
  ThreadContext& context = threadContext();
  // Deliberately tolerant: a text whose push raised in an earlier call of
  // this run (a hostile chunk can run memory out while it is pushed).
  context.releaseHeld();
  napi_env env = context.chunk.env;
  if (env == nullptr) return 0;
  // The entry points of the chunk found on entry serve to the end: the
  // JavaScript may run other chunks, which change the context while they
  // run, and the object that owns them cannot be freed while its chunk
  // runs.
  const EngineApi& api = *context.api;
  const EngineExtras& extras = *context.extras;
  size_t length = 0;
  const char* code = api.lua_tolstring(L, 1, &length);
  if (code == nullptr) {
    api.lua_pushnil(L);
    api.lua_pushinteger(L, errors::kJsNoCode);
    return 2;
  }
  // The whole code, NUL bytes included: its length comes from Lua.
  JsOutcome outcome = context.chunk.link != nullptr
                          ? evaluateOnPage(*context.chunk.link, context.stop, code, length)
                          : evaluate(env, code, length);
  if (context.stop != nullptr && context.stop->load(std::memory_order_acquire) != 0) {
    // Aborted, or its environment is ending, while it waited: the run ends
    // here, as at its next instruction.
    std::free(outcome.text);
    return raiseIfStopped(L);
  }
  // The copy is plain malloc'd memory, held in the context's clean-up slot
  // while it is pushed: a Lua error raised then (out of memory) skips no
  // destructor, and the context frees the copy later.
  if (outcome.text != nullptr) {
    context.held = outcome.text;
    context.release = [](void* text) { std::free(text); };
  }
  if (outcome.status == errors::kJsOk) {
    if (outcome.text != nullptr) {
      pushText(L, api, extras, outcome.text, outcome.length);
    } else {
      api.lua_pushnil(L);
    }
    context.releaseHeld();
    api.lua_pushinteger(L, errors::kJsOk);
    return 2;
  }
  api.lua_pushnil(L);
  api.lua_pushinteger(L, errors::kJsFailed);
  if (outcome.text != nullptr) {
    pushText(L, api, extras, outcome.text, outcome.length);
  } else {
    api.lua_pushstring(L, "");
  }
  context.releaseHeld();
  return 3;
}
