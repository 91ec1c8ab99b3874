#include "lua_object.h"

#include <string>

#include "errors.h"
#include "script_context.h"

namespace {

// The text of a JavaScript string argument as UTF-8, converted by
// node-addon-api (which throws if the value is not a string).
std::string utf8(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }

}  // namespace

Napi::Function LuaObject::defineClass(Napi::Env env) {
  return DefineClass(env, "LuaObject",
                     {
                         InstanceMethod<&LuaObject::close>("close", napi_default),
                         InstanceMethod<&LuaObject::mount>("mount", napi_default),
                         InstanceMethod<&LuaObject::umount>("umount", napi_default),
                         InstanceMethod<&LuaObject::vroot>("vroot", napi_default),
                         InstanceMethod<&LuaObject::reset>("reset", napi_default),
                         InstanceMethod<&LuaObject::free>("free", napi_default),
                     });
}

LuaObject::LuaObject(const Napi::CallbackInfo& info) : Napi::ObjectWrap<LuaObject>(info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(env, "A string was expected");
  }
  const std::string path = utf8(info[0]);
  engineModule = platform::openLibrary(path);
  if (engineModule != nullptr && resolveEngineEntryPoints(engineModule, &engine_) &&
      resolveLuaApi(engineModule, &lua_)) {
    resolveEngineExtras(engineModule, &extras_);
    return;
  }
  if (engineModule != nullptr) {
    platform::closeLibrary(engineModule);
    engineModule = nullptr;
  }
  errors::raise(env, errors::kNoSuchFile);
}

LuaObject::~LuaObject() {
  if (engineModule == nullptr) return;
  if (luaState != nullptr) {
    // No shutdown chunk here; __gc metamethods that run while the state
    // closes must not act for a chunk that may be running elsewhere.
    ContextSuspension noContext;
    lua_.lua_close(luaState);
    luaState = nullptr;
  }
  platform::closeLibrary(engineModule);
  engineModule = nullptr;
}

void LuaObject::refuseWhileRunning(Napi::Env env) const {
  // JavaScript run by one of this object's own chunks may call close() or
  // free(); the state and the library must outlive the chunk.
  if (runDepth_ > 0) errors::raise(env, errors::kBusy);
}

void LuaObject::closeState() {
  if (luaState == nullptr) return;
  {
    // The shutdown chunk runs outside every run: its output goes nowhere.
    ContextSuspension noContext;
    if (lua_.luaL_loadstring(luaState, "do system.shutdown() end") == 0) {
      lua_.lua_pcall(luaState, 0, lua::MULTRET, 0);
    }
    lua_.lua_close(luaState);
  }
  luaState = nullptr;
}

void LuaObject::close(const Napi::CallbackInfo& info) {
  if (info.Length() != 0) errors::raise(info.Env(), errors::kInvalidArgument);
  if (luaState == nullptr) return;
  refuseWhileRunning(info.Env());
  closeState();
}

void LuaObject::free(const Napi::CallbackInfo& info) {
  // With arguments, free() is refused like close(): nothing changes.
  if (info.Length() != 0) errors::raise(info.Env(), errors::kInvalidArgument);
  if (engineModule == nullptr) return;
  refuseWhileRunning(info.Env());
  closeState();
  platform::closeLibrary(engineModule);
  engineModule = nullptr;
}

void LuaObject::mount(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsString() || !info[1].IsString() || engineModule == nullptr) {
    errors::raise(env, errors::kInvalidArgument);
  }
  const std::string archive = utf8(info[0]);
  const std::string mountPoint = utf8(info[1]);
  if (engine_.mountROMFS(archive.c_str(), mountPoint.c_str()) != 0) {
    errors::raise(env, errors::kNoSuchFile);
  }
}

void LuaObject::umount(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString() || engineModule == nullptr) {
    errors::raise(env, errors::kInvalidArgument);
  }
  const std::string mountPoint = utf8(info[0]);
  if (engine_.umountROMFS(mountPoint.c_str()) != 0) errors::raise(env, errors::kNoSuchFile);
}

void LuaObject::vroot(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString() || engineModule == nullptr) {
    errors::raise(env, errors::kInvalidArgument);
  }
  const std::string root = utf8(info[0]);
  engine_.initVROOTUTF8(root.c_str());
}

void LuaObject::reset(const Napi::CallbackInfo& info) {
  if (info.Length() != 0 || engineModule == nullptr) {
    errors::raise(info.Env(), errors::kInvalidArgument);
  }
  engine_.resetScore();
}
