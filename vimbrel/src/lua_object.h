// LuaObject: the JavaScript handle on one load of an engine library and on
// the Lua state that runs in it.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>

#include "engine/engine_api.h"
#include "engine/formatters.h"
#include "platform/platform.h"

struct AddonData;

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
  // The LuaObject wrapped by `self`, the `this` of a method call in the
  // environment whose add-on state is `data`.
  static LuaObject* receiverOf(napi_env env, AddonData* data, napi_value self);
  // Throws "Device or resource busy" while one of this object's chunks runs.
  void refuseWhileRunning(Napi::Env env) const;

  EngineEntryPoints engine_{};
  EngineApi lua_{};
  EngineExtras extras_{};
  // The engine's own tostring and string.format, found when the state
  // opened.
  EngineFormatters formatters_{};
  platform::LibraryHandle engineModule = nullptr;
  lua_State* luaState = nullptr;
  // How many runs of this object's chunks are in progress on the stack.
  int runDepth_ = 0;
  // The end of the native stack of the thread that runs this object's
  // chunks (the one thread of its JavaScript environment), once looked up.
  uintptr_t stackEnd_ = 0;
  bool stackLookedUp_ = false;
  // The text of the chunk being loaded, NUL-terminated; kept between calls
  // so that a short chunk costs no allocation. It belongs to the outermost
  // run in progress until that run's chunk has loaded and run; nested runs
  // use buffers of their own.
  std::string source_;
};
