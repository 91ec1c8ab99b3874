// context/: the running-chunk context, the lock that makes the runs of all
// threads take turns, and the hook that ends runaway chunks. It knows the
// engine binding and Node-API, never the class JavaScript sees: a run names
// what its chunk acts for (its environment, the page function of its output
// channels, the engine's own formatters) and the bridge and the converter
// find it here (its level: docs/design.md, "Layers"). Nothing here throws
// (errors/raise.h is not included here); the termination hook runs under
// Lua's rules (plain locals, luaL_error). Lua calls these of this folder:
// the termination hook and the guards of debug.sethook and jit.on
// (termination.cpp), runNested (runFunctions, native_stack.cpp) and run's
// message handler (tracebackFunctions, traceback.cpp).
//
// Lua hands the bridge functions nothing but a lua_State, so they find the
// running chunk here. The context is kept per thread: each thread sees only
// its own runs, so Lua code that runs outside every run on one thread (the
// shutdown chunk of close()) never finds another thread's chunk. Runs nest
// (JavaScript called from Lua may run Lua again): each run saves the context
// it found and puts it back when it ends, so after a nested run the outer
// chunk's bridge functions act for the outer chunk.
#pragma once

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "engine/engine_api.h"
#include "engine/formatters.h"

class PageLink;

// What a running chunk's bridge functions act for. All null outside every
// run and while a state opens or closes, when the bridge functions do
// nothing. The pointers stay valid while the chunk runs (the object that
// owns them cannot be freed during its own run).
struct RunningChunk {
  napi_env env = nullptr;
  // The page function of the output channels, compiled once per
  // environment.
  napi_ref output = nullptr;
  // The engine's own tostring and string.format, found when the state
  // opened.
  const EngineFormatters* formatters = nullptr;
  // For a chunk that runs on a thread of the add-on's (an asynchronous
  // run): the way to its page's thread, where whatever the bridge functions
  // do in JavaScript is done (page_link.h); they make no Node-API call of
  // their own then. Null for a run on the page's own thread.
  PageLink* link = nullptr;
};

// The limits of one run (run's `timeout` and `instructions`) and what the
// hook found. Kept by the run; the context points to it while the run's
// chunk runs, and to nothing in runs without limits and outside every run.
enum class LimitSpent { kNone, kTime, kInstructions };
struct RunLimits {
  bool timed = false;
  std::chrono::steady_clock::time_point deadline{};
  bool counted = false;
  uint64_t instructionsLeft = 0;
  // The count the hook was armed with last.
  int interval = 0;
  LimitSpent spent = LimitSpent::kNone;
};

// Why a run on a thread of the add-on's is to stop (its stop flag), zero
// while it goes on.
enum StopReason : int { kGoOn = 0, kAborted = 1, kEnvironmentEnding = 2 };

// What this thread's Lua code acts for. All of it lives in one thread-local
// record, so that a run finds it with one lookup.
struct ThreadContext {
  RunningChunk chunk;
  // The engine and environment of the Lua code running on this thread, for
  // the termination hook and the host's own C functions (set outside runs
  // too: see OutsideRun).
  const EngineApi* api = nullptr;
  const EngineExtras* extras = nullptr;
  napi_env runEnv = nullptr;
  // The running chunk's limits, or null.
  RunLimits* limits = nullptr;
  // The traceback of the run's failure, as the engine's debug.traceback
  // wrote it (malloc'd, or null); freed when the run's context ends.
  char* traceback = nullptr;
  size_t tracebackLength = 0;
  // For a run on a thread of the add-on's, in place of runEnv (which no
  // thread but the page's may ask): nonzero once the run is to stop
  // (StopReason).
  const std::atomic<int>* stop = nullptr;
  // A clean-up slot for the bridge: what a bridge function keeps while it
  // pushes it onto the Lua stack, where a Lua error (out of memory) would
  // skip the function's own clean-up. releaseHeld() calls `release` on it:
  // the bridge does when it is done, and the end of the run's context does
  // for what a raise left. The context does not know what it holds (_luajs's
  // text: bridge/luajs.cpp).
  void* held = nullptr;
  void (*release)(void*) = nullptr;

  // How many ContextScopes are open on this thread: each scope counts
  // itself in and checks, as it ends, that every scope opened inside it
  // has ended (asserted in the Debug build).
  unsigned scopes = 0;

  void releaseHeld() noexcept {
    if (release != nullptr) release(held);
    held = nullptr;
    release = nullptr;
  }
};

// This thread's context.
ThreadContext& threadContext();

// The process-wide recursive lock held while a chunk runs. Made on first
// use, exactly once per process, and never destroyed.
using ScriptLock = std::recursive_timed_mutex;
ScriptLock& scriptLock();

// Sets this thread's context for its lifetime and restores what it found
// when it ends, by any path.
class ContextScope {
 public:
  ContextScope(const RunningChunk& chunk, const EngineApi& api, const EngineExtras& extras, napi_env runEnv,
               RunLimits* limits = nullptr, const std::atomic<int>* stop = nullptr);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ThreadContext& context_;
  ThreadContext saved_;
};

// The terms on which a run waits for scriptLock.
struct LockTerms {
  // How long to wait, in milliseconds; negative: until the lock is free.
  double waitMs = -1;
  // The runs of the caller's own environment on threads of the add-on's
  // that hold the lock now: while one does, a run on the page's thread does
  // not wait, since that run may need this very thread (for _luajs or its
  // output) before it lets go.
  const std::atomic<int>* ownHolders = nullptr;
  // For a run on a thread of the add-on's: counted in this while the span
  // holds the lock (the environment's ownHolders), and its stop flag, which
  // ends the wait (Node-API cannot be asked off the page's thread).
  std::atomic<int>* holding = nullptr;
  const std::atomic<int>* stop = nullptr;
};

// How a wait for scriptLock ended.
enum class LockOutcome { kEntered, kStopping, kBusy };

// One run of a chunk in `chunk.env`: holds scriptLock and names the running
// chunk for its lifetime.
//
// While another thread holds the lock, the span waits for it, but gives up
// as soon as the environment is stopping (its worker terminated,
// process.exit, the process ending), or for a run on a thread of the
// add-on's its stop flag is set: a thread blocked here could not otherwise
// end, and the thread that ends the environment waits for it (process.exit
// joins every worker while its own chunk may hold the lock). It gives up
// busy when the terms' wait is spent, or when the holder is one of the
// caller's own environment's runs on a thread of the add-on's. A span that
// gave up has not entered: nothing may run in it. The uncontended path is
// one try.
//
// When it ends, the hook of L is armed again for the context it restores:
// after a nested run, the outer run's limits count on.
class ScriptSpan {
 public:
  ScriptSpan(const RunningChunk& chunk, const EngineApi& api, const EngineExtras& extras, lua_State* L,
             RunLimits* limits = nullptr, const LockTerms& terms = LockTerms{});
  ScriptSpan(const ScriptSpan&) = delete;
  ScriptSpan& operator=(const ScriptSpan&) = delete;
  // False when the wait for the lock was given up.
  bool entered() const { return locked_.outcome == LockOutcome::kEntered; }
  LockOutcome outcome() const { return locked_.outcome; }

 private:
  struct Locked {
    Locked(napi_env env, const LockTerms& terms);
    ~Locked();
    ScriptLock& lock;
    std::atomic<int>* holding;
    LockOutcome outcome;
  } locked_;  // entered before the context is set, left after it is restored
  struct Rearm {
    ~Rearm();
    const EngineExtras& extras;
    lua_State* L;
    bool held;
  } rearm_;  // runs after the context is restored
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
      : ContextScope(RunningChunk{}, api, extras, env) {}
};

// Whether env can still call into JavaScript. Runs no JavaScript.
bool canRunJavaScript(napi_env env);

// Ending runaway chunks. A worker that is terminated, or whose process.exit
// runs, cannot stop a thread that is inside native code: a chunk that never
// ends would pin the worker and the whole process (process.exit waits for
// its workers). So each Lua state gets a count hook that every
// kHookInterval instructions asks whether its environment can still run
// JavaScript, and once it cannot, raises a Lua error on every instruction
// until the chunk has unwound (termination.cpp).
constexpr int kHookInterval = 10000;
// A run with a timeout reads the clock more often, so that a loop of
// library calls that each run a while in C overruns its timeout by less.
constexpr int kTimedHookInterval = 1000;

// Installs (again) the termination hook on L, when the engine exports
// lua_sethook; a hook the chunk set with debug.sethook is replaced. The
// same hook spends the running chunk's limits (RunLimits): it counts its
// instructions and watches its deadline, and once either is spent it
// raises a Lua error (errors::kLuaTimeout, errors::kLuaBudget) at every
// instruction until the chunk has unwound, as for a stopping environment.
// It is armed with the count the context's limits need.
void armTerminationHook(const EngineExtras& extras, lua_State* L);

// The host's guards of debug.sethook and LuaJIT's jit.on, which the state's
// libraries get in place of the engine's own (kept in the registry under
// these keys): in a run with limits they do nothing, so that the chunk
// cannot take the host's hook away or compile loops that call no hook;
// elsewhere they call the engine's own.
constexpr const char* kSethookKey = "vimbrel.debug.sethook";
constexpr const char* kJitOnKey = "vimbrel.jit.on";
int guardedSethook(lua_State* L);
int guardedJitOn(lua_State* L);

// For a run on a thread of the add-on's whose stop flag is set: raises the
// Lua error of its stop reason, with the termination hook set to raise
// again at every instruction; otherwise returns 0. Lua's rules: plain
// locals only in the caller.
int raiseIfStopped(lua_State* L);
