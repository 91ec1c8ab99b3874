#include "script_context.h"

thread_local LuaObject* activeObject = nullptr;
thread_local napi_env activeEnv = nullptr;

platform::RecursiveLock& scriptLock() {
  // Deliberately never destroyed: a chunk may still be running on another
  // thread while the process exits.
  static platform::RecursiveLock* lock = new platform::RecursiveLock();
  return *lock;
}

ScriptSpan::ScriptSpan(LuaObject* object, napi_env env) {
  scriptLock().enter();
  savedObject_ = activeObject;
  savedEnv_ = activeEnv;
  activeObject = object;
  activeEnv = env;
}

ScriptSpan::~ScriptSpan() {
  activeObject = savedObject_;
  activeEnv = savedEnv_;
  scriptLock().leave();
}

ContextSuspension::ContextSuspension() : savedObject_(activeObject), savedEnv_(activeEnv) {
  activeObject = nullptr;
  activeEnv = nullptr;
}

ContextSuspension::~ContextSuspension() {
  activeObject = savedObject_;
  activeEnv = savedEnv_;
}
