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
