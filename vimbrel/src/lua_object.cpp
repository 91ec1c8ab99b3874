#include "lua_object.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "addon_data.h"
#include "async_run.h"
#include "bridge/bridge.h"
#include "bridge/page.h"
#include "context/host_functions.h"
#include "context/memory_cap.h"
#include "context/native_stack.h"
#include "context/script_context.h"
#include "context/traceback.h"
#include "convert/convert.h"
#include "errors/messages.h"
#include "errors/raise.h"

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
                         napi_property_descriptor{"run", nullptr, &LuaObject::runCallback, nullptr, nullptr,
                                                  nullptr, napi_default, data},
                         InstanceMethod<&LuaObject::setOutput>("setOutput", napi_default),
                         InstanceMethod<&LuaObject::free>("free", napi_default),
                         InstanceMethod<&LuaObject::runAsync>("runAsync", napi_default),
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
  if (resolveEngineEntryPoints(engineModule, &engine_, &missing) &&
      resolveLuaApi(engineModule, &lua_, &missing)) {
    resolveEngineExtras(engineModule, &extras_);
    return;
  }
  platform::closeLibrary(engineModule);
  engineModule = nullptr;
  errors::raiseWithCause(env, errors::kNoSuchFile, missing != nullptr ? missing : "");
}

LuaObject::~LuaObject() {
  // Collected with no run pending (a pending run keeps its object), or at
  // the environment's end, after its clean-up hook ended the runs.
  stopThread(Env());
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
  // An asynchronous run's thread counts runDepth_ too: asked first.
  refuseWhileAsync(env);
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
    // A run of this environment on a thread of the add-on's that holds the
    // lock may need this thread: the report is then dropped, not waited for.
    AddonData* data = Napi::Env(env).GetInstanceData<AddonData>();
    LockTerms terms;
    terms.ownHolders = &data->asyncHolders;
    ScriptSpan span(runningChunk(env, data), lua_, extras_, luaState, nullptr, terms);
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
  stopThread(info.Env());
  closeState(info.Env());
  platform::closeLibrary(engineModule);
  engineModule = nullptr;
}

void LuaObject::mount(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsString() || !info[1].IsString() || engineModule == nullptr) {
    errors::raise(env, errors::kInvalidArgument);
  }
  refuseWhileAsync(env);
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
  refuseWhileAsync(env);
  const std::string mountPoint = utf8(info[0]);
  const int code = engine_.umountROMFS(mountPoint.c_str());
  if (code != 0) errors::raiseWithCause(env, errors::kNoSuchFile, Napi::Number::New(env, code));
}

void LuaObject::vroot(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString() || engineModule == nullptr) {
    errors::raise(env, errors::kInvalidArgument);
  }
  refuseWhileAsync(env);
  const std::string root = utf8(info[0]);
  engine_.initVROOTUTF8(root.c_str());
}

void LuaObject::reset(const Napi::CallbackInfo& info) {
  if (info.Length() != 0 || engineModule == nullptr) {
    errors::raise(info.Env(), errors::kInvalidArgument);
  }
  refuseWhileAsync(info.Env());
  engine_.resetScore();
}

namespace {

// Loads `text` as one chunk. The whole text is the chunk when the engine can
// take its length: a NUL byte in it is then Lua's to judge (a syntax error
// outside a string or comment). The chunk's name, as with luaL_loadstring,
// is its text up to the first NUL.
// stack: ...  ->  ... chunk-or-message
int loadChunk(const EngineApi& api, const EngineExtras& extras, lua_State* L, const char* text,
              size_t length) {
  return extras.luaL_loadbuffer != nullptr ? extras.luaL_loadbuffer(L, text, length, text)
                                           : api.luaL_loadstring(L, text);
}

// A full collection, run under lua_cpcall: a __gc metamethod that raises
// ends the call, not the process. Plain locals only.
int collectGarbage(lua_State* L) {
  constexpr int kCollect = 2;  // LUA_GCCOLLECT
  threadContext().extras->lua_gc(L, kCollect, 0);
  return 0;
}

const luaL_Reg sethookGuard[] = {{"sethook", guardedSethook}, {nullptr, nullptr}};
const luaL_Reg jitOnGuard[] = {{"on", guardedJitOn}, {nullptr, nullptr}};

// Puts the host's guard in the place of the library function lib.name,
// keeping the engine's own in the registry under `key`: where the library
// has that function and the engine exports lua_setfield.
// stack: ...  ->  ...
void guardLibraryFunction(lua_State* L, const EngineApi& api, const EngineExtras& extras, const char* lib,
                          const char* name, const char* key, const luaL_Reg* guard) {
  if (extras.lua_setfield == nullptr) return;
  const int top = api.lua_gettop(L);
  api.lua_getfield(L, lua::GLOBALSINDEX, lib);
  if (api.lua_type(L, -1) == lua::TTABLE) {
    api.lua_getfield(L, -1, name);
    if (api.lua_type(L, -1) == lua::TFUNCTION) {
      // stack: ... lib function  ->  ... lib
      extras.lua_setfield(L, lua::REGISTRYINDEX, key);
      api.luaL_register(L, nullptr, guard);
    }
  }
  api.lua_settop(L, top);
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
  api.luaL_register(L, nullptr, tracebackFunctions);
  api.luaL_register(L, nullptr, argumentFunctions);
  api.lua_settop(L, top);
  const EngineExtras& extras = *threadContext().extras;
  guardLibraryFunction(L, api, extras, "debug", "sethook", kSethookKey, sethookGuard);
  guardLibraryFunction(L, api, extras, "jit", "on", kJitOnKey, jitOnGuard);
  return 0;
}

// Where the state's stack keeps, between calls, the globals table and the
// host's functions that every run calls: the message handler of its
// protected call and the pusher of its arguments. A chunk cannot reach
// these slots (they lie below every call's frame); nor can a nested run,
// which runs inside a C function's frame, and takes them from the
// registry instead.
constexpr int kTracebackSlot = 2;
constexpr int kArgumentsSlot = 3;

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
  // Between calls the stack holds the globals table, as luaL_register
  // leaves it, the host's functions of kTracebackSlot and kArgumentsSlot,
  // looked up before any chunk could change the registry, and above them
  // the texts of the host functions' registry keys, so that a lookup of
  // one never makes its string (see host_functions.h). All of it lies
  // below everything a chunk can reach. A new state has room for them.
  lua_.lua_pushvalue(L, lua::GLOBALSINDEX);
  lua_.lua_getfield(L, lua::REGISTRYINDEX, kTracebackKey);
  lua_.lua_getfield(L, lua::REGISTRYINDEX, kPushArgumentsKey);
  keepRegistryKey(lua_, L, kWalkKey);
  keepRegistryKey(lua_, L, kRunNestedKey);
  keepRegistryKey(lua_, L, kTracebackKey);
  keepRegistryKey(lua_, L, kPushArgumentsKey);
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
  // Whether this is the only run: no chunk of the object is running, so
  // the state's stack has no frame above its base.
  bool outermost() const { return count_ == 1; }
  RunCount(const RunCount&) = delete;
  RunCount& operator=(const RunCount&) = delete;

 private:
  int& count_;
};

}  // namespace

bool LuaObject::runChunk(Napi::Env env, AddonData* data, const char* source, size_t length, int mark,
                         int idleLevels) {
  lua_State* L = luaState;
  LockTerms terms;
  terms.ownHolders = &data->asyncHolders;
  ScriptSpan span(runningChunk(env, data), lua_, extras_, L, nullptr, terms);
  // A run of this environment on a thread of the add-on's holds the lock,
  // and may need this thread before it lets go: no wait.
  if (span.outcome() == LockOutcome::kBusy) errors::raise(env, errors::kBusy);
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

namespace {

// Turns the C++ exception being handled into the JavaScript exception of a
// plain Node-API callback, as node-addon-api's method wrapper does
// (NODE_ADDON_API_CPP_EXCEPTIONS_ALL): no C++ exception may reach V8, which
// would end the process. Called only from a catch block.
napi_value throwAsJavaScript(napi_env env) {
  try {
    throw;
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();
  } catch (const std::bad_alloc&) {
    napi_throw_error(env, nullptr, errors::kNoMemory);
  } catch (const std::exception& e) {
    napi_throw_error(env, nullptr, e.what());
  } catch (...) {
    // Anything else, with node-addon-api's own text for it.
    napi_throw_error(env, nullptr, errors::kNativeException);
  }
  return nullptr;
}

}  // namespace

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
  } catch (...) {
    return throwAsJavaScript(env);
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

size_t LuaObject::readRunSource(napi_env env, napi_value value, std::string& buffer) {
  napi_valuetype type = napi_undefined;
  errors::check(env, napi_typeof(env, value, &type));
  if (type == napi_string) return readSource(env, value, buffer);
  bool is = false;
  const void* data = nullptr;
  size_t length = 0;
  if (type != napi_object) errors::raise(Napi::Env(env), errors::kInvalidArgument);
  if (errors::check(env, napi_is_typedarray(env, value, &is)), is) {
    napi_typedarray_type elements;
    size_t count = 0;
    void* start = nullptr;
    napi_value arrayBuffer;
    size_t offset = 0;
    errors::check(env,
                  napi_get_typedarray_info(env, value, &elements, &count, &start, &arrayBuffer, &offset));
    // Node-API gives the count of elements: their sizes, in the order of
    // napi_typedarray_type (the last is Float16Array's).
    static constexpr size_t kSizes[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8, 2};
    const auto index = static_cast<size_t>(elements);
    if (index >= sizeof kSizes / sizeof kSizes[0]) errors::raise(Napi::Env(env), errors::kInvalidArgument);
    length = count * kSizes[index];
    data = start;
  } else if (errors::check(env, napi_is_dataview(env, value, &is)), is) {
    void* start = nullptr;
    napi_value arrayBuffer;
    size_t offset = 0;
    errors::check(env, napi_get_dataview_info(env, value, &length, &start, &arrayBuffer, &offset));
    data = start;
  } else if (errors::check(env, napi_is_arraybuffer(env, value, &is)), is) {
    void* start = nullptr;
    errors::check(env, napi_get_arraybuffer_info(env, value, &start, &length));
    data = start;
  } else {
    errors::raise(Napi::Env(env), errors::kInvalidArgument);
  }
  try {
    buffer.assign(length + 1, '\0');
  } catch (const std::bad_alloc&) {
    errors::raise(Napi::Env(env), errors::kNoMemory);
  }
  if (length > 0) std::memcpy(&buffer[0], data, length);
  return length;
}

napi_value LuaObject::dostring(Napi::Env env, AddonData* data, size_t argc, napi_value source) {
  if (engineModule == nullptr) errors::raise(env, errors::kInvalidArgument);
  refuseWhileAsync(env);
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

// ---- run and setOutput.

RunningChunk LuaObject::runningChunk(napi_env env, AddonData* data) {
  return RunningChunk{env, output_.IsEmpty() ? data->outputFunction : output_, &formatters_};
}

void LuaObject::setOutput(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || (!info[0].IsFunction() && !info[0].IsNull())) {
    errors::raiseTypeError(env, "setOutput takes a function, or null");
  }
  // A running chunk's bridge functions hold the destination it began with.
  refuseWhileRunning(env);
  if (info[0].IsNull()) {
    output_.Reset();
    return;
  }
  AddonData* data = env.GetInstanceData<AddonData>();
  output_ = Napi::Persistent(data->outputDestination.Call({info[0]}).As<Napi::Function>());
}

napi_value LuaObject::runCallback(napi_env env, napi_callback_info info) {
  // One slot more than run takes, to tell a call with three arguments.
  size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  napi_value self = nullptr;
  void* data = nullptr;
  try {
    errors::check(env, napi_get_cb_info(env, info, &argc, argv, &self, &data));
    auto* addonData = static_cast<AddonData*>(data);
    return receiverOf(env, addonData, self)->run(Napi::Env(env), addonData, argc, argv[0], argv[1]);
  } catch (...) {
    return throwAsJavaScript(env);
  }
}

void LuaObject::checkSupported(Napi::Env env, const RunOptions& options, const ArgumentTree* args) const {
  if (options.capped && (extras_.lua_getallocf == nullptr || extras_.lua_setallocf == nullptr)) {
    errors::raise(env, errors::kNotSupported);
  }
  if (args != nullptr && !canPushArguments(extras_)) errors::raise(env, errors::kNotSupported);
}

const char* LuaObject::chunkName(const RunOptions& options, const char* source) {
  return options.named ? options.name.c_str() : source;
}

namespace {

// LuaJIT's compiler, off while a run with limits runs (compiled code calls
// no hooks) and on again when the outermost such run ends. Turning it off
// first flushes what it compiled, which would otherwise still run.
class CompilerOff {
 public:
  CompilerOff(const EngineExtras& extras, lua_State* L, int* depth)
      : extras_(extras), L_(L), depth_(extras.luaJIT_setmode != nullptr ? depth : nullptr) {
    if (depth_ != nullptr && (*depth_)++ == 0) {
      extras_.luaJIT_setmode(L_, 0, kEngine | kFlush);
      extras_.luaJIT_setmode(L_, 0, kEngine | kOff);
    }
  }
  ~CompilerOff() {
    if (depth_ != nullptr && --*depth_ == 0) extras_.luaJIT_setmode(L_, 0, kEngine | kOn);
  }
  CompilerOff(const CompilerOff&) = delete;
  CompilerOff& operator=(const CompilerOff&) = delete;

 private:
  // LuaJIT's LUAJIT_MODE_ENGINE and its flags.
  static constexpr int kEngine = 0, kOff = 0, kOn = 0x0100, kFlush = 0x0200;
  const EngineExtras& extras_;
  lua_State* L_;
  int* depth_;
};

// The text of the error value at `index`: a string's bytes, a number as
// Lua writes it, anything else as tostring gives it (in protected mode),
// or "(error object is a ... value)" when that fails.
// stack: unchanged
std::string errorText(const EngineApi& api, lua_State* L, int index) {
  const int type = api.lua_type(L, index);
  size_t length = 0;
  if (type == lua::TSTRING) {
    const char* s = api.lua_tolstring(L, index, &length);
    return std::string(s, length);
  }
  if (type == lua::TNUMBER) return numberText(api.lua_tonumber(L, index));
  const int top = api.lua_gettop(L);
  std::string text = errors::errorObjectText(typeName(type));
  if (api.luaL_loadstring(L, "return tostring(...)") == 0) {
    api.lua_pushvalue(L, index);
    if (api.lua_pcall(L, 1, 1, 0) == 0 && api.lua_type(L, -1) == lua::TSTRING) {
      const char* s = api.lua_tolstring(L, -1, &length);
      text.assign(s, length);
    }
  }
  api.lua_settop(L, top);
  return text;
}

}  // namespace

RunOutcome LuaObject::execute(const RunningChunk& chunk, const char* source, size_t length,
                              const RunOptions& options, const ArgumentTree* args, int idleLevels, int mark,
                              const LockTerms& terms) noexcept {
  RunOutcome outcome;
  try {
    lua_State* L = luaState;
    const bool limited = options.timed || options.counted || options.abortable;
    RunLimits limits;
    LockTerms lockTerms = terms;
    lockTerms.waitMs = options.waitMs;
    ScriptSpan span(chunk, lua_, extras_, L, limited ? &limits : nullptr, lockTerms);
    if (span.outcome() == LockOutcome::kBusy) {
      // The wait was spent, or a run of this environment on a thread of the
      // add-on's holds the lock: the call answers busy, running nothing.
      outcome.ran = true;
      outcome.refusal = errors::kBusy;
      return outcome;
    }
    // The environment is stopping: nothing runs, and the call ends quietly.
    if (!span.entered()) return outcome;
    outcome.ran = true;
    RunCount running(runDepth_);
    // The run's time counts from here, once it holds the lock.
    limits.counted = options.counted;
    limits.instructionsLeft = options.instructions;
    limits.timed = options.timed;
    if (options.timed) {
      // Held to 1e12 ms (about 31 years), as the lock's wait is, so that
      // the deadline fits the clock: a longer timeout would overflow it
      // into the past and end the run at once.
      limits.deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double, std::milli>(std::min(options.timeoutMs, 1e12)));
    }
    if (!options.binary && isBinaryChunk(source, length)) {
      // Refused before the engine sees it, as a syntax error is.
      outcome.failure = RunFailure::kSyntax;
      outcome.stringError = true;
      outcome.message = options.named ? options.name.substr(1) + ": " : std::string();
      outcome.message += errors::kBinaryChunk;
      return outcome;
    }
    CompilerOff compiler(extras_, L, limited ? &limitedRuns_ : nullptr);
    armTerminationHook(extras_, L);
    int status = 0;
    // The cap lasts until the error value's text is taken: a __tostring
    // of the chunk's runs there, and is held to the run's memory too.
    std::optional<MemoryCap> cap;
    {
      if (options.capped) cap.emplace(extras_, L, options.memory);
      // The message handler goes below the chunk. The outermost run takes
      // it from the state's base stack; a nested run (this object's chunk
      // is running, so its frames lie above the base) from the registry,
      // checked. Where a chunk tampered with it, the run has no traceback.
      int handler = 0;
      if (running.outermost()) {
        lua_.lua_pushvalue(L, kTracebackSlot);
        handler = mark + 1;
      } else {
        status = pushHostFunction(lua_, extras_, L, kTracebackKey, keepTraceback);
        if (status == 0) handler = mark + 1;
        if (status == kHostFunctionTampered) status = 0;
      }
      const int chunkAt = mark + 1 + (handler != 0 ? 1 : 0);
      if (status == 0) {
        status = extras_.luaL_loadbuffer != nullptr
                     ? extras_.luaL_loadbuffer(L, source, length, chunkName(options, source))
                     : lua_.luaL_loadstring(L, source);
      }
      // stack: mark... [handler] chunk
      int arguments = 0;
      if (status == 0 && args != nullptr) {
        if (running.outermost()) {
          lua_.lua_pushvalue(L, kArgumentsSlot);
        } else {
          status = pushHostFunction(lua_, extras_, L, kPushArgumentsKey, pushArguments);
          if (status == kHostFunctionTampered) {
            outcome.refusal = errors::kNotSupported;
            return outcome;
          }
        }
        if (status == 0) {
          setPushedArguments(args);
          status = lua_.lua_pcall(L, 0, lua::MULTRET, 0);
          setPushedArguments(nullptr);
          arguments = lua_.lua_gettop(L) - chunkAt;
        }
      }
      // stack: mark... [handler] chunk args...
      if (status == 0 && idleLevels > 0) {
        // Looked up after the loader and the arguments, which may run __gc
        // metamethods (see runChunk).
        status = pushHostFunction(lua_, extras_, L, kRunNestedKey, runNested);
        if (status == kHostFunctionTampered) {
          outcome.refusal = errors::kNoStack;
          return outcome;
        }
        if (status == 0) {
          // runNested is given itself, the function checked, to hand down
          // its levels.
          lua_.lua_pushinteger(L, idleLevels);
          // stack: [handler] chunk args... runNested levels
          lua_.lua_pushvalue(L, chunkAt);
          lua_.lua_remove(L, chunkAt);
          lua_.lua_pushvalue(L, -3);
          // stack: [handler] args... runNested levels chunk runNested
          for (int i = 0; i < arguments; ++i) {
            lua_.lua_pushvalue(L, chunkAt);
            lua_.lua_remove(L, chunkAt);
          }
          // stack: [handler] runNested levels chunk runNested args...
        }
      }
      if (status == 0) {
        status = lua_.lua_pcall(L, arguments + (idleLevels > 0 ? 3 : 0), lua::MULTRET, handler);
      }
      if (status == 0) {
        // stack: mark... [handler] results
        outcome.first = chunkAt;
        outcome.count = lua_.lua_gettop(L) - chunkAt + 1;
      }
    }
    if (status == 0) return outcome;
    // stack: mark... [handler] [chunk] error
    outcome.first = lua_.lua_gettop(L);
    outcome.count = 1;
    if (status == lua::ERRMEM) {
      outcome.failure = RunFailure::kMemory;
    } else if (limits.spent == LimitSpent::kTime) {
      outcome.failure = RunFailure::kTimeout;
    } else if (limits.spent == LimitSpent::kInstructions) {
      outcome.failure = RunFailure::kBudget;
    } else {
      outcome.failure = status == lua::ERRSYNTAX ? RunFailure::kSyntax : RunFailure::kRuntime;
    }
    outcome.stringError = lua_.lua_type(L, -1) == lua::TSTRING;
    outcome.message = errorText(lua_, L, outcome.first);
    // The allocator is the state's own again.
    const bool capFailed = cap.has_value() && cap->refused();
    cap.reset();
    // A run that the cap failed leaves its garbage behind, and the
    // collector, paced by the allocations that the cap refused, may not
    // have come round to it: without a full collection here, runs that
    // each fill their cap grow the state without bound.
    if (capFailed && extras_.lua_gc != nullptr && extras_.lua_cpcall != nullptr) {
      extras_.lua_cpcall(L, collectGarbage, nullptr);
      lua_.lua_settop(L, outcome.first);
    }
    const ThreadContext& context = threadContext();
    if (context.traceback != nullptr) {
      outcome.hasTraceback = true;
      outcome.traceback.assign(context.traceback, context.tracebackLength);
    }
  } catch (...) {
    // Out of memory while the outcome was written.
    outcome.refusal = errors::kNoMemory;
  }
  return outcome;
}

napi_value LuaObject::finishRun(Napi::Env env, AddonData* data, const RunOptions& options,
                                const RunOutcome& outcome) {
  if (!outcome.ran) return nullptr;
  if (outcome.refusal != nullptr) errors::raise(env, outcome.refusal);
  lua_State* L = luaState;
  ConversionOptions conversion;
  conversion.stringsAsBuffers = !options.stringsAsText;
  conversion.exactNumbers = true;
  conversion.arrays = options.arrays;
  // The conversion of a table needs two free slots above the top, and
  // takes the value by its place below the top.
  auto convert = [&](int position) {
    if (extras_.lua_checkstack != nullptr) extras_.lua_checkstack(L, 3);
    return toJsValue(env, lua_, extras_, L, position - lua_.lua_gettop(L) - 1, conversion, data->conversions);
  };
  if (outcome.failure != RunFailure::kNone) {
    napi_value value = outcome.stringError ? nullptr : static_cast<napi_value>(convert(outcome.first));
    throw Napi::Error(env, makeLuaError(env, data->luaErrorClass, outcome, value));
  }
  if (!options.allResults) {
    if (outcome.count == 0) return nullptr;
    // Only the first result stays: the stack has room above it.
    lua_.lua_settop(L, outcome.first);
    return convert(outcome.first);
  }
  napi_value results;
  errors::check(env, napi_create_array_with_length(env, static_cast<size_t>(outcome.count), &results));
  for (int i = 0; i < outcome.count; ++i) {
    // Defined, not assigned: no setter of Array.prototype runs.
    const std::string name = std::to_string(i);
    napi_value index;
    errors::check(env, napi_create_string_latin1(env, name.data(), name.size(), &index));
    const napi_property_descriptor element{
        nullptr, index, nullptr, nullptr, nullptr, convert(outcome.first + i), napi_default_jsproperty,
        nullptr};
    errors::check(env, napi_define_properties(env, results, 1, &element));
  }
  return results;
}

napi_value LuaObject::run(Napi::Env env, AddonData* data, size_t argc, napi_value source,
                          napi_value options) {
  if (engineModule == nullptr || argc < 1 || argc > 2) errors::raise(env, errors::kInvalidArgument);
  refuseWhileAsync(env);
  RunOptions runOptions;
  napi_value args = nullptr;
  if (argc == 2) readRunOptions(env, options, runOptions, &args);
  // The buffer kept between calls serves a run that runs no page code
  // before its chunk; reading arguments may (a getter that runs dostring).
  std::string ownSource;
  std::string& buffer = runDepth_ > 0 || args != nullptr ? ownSource : source_;
  const size_t length = readRunSource(env, source, buffer);
  ArgumentTree tree;
  if (args != nullptr) readArguments(env, data->argumentReader, args, tree);
  // Page code that ran while the options and arguments were read may have
  // freed the object, or given it an asynchronous run.
  if (engineModule == nullptr) errors::raise(env, errors::kInvalidArgument);
  refuseWhileAsync(env);
  checkSupported(env, runOptions, args != nullptr ? &tree : nullptr);
  if (luaState == nullptr) openState(env);
  if (!stackLookedUp_) {
    stackEnd_ = platform::threadStackEnd();
    stackLookedUp_ = true;
  }
  const int idleLevels = idleLevelsFor(platform::stackLeft(stackEnd_));
  if (idleLevels < 0) errors::raise(env, errors::kNoStack);

  StackMark stack(lua_, luaState);
  LockTerms terms;
  terms.ownHolders = &data->asyncHolders;
  const RunOutcome outcome = execute(runningChunk(env, data), buffer.data(), length, runOptions,
                                     args != nullptr ? &tree : nullptr, idleLevels, stack.mark(), terms);
  if (&buffer == &source_ && source_.size() > 3 * kReusedSourceUnits + 1) {
    source_.clear();
    source_.shrink_to_fit();
  }
  return finishRun(env, data, runOptions, outcome);
}
