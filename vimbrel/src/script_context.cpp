#include "script_context.h"

namespace {

// Constant-initialized and trivially destructible: a thread_local with a
// destructor keeps a MinGW-built DLL's process from exiting.
thread_local ThreadContext currentContext{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

ThreadContext& threadContext() { return currentContext; }

platform::RecursiveLock& scriptLock() {
  // Deliberately never destroyed: a chunk may still be running on another
  // thread while the process exits.
  static platform::RecursiveLock* lock = new platform::RecursiveLock();
  return *lock;
}

ContextScope::ContextScope(LuaObject* object, napi_env env, const EngineApi& api,
                           const EngineExtras& extras, napi_env runEnv)
    : context_(currentContext), saved_(context_) {
  context_.activeObject = object;
  context_.activeEnv = env;
  context_.api = &api;
  context_.extras = &extras;
  context_.runEnv = runEnv;
}

ContextScope::~ContextScope() { context_ = saved_; }

namespace {

bool canRunJavaScript(napi_env env);

// Waits for `lock` in slices, asking between them whether env can still run
// JavaScript. Returns whether it entered.
bool waitForLock(platform::RecursiveLock& lock, napi_env env) {
  while (!lock.enterWithin(kLockWaitSliceMs)) {
    if (!canRunJavaScript(env)) return false;
  }
  return true;
}

}  // namespace

ScriptSpan::Locked::Locked(napi_env env)
    : lock(scriptLock()), held(lock.tryEnter() || waitForLock(lock, env)) {}
ScriptSpan::Locked::~Locked() {
  if (held) lock.leave();
}

ScriptSpan::ScriptSpan(LuaObject* object, napi_env env, const EngineApi& api, const EngineExtras& extras)
    : locked_(env), context_(object, env, api, extras, env) {}

namespace {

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
  const ThreadContext& context = currentContext;
  if (context.runEnv == nullptr || canRunJavaScript(context.runEnv)) return;
  // From now on every instruction raises, so that a pcall or
  // coroutine.resume in the chunk cannot catch the error and go on.
  context.extras->lua_sethook(L, terminationHook, lua::MASKCOUNT, 1);
  context.api->luaL_error(L, "%s", kEnvironmentGone);
}

}  // namespace

void armTerminationHook(const EngineExtras& extras, lua_State* L) {
  if (extras.lua_sethook != nullptr) {
    extras.lua_sethook(L, terminationHook, lua::MASKCOUNT, kHookInterval);
  }
}
