#include "script_context.h"

thread_local LuaObject* activeObject = nullptr;
thread_local napi_env activeEnv = nullptr;

platform::RecursiveLock& scriptLock() {
  // Deliberately never destroyed: a chunk may still be running on another
  // thread while the process exits.
  static platform::RecursiveLock* lock = new platform::RecursiveLock();
  return *lock;
}

ContextScope::ContextScope(LuaObject* object, napi_env env)
    : savedObject_(activeObject), savedEnv_(activeEnv) {
  activeObject = object;
  activeEnv = env;
}

ContextScope::~ContextScope() {
  activeObject = savedObject_;
  activeEnv = savedEnv_;
}

ScriptSpan::Locked::Locked() { scriptLock().enter(); }
ScriptSpan::Locked::~Locked() { scriptLock().leave(); }

ScriptSpan::ScriptSpan(LuaObject* object, napi_env env) : context_(object, env) {}
ScriptSpan::~ScriptSpan() = default;

namespace {

thread_local LuaRunScope::Run currentRun{nullptr, nullptr, nullptr};

// Whether env can still call into JavaScript. napi_coerce_to_bool of
// undefined runs no JavaScript but passes Node-API's preamble, which refuses
// once the environment is stopping (and while an exception is pending,
// which the bridge never leaves).
bool canRunJavaScript(napi_env env) {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value undefined, result;
  const bool ok = napi_get_undefined(env, &undefined) == napi_ok &&
                  napi_coerce_to_bool(env, undefined, &result) == napi_ok;
  napi_close_handle_scope(env, scope);
  return ok;
}

// Plain locals only: luaL_error does not return.
void terminationHook(lua_State* L, lua_Debug*) {
  const LuaRunScope::Run run = currentRun;
  if (run.env == nullptr || canRunJavaScript(run.env)) return;
  // From now on every instruction raises, so that a pcall or
  // coroutine.resume in the chunk cannot catch the error and go on.
  run.extras->lua_sethook(L, terminationHook, lua::MASKCOUNT, 1);
  run.api->luaL_error(L, "%s", kEnvironmentGone);
}

}  // namespace

LuaRunScope::LuaRunScope(const EngineApi& api, const EngineExtras& extras, napi_env env)
    : saved_(currentRun) {
  currentRun = Run{&api, &extras, env};
}

LuaRunScope::~LuaRunScope() { currentRun = saved_; }

void armTerminationHook(const EngineExtras& extras, lua_State* L) {
  if (extras.lua_sethook != nullptr) {
    extras.lua_sethook(L, terminationHook, lua::MASKCOUNT, kHookInterval);
  }
}
