// The thread's context and the scopes that set it.
#include "context/script_context.h"

#include <cassert>
#include <cstdlib>

namespace {

// Constant-initialized and trivially destructible: a thread_local with a
// destructor keeps a MinGW-built DLL's process from exiting.
thread_local ThreadContext currentContext;

}  // namespace

ThreadContext& threadContext() { return currentContext; }

ContextScope::ContextScope(const RunningChunk& chunk, const EngineApi& api, const EngineExtras& extras,
                           napi_env runEnv, RunLimits* limits, const std::atomic<int>* stop)
    : context_(currentContext), saved_(context_) {
  context_.chunk = chunk;
  context_.api = &api;
  context_.extras = &extras;
  context_.runEnv = runEnv;
  context_.limits = limits;
  context_.stop = stop;
  context_.held = nullptr;
  context_.release = nullptr;
  context_.traceback = nullptr;
  context_.tracebackLength = 0;
  context_.scopes = saved_.scopes + 1;
}

ContextScope::~ContextScope() {
  // Scopes end in the reverse order of their start: each one inside this
  // has put this one's context back.
  assert(context_.scopes == saved_.scopes + 1 && "a context scope ended out of order");
  context_.releaseHeld();
  std::free(context_.traceback);
  context_ = saved_;
}
