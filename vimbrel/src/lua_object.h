// LuaObject: the JavaScript handle on one load of an engine library and on
// the Lua state that runs in it.
#pragma once

#include <napi.h>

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

  const EngineApi& api() const { return lua_; }

 private:
  // Runs the shutdown chunk and closes the Lua state, if there is one.
  void closeState();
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
