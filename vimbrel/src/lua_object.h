// LuaObject: the JavaScript handle on one load of an engine library and on
// the Lua state that runs in it.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <string>

#include "context/script_context.h"
#include "engine/engine_api.h"
#include "engine/formatters.h"
#include "platform/platform.h"
#include "run/arguments.h"
#include "run/lua_error.h"
#include "run/options.h"

struct AddonData;
struct AsyncRun;
class AsyncRuns;

class LuaObject : public Napi::ObjectWrap<LuaObject> {
 public:
  // Defines the class "LuaObject" in `env`, whose add-on state is `data`,
  // and returns its constructor.
  static Napi::Function defineClass(Napi::Env env, AddonData* data);

  explicit LuaObject(const Napi::CallbackInfo& info);
  ~LuaObject() override;

  // Methods seen by JavaScript.
  void close(const Napi::CallbackInfo& info);
  void mount(const Napi::CallbackInfo& info);
  void umount(const Napi::CallbackInfo& info);
  void vroot(const Napi::CallbackInfo& info);
  void reset(const Napi::CallbackInfo& info);
  void free(const Napi::CallbackInfo& info);
  // dostring is bound to JavaScript as a plain Node-API callback, without
  // node-addon-api's method wrapper: see dostringCallback.
  static napi_value dostringCallback(napi_env env, napi_callback_info info);
  // `data` is the add-on state of the environment that calls.
  napi_value dostring(Napi::Env env, AddonData* data, size_t argc, napi_value source);
  // run, bound the same way (see runCallback). A run goes in phases, so
  // that a run on another thread can share them (docs/design.md):
  // readRunOptions, the source into bytes and readArguments on the page's
  // thread; execute (on any thread, touching Node-API only through the
  // running-chunk context); then the results or the LuaError
  // (finishRun) on the page's thread.
  static napi_value runCallback(napi_env env, napi_callback_info info);
  napi_value run(Napi::Env env, AddonData* data, size_t argc, napi_value source, napi_value options);
  // setOutput(fn): this object's output goes to fn(channel, texts);
  // setOutput(null) gives it back to the page's IPC.
  void setOutput(const Napi::CallbackInfo& info);

  // The phases of a run that another caller can share.
  //
  // What the bridge functions of this object's chunks act for in `env`:
  // its output goes to the setOutput function, else to the page function.
  RunningChunk runningChunk(napi_env env, AddonData* data);
  // Throws "Operation not supported" for an option that the engine lacks
  // the exports for (memory: lua_getallocf and lua_setallocf; args: what
  // pushing them needs).
  void checkSupported(Napi::Env env, const RunOptions& options, const ArgumentTree* args) const;
  // Runs `source` (NUL-terminated after `length` bytes) as one chunk with
  // `args` (or none) under the options' name and limits, inside
  // `idleLevels` calls of runNested, leaving its results (or its error
  // value) on the stack above `mark`. Holds the script lock while the chunk
  // runs; every limit is undone before it returns (the allocator, the
  // compiler's mode, the hook). Never throws. The state must be open.
  // `terms` are the lock's (LockTerms; their wait is the options'): a
  // wait that gives up busy is the refusal "Device or resource busy".
  RunOutcome execute(const RunningChunk& chunk, const char* source, size_t length, const RunOptions& options,
                     const ArgumentTree* args, int idleLevels, int mark, const LockTerms& terms) noexcept;
  // The call's answer on the page's thread: the results converted with the
  // options, or the LuaError of the failure (thrown).
  napi_value finishRun(Napi::Env env, AddonData* data, const RunOptions& options, const RunOutcome& outcome);
  // runAsync(source, options?): a Promise of the chunk's run on the
  // object's thread (async_run.h, async_run.cpp).
  Napi::Value runAsync(const Napi::CallbackInfo& info);
  // The environment is ending: the run in flight is told to stop, the
  // object's thread ends, and queued runs are dropped. From the
  // environment's clean-up hook.
  void endRuns(napi_env env);
  // The signal of the run `id` fired: a queued run is rejected at once, the
  // run in flight is told to stop and rejected when it has ended.
  void abortRun(napi_env env, uintptr_t id);

 private:
  // Runs the shutdown chunk and closes the Lua state, if there is one.
  void closeState(napi_env env);
  // Makes the Lua state with the standard libraries and the bridge
  // functions. stack: (empty) -> _G
  void openState(Napi::Env env);
  // Runs `source` as one chunk, inside `idleLevels` calls of the host's
  // own when the native stack is short; returns whether the top of the
  // stack holds its last result. A run whose environment is stopping while
  // it waits for the script lock does not run.
  bool runChunk(Napi::Env env, AddonData* data, const char* source, size_t length, int mark, int idleLevels);
  // Copies the JavaScript string `value` into `buffer` as UTF-8 (NUL-
  // terminated) and returns its length in bytes; raises "Invalid argument"
  // when it is no string.
  static size_t readSource(napi_env env, napi_value value, std::string& buffer);
  // run's source into `buffer`: a string as readSource reads it, or the
  // bytes of a Buffer, typed array, DataView or ArrayBuffer exactly as they
  // are (NUL-terminated after them). Returns its length in bytes; raises
  // "Invalid argument" for anything else.
  static size_t readRunSource(napi_env env, napi_value value, std::string& buffer);
  // The chunk name of a run: "@" and the name, or the source's text.
  static const char* chunkName(const RunOptions& options, const char* source);
  // The LuaObject wrapped by `self`, the `this` of a method call in the
  // environment whose add-on state is `data`.
  static LuaObject* receiverOf(napi_env env, AddonData* data, napi_value self);
  // Throws "Device or resource busy" while one of this object's chunks runs,
  // or one of its asynchronous runs is queued or in flight.
  void refuseWhileRunning(Napi::Env env) const;
  // Throws "Device or resource busy" while one of its asynchronous runs is
  // queued or in flight.
  void refuseWhileAsync(Napi::Env env) const;

  // The asynchronous runs' steps (async_run.cpp): on the page's thread,
  // hands the next queued run to the object's thread, or lets the object
  // idle; on the object's thread, runs a chunk; on the page's thread again,
  // settles the run in flight from what it left on the stack; settles a
  // run and lets go of what it holds.
  void startNextRun(napi_env env);
  void executeRun(AsyncRun& run, AddonData* data);
  void settleCurrentRun(napi_env env);
  void settleRun(napi_env env, AsyncRun& run, bool resolve, napi_value value);
  // Ends the object's thread and drops its runs (see endRuns).
  void stopThread(napi_env env);

  EngineEntryPoints engine_{};
  EngineApi lua_{};
  EngineExtras extras_{};
  // The engine's own tostring and string.format, found when the state
  // opened.
  EngineFormatters formatters_{};
  platform::LibraryHandle engineModule = nullptr;
  lua_State* luaState = nullptr;
  // How many runs of this object's chunks are in progress on the stack,
  // and how many of them have limits (the outermost switches LuaJIT's
  // compiler off and on again).
  int runDepth_ = 0;
  int limitedRuns_ = 0;
  // The function made for setOutput's fn, or empty: the page's IPC.
  Napi::FunctionReference output_;
  // The end of the native stack of the thread that runs this object's
  // chunks (the one thread of its JavaScript environment), once looked up.
  uintptr_t stackEnd_ = 0;
  bool stackLookedUp_ = false;
  // The text of the chunk being loaded, NUL-terminated; kept between calls
  // so that a short chunk costs no allocation. It belongs to the outermost
  // run in progress until that run's chunk has loaded and run; nested runs
  // use buffers of their own.
  std::string source_;
  // The object's asynchronous runs and their thread, from the first
  // runAsync; the environment's add-on state then.
  std::unique_ptr<AsyncRuns> async_;
  AddonData* data_ = nullptr;
};
