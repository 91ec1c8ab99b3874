// The termination hook.
//
// A terminating worker runs no clean-up hook while its thread is busy, so
// the hook cannot wait to be told; it asks Node-API instead: a function that
// goes through Node-API's preamble (napi_coerce_to_bool) fails once the
// environment is stopping.
#include "context/page_link.h"
#include "context/script_context.h"
#include "errors/messages.h"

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

// The count the hook is armed with: kTimedHookInterval for a timed run,
// else kHookInterval, or the instructions left when they are fewer; 1 once
// a limit is spent.
int intervalFor(const RunLimits* limits) {
  if (limits == nullptr) return kHookInterval;
  if (limits->spent != LimitSpent::kNone) return 1;
  const int usual = limits->timed ? kTimedHookInterval : kHookInterval;
  if (limits->counted && limits->instructionsLeft < static_cast<uint64_t>(usual)) {
    return static_cast<int>(limits->instructionsLeft);
  }
  return usual;
}

// Spends the limits for the `interval` instructions that ran since the
// hook was last called; returns whether one of them is now spent.
bool spend(RunLimits& limits) {
  if (limits.spent != LimitSpent::kNone) return true;
  if (limits.counted) {
    const auto ran = static_cast<uint64_t>(limits.interval);
    limits.instructionsLeft = limits.instructionsLeft > ran ? limits.instructionsLeft - ran : 0;
    if (limits.instructionsLeft == 0) limits.spent = LimitSpent::kInstructions;
  }
  if (limits.spent == LimitSpent::kNone && limits.timed &&
      std::chrono::steady_clock::now() >= limits.deadline) {
    limits.spent = LimitSpent::kTime;
  }
  return limits.spent != LimitSpent::kNone;
}

// The stop reason of the run on this thread, or kGoOn. A run on a thread
// of the add-on's has a stop flag; a run on the page's thread asks whether
// its environment can still run JavaScript.
int stopReason(const ThreadContext& context) {
  if (context.stop != nullptr) return context.stop->load(std::memory_order_acquire);
  if (context.runEnv != nullptr && !canRunJavaScript(context.runEnv)) return kEnvironmentEnding;
  return kGoOn;
}

const char* stopMessage(int reason) {
  return reason == kAborted ? errors::kAborted : errors::kEnvironmentGone;
}

// Plain locals only: luaL_error does not return.
void terminationHook(lua_State* L, lua_Debug*) {
  const ThreadContext& context = threadContext();
  // Output that waits unannounced for the page goes now (page_link.h).
  if (context.chunk.link != nullptr) context.chunk.link->flush();
  RunLimits* limits = context.limits;
  const char* message = nullptr;
  if (limits != nullptr && spend(*limits)) {
    message = limits->spent == LimitSpent::kTime ? errors::kLuaTimeout : errors::kLuaBudget;
  } else {
    const int reason = stopReason(context);
    if (reason != kGoOn) message = stopMessage(reason);
  }
  if (message == nullptr) {
    const int interval = intervalFor(limits);
    if (limits != nullptr && limits->interval != interval) {
      limits->interval = interval;
      context.extras->lua_sethook(L, terminationHook, lua::MASKCOUNT, interval);
    }
    return;
  }
  // From now on every instruction raises, so that a pcall or
  // coroutine.resume in the chunk cannot catch the error and go on.
  if (limits != nullptr) limits->interval = 1;
  context.extras->lua_sethook(L, terminationHook, lua::MASKCOUNT, 1);
  context.api->luaL_error(L, "%s", message);
}

// Calls the engine's own function kept in the registry under `key` with
// the guard's arguments. Plain locals only.
// stack: args...  ->  args... results...
int callEngineOwn(lua_State* L, const char* key) {
  const EngineApi& api = *threadContext().api;
  const int count = api.lua_gettop(L);
  api.lua_getfield(L, lua::REGISTRYINDEX, key);
  for (int i = 1; i <= count; ++i) api.lua_pushvalue(L, i);
  api.lua_call(L, count, lua::MULTRET);
  return api.lua_gettop(L) - count;
}

}  // namespace

void armTerminationHook(const EngineExtras& extras, lua_State* L) {
  if (extras.lua_sethook == nullptr) return;
  RunLimits* limits = threadContext().limits;
  const int interval = intervalFor(limits);
  if (limits != nullptr) limits->interval = interval;
  extras.lua_sethook(L, terminationHook, lua::MASKCOUNT, interval);
}

int raiseIfStopped(lua_State* L) {
  const ThreadContext& context = threadContext();
  const int reason = context.stop != nullptr ? context.stop->load(std::memory_order_acquire) : kGoOn;
  if (reason == kGoOn) return 0;
  // As the hook does once it raises: again at every instruction.
  if (context.limits != nullptr) context.limits->interval = 1;
  if (context.extras->lua_sethook != nullptr)
    context.extras->lua_sethook(L, terminationHook, lua::MASKCOUNT, 1);
  return context.api->luaL_error(L, "%s", stopMessage(reason));
}

int guardedSethook(lua_State* L) {
  if (threadContext().limits != nullptr) return 0;
  return callEngineOwn(L, kSethookKey);
}

int guardedJitOn(lua_State* L) {
  if (threadContext().limits != nullptr) return 0;
  return callEngineOwn(L, kJitOnKey);
}
