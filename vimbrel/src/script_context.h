// The script context: which object's chunk is running on this thread, and
// in which Node-API environment, plus the process-wide lock that makes
// chunk runs of all threads take turns.
//
// Lua hands the bridge functions nothing but a lua_State, so they find the
// object and environment here. The context is kept per thread: each thread
// sees only its own runs, so Lua code that runs outside every run on one
// thread (the shutdown chunk of close()) never finds another thread's
// object. Runs nest (JavaScript called from Lua may run Lua again): each run
// saves the context it found and puts it back when it ends, so after a
// nested run the outer chunk's bridge functions act for the outer object.
#pragma once

#include <node_api.h>

#include "engine_api.h"
#include "platform/platform.h"

class LuaObject;

// What this thread's Lua code acts for. All of it lives in one thread-local
// record, so that a run finds it with one lookup.
struct ThreadContext {
  // The object whose chunk is running and its environment; both null
  // outside every run and while a state opens or closes, when the bridge
  // functions do nothing.
  LuaObject* activeObject;
  napi_env activeEnv;
  // The engine and environment of the Lua code running on this thread, for
  // the termination hook and the host's own C functions (set outside runs
  // too: see OutsideRun).
  const EngineApi* api;
  const EngineExtras* extras;
  napi_env runEnv;
};

// This thread's context.
ThreadContext& threadContext();

// The process-wide recursive lock held while a chunk runs. Made on first
// use, exactly once per process, and never destroyed.
platform::RecursiveLock& scriptLock();

// Sets this thread's context for its lifetime and restores what it found
// when it ends, by any path.
class ContextScope {
 public:
  ContextScope(LuaObject* object, napi_env env, const EngineApi& api, const EngineExtras& extras,
               napi_env runEnv);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ThreadContext& context_;
  ThreadContext saved_;
};

// One run of one of `object`'s chunks in `env`: holds scriptLock and names
// the object and environment for its lifetime.
//
// While another thread holds the lock, the span waits for it, but gives up
// as soon as `env` is stopping (its worker terminated, process.exit, the
// process ending): a thread blocked here could not otherwise end, and the
// thread that ends the environment waits for it (process.exit joins every
// worker while its own chunk may hold the lock). A span that gave up has
// not entered: nothing may run in it. The uncontended path is one try.
class ScriptSpan {
 public:
  ScriptSpan(LuaObject* object, napi_env env, const EngineApi& api, const EngineExtras& extras);
  ScriptSpan(const ScriptSpan&) = delete;
  ScriptSpan& operator=(const ScriptSpan&) = delete;
  // False when the wait for the lock was given up.
  bool entered() const { return locked_.held; }

 private:
  struct Locked {
    explicit Locked(napi_env env);
    ~Locked();
    platform::RecursiveLock& lock;
    bool held;
  } locked_;  // entered before the context is set, left after it is restored
  ContextScope context_;
};

// How long one slice of the wait for scriptLock lasts: how soon a waiting
// thread notices that its environment is stopping.
constexpr unsigned kLockWaitSliceMs = 10;

// Lua code that runs outside every run (a shutdown chunk, __gc metamethods
// while a state opens or closes, the conversion's walk) finds no running
// chunk, so the bridge functions do nothing; the termination hook still
// knows the environment, and the host's own C functions find the engine.
class OutsideRun : public ContextScope {
 public:
  OutsideRun(napi_env env, const EngineApi& api, const EngineExtras& extras)
      : ContextScope(nullptr, nullptr, api, extras, env) {}
};

// Ending runaway chunks. A worker that is terminated, or whose process.exit
// runs, cannot stop a thread that is inside native code: a chunk that never
// ends would pin the worker and the whole process (process.exit waits for
// its workers). So each Lua state gets a count hook that every
// kHookInterval instructions asks whether its environment can still run
// JavaScript, and once it cannot, raises a Lua error on every instruction
// until the chunk has unwound. The hook learns the engine and environment of
// the Lua code that runs on its thread from the thread's context.
//
// A terminating worker runs no clean-up hook while its thread is busy, so
// the hook cannot wait to be told; it asks Node-API instead: a function that
// goes through Node-API's preamble (napi_coerce_to_bool) fails once the
// environment is stopping.
constexpr int kHookInterval = 10000;
constexpr const char* kEnvironmentGone = "the JavaScript environment is shutting down";

// Installs (again) the termination hook on L, when the engine exports
// lua_sethook; a hook the chunk set with debug.sethook is replaced.
void armTerminationHook(const EngineExtras& extras, lua_State* L);
