// The termination hook.
//
// A terminating worker runs no clean-up hook while its thread is busy, so
// the hook cannot wait to be told; it asks Node-API instead: a function that
// goes through Node-API's preamble (napi_coerce_to_bool) fails once the
// environment is stopping.
#include "context/script_context.h"
#include "errors.h"

// napi_coerce_to_bool of undefined runs no JavaScript but passes Node-API's
// preamble, which refuses once the environment is stopping (and while an
// exception is pending, which the bridge never leaves).
bool canRunJavaScript(napi_env env) {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value undefined, result;
  const bool ok = napi_get_undefined(env, &undefined) == napi_ok &&
                  napi_coerce_to_bool(env, undefined, &result) == napi_ok;
  napi_close_handle_scope(env, scope);
  return ok;
}

namespace {

// Plain locals only: luaL_error does not return.
void terminationHook(lua_State* L, lua_Debug*) {
  const ThreadContext& context = threadContext();
  if (context.runEnv == nullptr || canRunJavaScript(context.runEnv)) return;
  // From now on every instruction raises, so that a pcall or
  // coroutine.resume in the chunk cannot catch the error and go on.
  context.extras->lua_sethook(L, terminationHook, lua::MASKCOUNT, 1);
  context.api->luaL_error(L, "%s", errors::kEnvironmentGone);
}

}  // namespace

void armTerminationHook(const EngineExtras& extras, lua_State* L) {
  if (extras.lua_sethook != nullptr) {
    extras.lua_sethook(L, terminationHook, lua::MASKCOUNT, kHookInterval);
  }
}
