#include "lua_object.h"

#include <exception>
#include <new>
#include <string>

#include "addon_data.h"
#include "bridge/bridge.h"
#include "context/host_functions.h"
#include "context/native_stack.h"
#include "context/script_context.h"
#include "convert/convert.h"
#include "errors.h"

namespace {

// The text of a JavaScript string argument as UTF-8, converted by
// node-addon-api (which throws if the value is not a string). A text too
// long for the memory left raises "Cannot allocate memory".
std::string utf8(const Napi::Value& value) {
  try {
    return value.As<Napi::String>().Utf8Value();
  } catch (const std::bad_alloc&) {
    errors::raise(value.Env(), errors::kNoMemory);
  }
}

}  // namespace

Napi::Function LuaObject::defineClass(Napi::Env env, AddonData* data) {
  return DefineClass(env, "LuaObject",
                     {
                         InstanceMethod<&LuaObject::close>("close", napi_default),
                         InstanceMethod<&LuaObject::mount>("mount", napi_default),
                         InstanceMethod<&LuaObject::umount>("umount", napi_default),
                         InstanceMethod<&LuaObject::vroot>("vroot", napi_default),
                         InstanceMethod<&LuaObject::reset>("reset", napi_default),
                         napi_property_descriptor{"dostring", nullptr, &LuaObject::dostringCallback, nullptr,
                                                  nullptr, nullptr, napi_default, data},
                         InstanceMethod<&LuaObject::free>("free", napi_default),
                     });
}

LuaObject::LuaObject(const Napi::CallbackInfo& info) : Napi::ObjectWrap<LuaObject>(info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    errors::raiseTypeError(env, errors::kStringExpected);
  }
  const std::string path = utf8(info[0]);
  // Why the load failed: the loader's text, or the missing export's name.
  std::string reason;
  try {
    engineModule = platform::openLibrary(path, reason);
  } catch (const std::bad_alloc&) {
    errors::raise(env, errors::kNoMemory);
  }
  if (engineModule == nullptr) errors::raiseWithCause(env, errors::kNoSuchFile, reason);
  const char* missing = nullptr;
  if (resolveEngineEntryPoints(engineModule, &engine_, &missing) && resolveLuaApi(engineModule, &lua_, &missing)) {
    resolveEngineExtras(engineModule, &extras_);
    return;
  }
  platform::closeLibrary(engineModule);
  engineModule = nullptr;
  errors::raiseWithCause(env, errors::kNoSuchFile, missing != nullptr ? missing : "");
}

LuaObject::~LuaObject() {
  if (engineModule == nullptr) return;
  if (luaState != nullptr) {
    // No shutdown chunk here; __gc metamethods that run while the state
    // closes must not act for a chunk that may be running elsewhere.
    OutsideRun closing(Env(), lua_, extras_);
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

void LuaObject::closeState(napi_env env) {
  if (luaState == nullptr) return;
  int status = 0;
  {
    // The shutdown chunk runs outside every run: its output goes nowhere.
    OutsideRun closing(env, lua_, extras_);
    status = lua_.luaL_loadstring(luaState, "do system.shutdown() end");
    if (status == 0) status = lua_.lua_pcall(luaState, 0, lua::MULTRET, 0);
  }
  if (status != 0) {
    // Its failure is reported on the error channel as a failed chunk's is,
    // in a run of its own: the report formats the error with the state's
    // tostring and string.format, which may call back into JavaScript, so
    // close() and free() are refused meanwhile as in any run.
    // stack: ... error
    AddonData* data = Napi::Env(env).GetInstanceData<AddonData>();
    ScriptSpan span(RunningChunk{env, data->outputFunction, &formatters_}, lua_, extras_);
    if (span.entered()) {
      ++runDepth_;
      reportError(luaState);
      --runDepth_;
    }
  }
  {
    OutsideRun closing(env, lua_, extras_);
    lua_.lua_close(luaState);
  }
  luaState = nullptr;
}

void LuaObject::close(const Napi::CallbackInfo& info) {
  if (info.Length() != 0) errors::raise(info.Env(), errors::kInvalidArgument);
  if (luaState == nullptr) return;
  refuseWhileRunning(info.Env());
  closeState(info.Env());
}

void LuaObject::free(const Napi::CallbackInfo& info) {
  // With arguments, free() is refused like close(): nothing changes.
  if (info.Length() != 0) errors::raise(info.Env(), errors::kInvalidArgument);
  if (engineModule == nullptr) return;
  refuseWhileRunning(info.Env());
  closeState(info.Env());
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
  // A refusal carries the engine's own return code as its cause.
  const int code = engine_.mountROMFS(archive.c_str(), mountPoint.c_str());
  if (code != 0) errors::raiseWithCause(env, errors::kNoSuchFile, Napi::Number::New(env, code));
}

void LuaObject::umount(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString() || engineModule == nullptr) {
    errors::raise(env, errors::kInvalidArgument);
  }
  const std::string mountPoint = utf8(info[0]);
  const int code = engine_.umountROMFS(mountPoint.c_str());
  if (code != 0) errors::raiseWithCause(env, errors::kNoSuchFile, Napi::Number::New(env, code));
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

namespace {

// Loads `text` as one chunk. The whole text is the chunk when the engine can
// take its length: a NUL byte in it is then Lua's to judge (a syntax error
// outside a string or comment). The chunk's name, as with luaL_loadstring,
// is its text up to the first NUL.
// stack: ...  ->  ... chunk-or-message
int loadChunk(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* text, size_t length) {
  return extras.luaL_loadbuffer != nullptr ? extras.luaL_loadbuffer(L, text, length, text)
                                           : api.luaL_loadstring(L, text);
}

// Opens the standard libraries, registers the bridge functions in _G and
// the host's own C functions in the registry. Runs under lua_cpcall when
// the engine has it, so that a failure (memory exhausted) ends the call
// rather than the process. Plain locals only; the engine comes from the
// thread's context (see openState).
// stack: ...  ->  ...
int openLibraries(lua_State* L) {
  const EngineApi& api = *threadContext().api;
  const int top = api.lua_gettop(L);
  api.luaL_openlibs(L);
  api.luaL_register(L, "_G", bridgeFunctions);
  api.lua_pushvalue(L, lua::REGISTRYINDEX);
  api.luaL_register(L, nullptr, conversionFunctions);
  api.luaL_register(L, nullptr, runFunctions);
  api.lua_settop(L, top);
  return 0;
}

}  // namespace

void LuaObject::openState(Napi::Env env) {
  lua_State* L = lua_.luaL_newstate();
  if (L == nullptr) errors::raise(env, errors::kNoSuchDevice);
  int status = 0;
  {
    // __gc metamethods that run if the half-made state is closed act for
    // no chunk.
    OutsideRun opening(env, lua_, extras_);
    status = extras_.lua_cpcall != nullptr ? extras_.lua_cpcall(L, openLibraries, nullptr) : openLibraries(L);
    if (status != 0) lua_.lua_close(L);
  }
  if (status != 0) errors::raise(env, status == lua::ERRMEM ? errors::kNoMemory : errors::kNoSuchDevice);
  // Between calls the stack holds the texts of the host functions' keys,
  // below everything a chunk can reach (see host_functions.h), and the
  // globals table, as luaL_register leaves it. A new state has room for
  // them.
  keepRegistryKey(lua_, L, kWalkKey);
  keepRegistryKey(lua_, L, kRunNestedKey);
  lua_.lua_pushvalue(L, lua::GLOBALSINDEX);
  // Read off the opened libraries: whether an output value may be sent as
  // its own bytes depends on these being the engine's own formatters.
  formatters_ = findEngineFormatters(L, lua_, extras_);
  luaState = L;
}

namespace {

// Sets a Lua stack back to its height at the start of a call, on every way
// out of the call.
class StackMark {
 public:
  StackMark(const EngineApi& api, lua_State* L) : api_(api), L_(L), mark_(api.lua_gettop(L)) {}
  ~StackMark() { api_.lua_settop(L_, mark_); }
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;
  int mark() const { return mark_; }

 private:
  const EngineApi& api_;
  lua_State* L_;
  int mark_;
};

// Counts the runs of one object's chunks that are in progress.
class RunCount {
 public:
  explicit RunCount(int& count) : count_(count) { ++count_; }
  ~RunCount() { --count_; }
  RunCount(const RunCount&) = delete;
  RunCount& operator=(const RunCount&) = delete;

 private:
  int& count_;
};

}  // namespace

bool LuaObject::runChunk(Napi::Env env, AddonData* data, const char* source, size_t length, int mark,
                         int idleLevels) {
  lua_State* L = luaState;
  ScriptSpan span(RunningChunk{env, data->outputFunction, &formatters_}, lua_, extras_);
  // The environment is stopping: nothing runs, and the call ends quietly.
  if (!span.entered()) return false;
  RunCount running(runDepth_);
  armTerminationHook(extras_, L);
  // The chunk is loaded here, before any idle level is taken: the parser's
  // syntax levels count against Lua's limit of 200 too.
  int status = loadChunk(lua_, extras_, L, source, length);
  // stack: mark... chunk
  if (status == 0 && idleLevels > 0) {
    // The loader may have run __gc metamethods: runNested is looked up
    // after it, so that no Lua code runs between its check and its calls,
    // and the function checked is the one called at every level.
    // Without it (a chunk replaced it or gave the registry a metatable)
    // the chunk could take more native stack than there is.
    if (pushHostFunction(lua_, extras_, L, kRunNestedKey, runNested) == kHostFunctionTampered) {
      errors::raise(env, errors::kNoStack);
    }
    // stack: mark... chunk runNested
    lua_.lua_pushinteger(L, idleLevels);
    lua_.lua_pushvalue(L, -3);
    lua_.lua_pushvalue(L, -3);
    lua_.lua_remove(L, -5);
  }
  // stack: mark... [runNested levels] chunk [runNested]  (or mark... error)
  if (status == 0) status = lua_.lua_pcall(L, idleLevels > 0 ? 3 : 0, lua::MULTRET, 0);
  if (status != 0) {
    // stack: mark... [chunk] error
    reportError(L);
    return false;
  }
  // stack: mark... results
  return lua_.lua_gettop(L) > mark;
}

namespace {

// Sources longer than this many UTF-16 units are measured before they are
// copied, so that the buffer kept between calls stays small.
constexpr size_t kReusedSourceUnits = 1 << 16;

}  // namespace

// A call of a method through node-addon-api's wrapper finds the object with
// napi_unwrap, a lookup of a private property that costs about as much as
// the rest of a short dostring. So dostring is a plain callback (still a
// method of the class, whose signature makes V8 refuse a `this` that is no
// LuaObject), and each environment remembers the last object it ran: a
// repeated call on the same object costs a comparison of two handles.
LuaObject* LuaObject::receiverOf(napi_env env, AddonData* data, napi_value self) {
  if (data->lastObject != nullptr) {
    napi_value last = nullptr;
    bool same = false;
    // The reference is weak: it is empty once that object has been collected
    // (and lastObject with it), so a match is always a live object.
    if (napi_get_reference_value(env, data->lastReceiver, &last) == napi_ok && last != nullptr &&
        napi_strict_equals(env, last, self, &same) == napi_ok && same) {
      return data->lastObject;
    }
  }
  void* wrapped = nullptr;
  errors::check(env, napi_unwrap(env, self, &wrapped));
  auto* object = static_cast<LuaObject*>(wrapped);
  data->lastReceiver.Reset(Napi::Object(env, self), 0);
  data->lastObject = object;
  return object;
}

napi_value LuaObject::dostringCallback(napi_env env, napi_callback_info info) {
  // One slot more than dostring takes, to tell a call with two arguments.
  size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_value self = nullptr;
  void* data = nullptr;
  try {
    errors::check(env, napi_get_cb_info(env, info, &argc, argv, &self, &data));
    auto* addonData = static_cast<AddonData*>(data);
    return receiverOf(env, addonData, self)->dostring(Napi::Env(env), addonData, argc, argv[0]);
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();
    return nullptr;
  } catch (const std::bad_alloc&) {
    // No C++ exception may reach V8, which would end the process.
    napi_throw_error(env, nullptr, errors::kNoMemory);
    return nullptr;
  } catch (const std::exception& e) {
    // As node-addon-api does for the other methods.
    napi_throw_error(env, nullptr, e.what());
    return nullptr;
  }
}

namespace {

// Raises for a failed read of the source text: a value that is no string
// is an invalid argument.
void checkRead(napi_env env, napi_status status) {
  if (status == napi_ok) return;
  if (status == napi_string_expected) errors::raise(Napi::Env(env), errors::kInvalidArgument);
  errors::check(env, status);
}

}  // namespace

size_t LuaObject::readSource(napi_env env, napi_value value, std::string& buffer) {
  size_t units = 0;
  size_t length = 0;
  // Most chunks fit the buffer the last one left: V8 writes whole characters
  // only, so when at least four bytes (the longest character) stay free
  // besides the NUL, the text was not cut.
  if (buffer.size() > 4) {
    checkRead(env, napi_get_value_string_utf8(env, value, &buffer[0], buffer.size(), &length));
    if (length + 5 <= buffer.size()) return length;
  }
  checkRead(env, napi_get_value_string_utf16(env, value, nullptr, 0, &units));
  if (units <= kReusedSourceUnits) {
    // A UTF-16 unit gives at most three bytes of UTF-8, so this copies the
    // whole text in one pass.
    if (buffer.size() < 3 * units + 1) buffer.resize(3 * units + 1);
  } else {
    checkRead(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
    buffer.assign(length + 1, '\0');
  }
  checkRead(env, napi_get_value_string_utf8(env, value, &buffer[0], buffer.size(), &length));
  return length;
}

napi_value LuaObject::dostring(Napi::Env env, AddonData* data, size_t argc, napi_value source) {
  if (engineModule == nullptr) errors::raise(env, errors::kInvalidArgument);
  if (luaState == nullptr) openState(env);
  if (argc != 1) errors::raise(env, errors::kInvalidArgument);
  // While a run of this object is in progress, its text may still be being
  // read: the loader runs the collector before it parses, and a __gc
  // metamethod can reach dostring through _luajs. A nested run therefore
  // reads its text into a buffer of its own.
  std::string nestedSource;
  std::string& buffer = runDepth_ > 0 ? nestedSource : source_;
  // A source that is no string is refused when its text is read.
  const size_t length = readSource(env, source, buffer);
  if (!stackLookedUp_) {
    stackEnd_ = platform::threadStackEnd();
    stackLookedUp_ = true;
  }
  const int idleLevels = idleLevelsFor(platform::stackLeft(stackEnd_));
  if (idleLevels < 0) errors::raise(env, errors::kNoStack);

  lua_State* L = luaState;
  StackMark stack(lua_, L);
  const bool ran = runChunk(env, data, buffer.data(), length, stack.mark(), idleLevels);
  if (&buffer == &source_ && source_.size() > 3 * kReusedSourceUnits + 1) {
    source_.clear();
    source_.shrink_to_fit();
  }
  if (!ran) return nullptr;
  if (lua_.lua_type(L, -1) == lua::TTABLE) {
    // The conversion calls a function for a table: keep only the last
    // result, so that the stack has room above it.
    // stack: mark... results -> mark... last
    while (lua_.lua_gettop(L) > stack.mark() + 1) lua_.lua_remove(L, stack.mark() + 1);
  }
  return toJsValue(env, lua_, extras_, L, -1, true, data->conversions);
}
