// Module entry: registration with the host, the initializer, and `new`. The
// top of the add-on: it makes each environment's record (addon_data.h) and
// hands the class its parts. See docs/design.md for the layers below.
//
// Every JavaScript environment that loads the add-on (the main thread, each
// worker thread) gets its own LuaObject class, kept in that environment's
// instance data, so `new` always constructs through the class of the
// environment that calls it; so does the page function of the output
// channels. The script lock is process-wide and made once.
#include "addon.h"

#include <napi.h>

#include <vector>

#include "addon_data.h"
#include "bridge/bridge.h"
#include "context/script_context.h"
#include "convert/convert.h"
#include "errors/messages.h"
#include "errors/raise.h"
#include "lua_object.h"
#include "run/arguments.h"
#include "run/lua_error.h"

namespace {

Napi::Value newLuaObject(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) errors::raise(env, errors::kInvalidArgument);
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data == nullptr || data->constructorRef.IsEmpty()) {
    errors::raise(env, errors::kInvalidArgument);
  }
  Napi::EscapableHandleScope scope(env);
  return scope.Escape(data->constructorRef.New({info[0]}));
}

// The environment's clean-up: every object's asynchronous runs end, and
// their threads with them, before the objects and this record go.
void endAsyncRuns(void* arg) {
  auto* data = static_cast<AddonData*>(arg);
  const std::vector<LuaObject*> objects(data->threaded.begin(), data->threaded.end());
  for (LuaObject* object : objects) object->endRuns(data->env);
}

Napi::Object initLuaHost(Napi::Env env, Napi::Object exports) {
  scriptLock();  // made here, once per process
  auto* data = new AddonData();
  env.SetInstanceData(data);  // deleted with the environment
  data->env = env;
  errors::check(env, napi_add_env_cleanup_hook(env, endAsyncRuns, data));
  data->constructorRef = Napi::Persistent(LuaObject::defineClass(env, data));
  napi_ref output = nullptr;
  errors::check(env, compileOutputFunction(env, &output));
  data->outputFunction = Napi::FunctionReference(env, output);
  errors::check(env, compileOutputDestination(env, &output));
  data->outputDestination = Napi::FunctionReference(env, output);
  napi_ref compiled = nullptr;
  errors::check(env, compileArgumentReader(env, &compiled));
  data->argumentReader = Napi::FunctionReference(env, compiled);
  errors::check(env, compileLuaErrorClass(env, &compiled));
  data->luaErrorClass = Napi::FunctionReference(env, compiled);
  compileBuilder(env, data->conversions);
  exports.Set("new", Napi::Function::New(env, newLuaObject));
  exports.Set("LuaError", data->luaErrorClass.Value());
  return exports;
}

}  // namespace

napi_value registerLuaHost(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, initLuaHost);
}

namespace {

napi_module moduleRecord = {
    1,                // nm_version
    0,                // nm_flags
    __FILE__,         // nm_filename
    registerLuaHost,  // nm_register_func
    "vimbrel",        // nm_modname
    nullptr,          // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// Runs when the library is loaded, before the host calls anything in it:
// the host finds the module through this record, not through an export.
struct ModuleRegistration {
  ModuleRegistration() { napi_module_register(&moduleRecord); }
} registration;

}  // namespace
