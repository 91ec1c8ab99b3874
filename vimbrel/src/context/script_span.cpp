// The script lock and the span of one run.
#include <chrono>

#include "context/script_context.h"

ScriptLock& scriptLock() {
  // Deliberately never destroyed: a chunk may still be running on another
  // thread while the process exits.
  static ScriptLock* lock = new ScriptLock();
  return *lock;
}

namespace {

// Waits for `lock` in slices, asking between them whether env can still run
// JavaScript. Returns whether it entered.
bool waitForLock(ScriptLock& lock, napi_env env) {
  while (!lock.try_lock_for(std::chrono::milliseconds(kLockWaitSliceMs))) {
    if (!canRunJavaScript(env)) return false;
  }
  return true;
}

}  // namespace

ScriptSpan::Locked::Locked(napi_env env) : lock(scriptLock()), held(lock.try_lock() || waitForLock(lock, env)) {}
ScriptSpan::Locked::~Locked() {
  if (held) lock.unlock();
}

ScriptSpan::Rearm::~Rearm() {
  if (held) armTerminationHook(extras, L);
}

ScriptSpan::ScriptSpan(const RunningChunk& chunk, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                       RunLimits* limits)
    : locked_(chunk.env),
      rearm_{extras, L, locked_.held},
      context_(chunk, api, extras, chunk.env, limits) {}
