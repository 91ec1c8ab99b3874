// LuaObject: the JavaScript handle on one load of an engine library and on
// the Lua state that runs in it.
#pragma once

#include <napi.h>

#include <string>

#include "engine_api.h"
#include "platform/platform.h"

class LuaObject : public Napi::ObjectWrap<LuaObject> {
 public:
  // Defines the class "LuaObject" in `env` and returns its constructor.
  static Napi::Function defineClass(Napi::Env env);

  explicit LuaObject(const Napi::CallbackInfo& info);
  ~LuaObject() override;

  // Methods seen by JavaScript.
  void close(const Napi::CallbackInfo& info);
  void mount(const Napi::CallbackInfo& info);
  void umount(const Napi::CallbackInfo& info);
  void vroot(const Napi::CallbackInfo& info);
  void reset(const Napi::CallbackInfo& info);
  void free(const Napi::CallbackInfo& info);
  Napi::Value dostring(const Napi::CallbackInfo& info);

  const EngineApi& api() const { return lua_; }
  const EngineExtras& extras() const { return extras_; }

 private:
  // Runs the shutdown chunk and closes the Lua state, if there is one.
  void closeState(napi_env env);
  // Makes the Lua state with the standard libraries and the bridge
  // functions. stack: (empty) -> _G
  void openState(Napi::Env env);
  // Runs `source` as one chunk; returns whether the top of the stack holds
  // its last result.
  bool runChunk(Napi::Env env, const std::string& source, int mark);
  // Throws "Device or resource busy" while one of this object's chunks runs.
  void refuseWhileRunning(Napi::Env env) const;

  EngineEntryPoints engine_{};
  EngineApi lua_{};
  EngineExtras extras_{};
  platform::LibraryHandle engineModule = nullptr;
  lua_State* luaState = nullptr;
  // How many runs of this object's chunks are in progress on the stack.
  int runDepth_ = 0;
};
