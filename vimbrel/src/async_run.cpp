// runAsync: the object's thread and the steps of a run (see async_run.h).
#include "async_run.h"

#include <new>
#include <system_error>
#include <utility>

#include "addon_data.h"
#include "context/native_stack.h"
#include "errors/messages.h"
#include "errors/pending.h"
#include "errors/raise.h"
#include "lua_object.h"

AsyncRuns::AsyncRuns(napi_env pageEnv, std::shared_ptr<PageLink> pageLink)
    : env(pageEnv), link(std::move(pageLink)), thread_([this] { loop(); }) {}

AsyncRuns::~AsyncRuns() { join(); }

void AsyncRuns::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || work_; });
    if (!work_) return;
    std::function<void()> work = std::move(work_);
    work_ = nullptr;
    lock.unlock();
    work();
    lock.lock();
  }
}

void AsyncRuns::submit(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  work_ = std::move(work);
  changed_.notify_all();
}

void AsyncRuns::join() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

namespace {

// A plain Error with a message of the add-on's.
napi_value makeError(napi_env env, const char* message) {
  napi_value text, error;
  errors::check(env, napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text));
  errors::check(env, napi_create_error(env, nullptr, text, &error));
  return error;
}

// The rejection of an aborted run: a LuaError with the code ABORT_ERR,
// whose `cause` is the signal's reason, as Node's own AbortError has it.
napi_value abortError(napi_env env, napi_ref luaError, napi_value signal) {
  RunOutcome aborted;
  aborted.failure = RunFailure::kAbort;
  aborted.message = errors::kAborted;
  aborted.stringError = true;
  napi_value error = makeLuaError(env, luaError, aborted, nullptr);
  napi_value reason;
  if (signal != nullptr && napi_get_named_property(env, signal, "reason", &reason) == napi_ok) {
    napi_property_descriptor cause{"cause",
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   reason,
                                   static_cast<napi_property_attributes>(napi_writable | napi_configurable),
                                   nullptr};
    napi_define_properties(env, error, 1, &cause);
  }
  errors::clearPendingException(env);
  return error;
}

// The same, for a run that holds its signal.
napi_value abortError(napi_env env, napi_ref luaError, const AsyncRun& run) {
  napi_value signal = nullptr;
  if (run.signal != nullptr && napi_get_reference_value(env, run.signal, &signal) != napi_ok)
    signal = nullptr;
  return abortError(env, luaError, signal);
}

// Calls signal[method]("abort", listener): adds or removes the run's abort
// listener. What the signal's methods throw is dropped.
void listen(napi_env env, napi_value signal, const char* method, napi_value listener) {
  napi_value function, type, result;
  napi_valuetype kind;
  if (napi_get_named_property(env, signal, method, &function) == napi_ok &&
      napi_typeof(env, function, &kind) == napi_ok && kind == napi_function &&
      napi_create_string_latin1(env, "abort", NAPI_AUTO_LENGTH, &type) == napi_ok) {
    napi_value argv[2] = {type, listener};
    napi_call_function(env, signal, function, 2, argv, &result);
  }
  errors::clearPendingException(env);
}

// The abort listener of a run: its key travels as the function's data.
napi_value onAbort(napi_env env, napi_callback_info info) {
  void* key = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &key) != napi_ok) return nullptr;
  AddonData* data = nullptr;
  if (napi_get_instance_data(env, reinterpret_cast<void**>(&data)) != napi_ok || data == nullptr)
    return nullptr;
  const auto found = data->abortable.find(reinterpret_cast<uintptr_t>(key));
  if (found != data->abortable.end()) found->second->abortRun(env, found->first);
  return nullptr;
}

// Reads a boolean property, page getters included; false when it throws.
bool isTrue(napi_env env, napi_value object, const char* name) {
  napi_value value;
  bool truth = false;
  if (napi_get_named_property(env, object, name, &value) != napi_ok ||
      napi_get_value_bool(env, value, &truth) != napi_ok) {
    errors::clearPendingException(env);
    return false;
  }
  return truth;
}

}  // namespace

Napi::Value LuaObject::runAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  errors::check(env, napi_create_promise(env, &deferred, &promise));
  auto reject = [&](napi_value error) { napi_reject_deferred(env, deferred, error); };
  try {
    AddonData* data = env.GetInstanceData<AddonData>();
    if (engineModule == nullptr || data == nullptr || info.Length() < 1 || info.Length() > 2) {
      errors::raise(env, errors::kInvalidArgument);
    }
    // A chunk of this object running on this thread (runAsync from its
    // _luajs) holds the state until it returns.
    // (runDepth_ is counted by the object's thread too: asked only when no
    // asynchronous run is pending.)
    if (!(async_ && async_->pending()) && runDepth_ > 0) errors::raise(env, errors::kBusy);
    auto run = std::make_unique<AsyncRun>();
    napi_value args = nullptr, signal = nullptr;
    if (info.Length() == 2) readRunOptions(env, info[1], run->options, &args, &signal);
    run->source.resize(readRunSource(env, info[0], run->source));
    if (args != nullptr) {
      readArguments(env, data->argumentReader, args, run->args);
      run->hasArgs = true;
    }
    // An aborted signal: nothing runs, not even the state's opening.
    if (signal != nullptr && isTrue(env, signal, "aborted")) {
      reject(abortError(env, data->luaErrorClass, signal));
      return Napi::Value(env, promise);
    }
    // Page code that ran while the options and arguments were read (the
    // signal's aborted getter too) may have freed the object.
    if (engineModule == nullptr) errors::raise(env, errors::kInvalidArgument);
    checkSupported(env, run->options, run->hasArgs ? &run->args : nullptr);
    if (luaState == nullptr) openState(env);
    if (!async_) {
      std::shared_ptr<PageLink> link = PageLink::create(env);
      if (!link) errors::raise(env, errors::kNoMemory);
      try {
        async_ = std::make_unique<AsyncRuns>(env, std::move(link));
      } catch (const std::system_error&) {
        errors::raise(env, errors::kNoMemory);
      }
      data_ = data;
      data->threaded.insert(this);
    }
    run->chunk = runningChunk(env, data);
    run->chunk.link = async_->link.get();
    napi_value listener = nullptr;
    if (signal != nullptr) {
      run->id = ++data->nextRunId;
      errors::check(env, napi_create_reference(env, signal, 1, &run->signal));
      errors::check(env, napi_create_function(env, "abort", NAPI_AUTO_LENGTH, onAbort,
                                              reinterpret_cast<void*>(run->id), &listener));
      errors::check(env, napi_create_reference(env, listener, 1, &run->listener));
      data->abortable[run->id] = this;
    }
    run->deferred = deferred;
    const bool first = !async_->pending();
    async_->queued.push_back(std::move(run));
    if (first) {
      // A pending run keeps its object, and the event loop, alive.
      Ref();
      async_->link->keepAlive(env, true);
      startNextRun(env);
    }
    // The signal's own addEventListener is page code: it runs once the run
    // is queued, so that what it calls finds the object busy (and an abort
    // it makes finds the run).
    if (signal != nullptr) listen(env, signal, "addEventListener", listener);
  } catch (const Napi::Error& e) {
    reject(e.Value());
  } catch (const std::bad_alloc&) {
    reject(makeError(env, errors::kNoMemory));
  }
  return Napi::Value(env, promise);
}

void LuaObject::startNextRun(napi_env env) {
  if (async_->queued.empty()) {
    async_->link->keepAlive(env, false);
    Unref();
    return;
  }
  async_->current = std::move(async_->queued.front());
  async_->queued.pop_front();
  AsyncRun* run = async_->current.get();
  AddonData* data = data_;
  async_->submit([this, run, data] {
    executeRun(*run, data);
    // Behind every task the run posted. Only the link's end drops it.
    async_->link->post([this](napi_env pageEnv) { settleCurrentRun(pageEnv); }, nullptr, true);
  });
}

void LuaObject::executeRun(AsyncRun& run, AddonData* data) {
  lua_State* L = luaState;
  run.mark = lua_.lua_gettop(L);
  if (!async_->stackLookedUp) {
    async_->stackEnd = platform::threadStackEnd();
    async_->stackLookedUp = true;
  }
  const int idleLevels = idleLevelsFor(platform::stackLeft(async_->stackEnd));
  if (idleLevels < 0) {
    run.noStack = true;
    return;
  }
  LockTerms terms;
  terms.holding = &data->asyncHolders;
  terms.stop = &run.stop;
  run.outcome = execute(run.chunk, run.source.data(), run.source.size(), run.options,
                        run.hasArgs ? &run.args : nullptr, idleLevels, run.mark, terms);
}

void LuaObject::settleCurrentRun(napi_env env) {
  // The run stays current until its promise is settled: page code that runs
  // meanwhile (the signal's reason getter and removeEventListener, a `then`
  // getter that resolving meets) finds the object busy, and a runAsync it
  // makes waits its turn.
  AsyncRun* run = async_->current.get();
  Napi::HandleScope scope(Napi::Env{env});
  bool ok = false;
  napi_value value = nullptr;
  try {
    if (run->stop.load() == kAborted) {
      value = abortError(env, data_->luaErrorClass, *run);
    } else if (run->noStack) {
      value = makeError(env, errors::kNoStack);
    } else if (!run->outcome.ran) {
      value = makeError(env, errors::kEnvironmentGone);
    } else {
      value = finishRun(Napi::Env{env}, data_, run->options, run->outcome);
      if (value == nullptr) napi_get_undefined(env, &value);
      ok = true;
    }
  } catch (const Napi::Error& e) {
    ok = false;
    value = e.Value();
  } catch (const std::bad_alloc&) {
    ok = false;
    value = nullptr;
  }
  lua_.lua_settop(luaState, run->mark);
  if (value == nullptr) {
    errors::clearPendingException(env);
    napi_create_error(env, nullptr, nullptr, &value);
  }
  settleRun(env, *run, ok, value);
  async_->current.reset();
  startNextRun(env);
}

void LuaObject::settleRun(napi_env env, AsyncRun& run, bool resolve, napi_value value) {
  if (run.listener != nullptr) {
    napi_value signal, listener;
    if (napi_get_reference_value(env, run.signal, &signal) == napi_ok &&
        napi_get_reference_value(env, run.listener, &listener) == napi_ok) {
      listen(env, signal, "removeEventListener", listener);
    }
    napi_delete_reference(env, run.listener);
    run.listener = nullptr;
    data_->abortable.erase(run.id);
  }
  if (run.signal != nullptr) {
    napi_delete_reference(env, run.signal);
    run.signal = nullptr;
  }
  if (resolve) {
    napi_resolve_deferred(env, run.deferred, value);
  } else {
    napi_reject_deferred(env, run.deferred, value);
  }
  errors::clearPendingException(env);
}

void LuaObject::abortRun(napi_env env, uintptr_t id) {
  if (!async_) return;
  if (async_->current != nullptr && async_->current->id == id) {
    int expected = kGoOn;
    async_->current->stop.compare_exchange_strong(expected, kAborted);
    async_->link->wake();
    return;
  }
  for (auto it = async_->queued.begin(); it != async_->queued.end(); ++it) {
    if ((*it)->id != id) continue;
    std::unique_ptr<AsyncRun> run = std::move(*it);
    async_->queued.erase(it);
    Napi::HandleScope scope(Napi::Env{env});
    napi_value error = nullptr;
    try {
      error = abortError(env, data_->luaErrorClass, *run);
    } catch (...) {
      errors::clearPendingException(env);
      napi_create_error(env, nullptr, nullptr, &error);
    }
    settleRun(env, *run, false, error);
    if (!async_->pending()) startNextRun(env);
    return;
  }
}

void LuaObject::stopThread(napi_env env) {
  if (!async_) return;
  if (async_->current != nullptr) async_->current->stop.store(kEnvironmentEnding);
  // Ends every wait of the thread's on the page, and drops what the run
  // posted (its end included): nothing of it reaches the page now.
  async_->link->end();
  async_->join();
  // The runs are dropped unsettled: their environment is going, or (free())
  // none is pending. The references go; a promise's own handle goes with
  // its environment.
  std::deque<std::unique_ptr<AsyncRun>> runs = std::move(async_->queued);
  if (async_->current != nullptr) runs.push_back(std::move(async_->current));
  for (auto& run : runs) {
    if (run->listener != nullptr) napi_delete_reference(env, run->listener);
    if (run->signal != nullptr) napi_delete_reference(env, run->signal);
    if (data_ != nullptr) data_->abortable.erase(run->id);
  }
  if (data_ != nullptr) data_->threaded.erase(this);
  async_.reset();
}

void LuaObject::endRuns(napi_env env) { stopThread(env); }

void LuaObject::refuseWhileAsync(Napi::Env env) const {
  if (async_ && async_->pending()) errors::raise(env, errors::kBusy);
}
