#include "convert.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

namespace {

class Converter {
 public:
  Converter(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L)
      : env_(env), api_(api), extras_(extras), L_(L) {}

  Napi::Value convert(int index, bool asBuffers) {
    switch (api_.lua_type(L_, index)) {
      case lua::TBOOLEAN:
        return Napi::Boolean::New(env_, api_.lua_toboolean(L_, index) != 0);
      case lua::TNUMBER:
        return Napi::Number::New(env_, truncateToInt32(api_.lua_tonumber(L_, index)));
      case lua::TSTRING:
        return stringValue(index, asBuffers);
      case lua::TTABLE:
        return tableValue(index, asBuffers);
      default:
        return env_.Undefined();
    }
  }

 private:
  static double truncateToInt32(double n) {
    // The comparisons are false for NaN, so it lands with the out-of-range
    // values. Within the open interval the truncation fits an int32_t.
    if (!(n > -2147483649.0 && n < 2147483648.0)) return -2147483648.0;
    return static_cast<double>(static_cast<int32_t>(n));
  }

  Napi::Value stringValue(int index, bool asBuffers) {
    size_t length = 0;
    const char* bytes = api_.lua_tolstring(L_, index, &length);
    if (!asBuffers) return Napi::String::New(env_, bytes, length);
    // Memory that the JavaScript engine allocates: hosts that run V8 with
    // its memory cage (Electron) refuse ArrayBuffers over outside memory.
    Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env_, length);
    if (length > 0) std::memcpy(buffer.Data(), bytes, length);
    return buffer;
  }

  // Whether the key at -2 is the string "__proto__".
  bool isProtoKey() {
    if (api_.lua_type(L_, -2) != lua::TSTRING) return false;
    size_t length = 0;
    const char* bytes = api_.lua_tolstring(L_, -2, &length);
    return length == 9 && std::memcmp(bytes, "__proto__", 9) == 0;
  }

  // stack: ... table(at index) ...  ->  unchanged
  Napi::Value tableValue(int index, bool asBuffers) {
    const void* identity = extras_.lua_topointer ? extras_.lua_topointer(L_, index) : nullptr;
    if (identity != nullptr) {
      auto found = seen_.find({identity, asBuffers});
      if (found != seen_.end()) return Napi::Value(env_, found->second);
    }
    const int limit = extras_.lua_checkstack ? kMaxTableDepth : kMaxTableDepthWithoutCheckstack;
    // Each level keeps a key and a value on the stack; the slot above them
    // is for the next level's key.
    if (depth_ >= limit || (extras_.lua_checkstack && !extras_.lua_checkstack(L_, 3))) {
      throw Napi::Error::New(env_, kTooDeep);
    }
    Napi::Object object = Napi::Object::New(env_);
    if (identity != nullptr) seen_[{identity, asBuffers}] = object;

    ++depth_;
    const int t = index < 0 ? index - 1 : index;
    api_.lua_pushnil(L_);
    // stack: ... table ... nil
    while (api_.lua_next(L_, t) != 0) {
      // stack: ... table ... key value
      Napi::Value key = convert(-2, false);
      Napi::Value value = convert(-1, asBuffers);
      if (isProtoKey()) {
        // An assignment to "__proto__" would replace the object's prototype
        // instead of making a property; define it as an own property.
        napi_property_descriptor property{nullptr, key, nullptr, nullptr, nullptr, value,
                                          napi_default_jsproperty, nullptr};
        NAPI_THROW_IF_FAILED(env_, napi_define_properties(env_, object, 1, &property), Napi::Value());
      } else {
        object.Set(key, value);
      }
      api_.lua_settop(L_, -2);
      // stack: ... table ... key
    }
    // stack: ... table ...
    --depth_;
    return object;
  }

  Napi::Env env_;
  const EngineApi& api_;
  const EngineExtras& extras_;
  lua_State* L_;
  int depth_ = 0;
  std::map<std::pair<const void*, bool>, napi_value> seen_;
};

}  // namespace

Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers) {
  return Converter(env, api, extras, L).convert(index, stringsAsBuffers);
}
