// The script lock and the span of one run.
#include <algorithm>
#include <chrono>

#include "context/script_context.h"

ScriptLock& scriptLock() {
  // Deliberately never destroyed: a chunk may still be running on another
  // thread while the process exits.
  static ScriptLock* lock = new ScriptLock();
  return *lock;
}

namespace {

using Clock = std::chrono::steady_clock;

// Whether one of the caller's own environment's runs on a thread of the
// add-on's holds the lock.
bool heldByOwnRun(const LockTerms& terms) {
  return terms.ownHolders != nullptr && terms.ownHolders->load(std::memory_order_acquire) > 0;
}

// Whether the run that waits is to give up: its stop flag, or for a run on
// the page's thread whether env can no longer run JavaScript.
bool stopping(napi_env env, const LockTerms& terms) {
  if (terms.stop != nullptr) return terms.stop->load(std::memory_order_acquire) != 0;
  return !canRunJavaScript(env);
}

// Waits for `lock` in slices, asking between them whether to give up.
LockOutcome waitForLock(ScriptLock& lock, napi_env env, const LockTerms& terms) {
  if (lock.try_lock()) return LockOutcome::kEntered;
  if (heldByOwnRun(terms)) return LockOutcome::kBusy;
  const bool timed = terms.waitMs >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
                         timed ? std::min(terms.waitMs, 1e12) : 0.0));
  for (;;) {
    Clock::duration slice = std::chrono::milliseconds(kLockWaitSliceMs);
    if (timed) {
      const Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return LockOutcome::kBusy;
      slice = std::min(slice, left);
    }
    if (lock.try_lock_for(slice)) return LockOutcome::kEntered;
    if (stopping(env, terms)) return LockOutcome::kStopping;
    if (heldByOwnRun(terms)) return LockOutcome::kBusy;
  }
}

}  // namespace

ScriptSpan::Locked::Locked(napi_env env, const LockTerms& terms)
    : lock(scriptLock()), holding(terms.holding), outcome(waitForLock(lock, env, terms)) {
  if (outcome == LockOutcome::kEntered && holding != nullptr)
    holding->fetch_add(1, std::memory_order_acq_rel);
}

ScriptSpan::Locked::~Locked() {
  if (outcome != LockOutcome::kEntered) return;
  if (holding != nullptr) holding->fetch_sub(1, std::memory_order_acq_rel);
  lock.unlock();
}

ScriptSpan::Rearm::~Rearm() {
  if (held) armTerminationHook(extras, L);
}

ScriptSpan::ScriptSpan(const RunningChunk& chunk, const EngineApi& api, const EngineExtras& extras,
                       lua_State* L, RunLimits* limits, const LockTerms& terms)
    : locked_(chunk.env, terms),
      rearm_{extras, L, locked_.outcome == LockOutcome::kEntered},
      context_(chunk, api, extras, terms.stop != nullptr ? nullptr : chunk.env, limits, terms.stop) {}
