#include "convert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

// The conversion must run no page code: JavaScript that ran in its middle
// could close or free the object whose state is being walked, or edit the
// table under lua_next. So every property is defined as an own data property
// (napi_define_properties with writable, enumerable and configurable takes
// V8's CreateDataProperty path, which never consults the prototype chain),
// and every key is turned into its property name here, never by JavaScript's
// own conversion, which would call page-visible toString and valueOf.
//
// Tables are walked with an explicit stack of frames instead of recursion,
// so the depth the conversion reaches does not depend on the native stack of
// the thread it runs on (a worker's is far smaller than the main thread's).

namespace {

// Room for the longest text numberText makes: a sign, 17 digits, a point,
// "e", an exponent sign and three exponent digits, or up to 21 digits and
// the zeros of a fixed form ("-0.00000" + 17 digits).
constexpr size_t kNumberTextSize = 40;

// Writes JavaScript's String(n) into `out` (Number::toString with radix 10):
// the shortest digits that read back as n, in fixed notation for exponents
// from -7 to 20 and in exponent notation ("1e+21", "1.5e-7") beyond.
// Returns the length.
size_t numberText(double n, char* out) {
  if (std::isnan(n)) return std::strlen(std::strcpy(out, "NaN"));
  if (std::isinf(n)) return std::strlen(std::strcpy(out, n > 0 ? "Infinity" : "-Infinity"));
  if (n == 0) return std::strlen(std::strcpy(out, "0"));  // -0 too
  char* p = out;
  if (n < 0) {
    *p++ = '-';
    n = -n;
  }
  if (n < 9007199254740992.0 && n == std::floor(n)) {
    // Integers below 2^53: their decimal digits.
    return static_cast<size_t>(std::to_chars(p, out + kNumberTextSize, static_cast<int64_t>(n)).ptr - out);
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
  char sci[32];
  char* end = std::to_chars(sci, sci + sizeof sci - 1, n, std::chars_format::scientific).ptr;
  *end = '\0';
  char* e = static_cast<char*>(std::memchr(sci, 'e', static_cast<size_t>(end - sci)));
  char digits[20];
  int k = 0;
  for (char* c = sci; c < e; ++c) {
    if (*c != '.') digits[k++] = *c;
  }
  // n = 0.digits * 10^point, as ECMAScript's Number::toString counts.
  const int point = std::atoi(e + 1) + 1;
  if (k <= point && point <= 21) {
    std::memcpy(p, digits, static_cast<size_t>(k));
    p += k;
    for (int i = k; i < point; ++i) *p++ = '0';
  } else if (0 < point && point <= 21) {
    std::memcpy(p, digits, static_cast<size_t>(point));
    p += point;
    *p++ = '.';
    std::memcpy(p, digits + point, static_cast<size_t>(k - point));
    p += k - point;
  } else if (-6 < point && point <= 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = point; i < 0; ++i) *p++ = '0';
    std::memcpy(p, digits, static_cast<size_t>(k));
    p += k;
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(k - 1));
      p += k - 1;
    }
    *p++ = 'e';
    *p++ = point - 1 < 0 ? '-' : '+';
    p = std::to_chars(p, out + kNumberTextSize, point - 1 < 0 ? 1 - point : point - 1).ptr;
  }
  return static_cast<size_t>(p - out);
}

// A small open-addressing map from a Lua table's address to the object made
// for it, so that shared and cyclic tables stay shared and cyclic. One
// growing array, no allocation per table.
class IdentityMap {
 public:
  napi_value find(const void* key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash(key) & mask();; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return slots_[i].value;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  void insert(const void* key, napi_value value) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(key, value);
    ++count_;
  }

 private:
  struct Slot {
    const void* key;
    napi_value value;
  };

  static size_t hash(const void* key) {
    auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    bits *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(bits >> 20);
  }
  size_t mask() const { return slots_.size() - 1; }

  void place(const void* key, napi_value value) {
    size_t i = hash(key) & mask();
    while (slots_[i].key != nullptr) i = (i + 1) & mask();
    slots_[i] = Slot{key, value};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{nullptr, nullptr});
    for (const Slot& slot : old) {
      if (slot.key != nullptr) place(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

class Converter {
 public:
  Converter(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L)
      : env_(env), api_(api), extras_(extras), L_(L) {}

  Napi::Value convert(int index, bool asBuffers) {
    asBuffers_ = asBuffers;
    // Absolute positions stay valid however much the walk pushes.
    const int position = api_.lua_gettop(L_) + index + 1;
    if (api_.lua_type(L_, position) != lua::TTABLE) return Napi::Value(env_, scalar(position));
    bool entered = false;
    napi_value root = beginTable(position, &entered);
    if (entered) walk();
    return Napi::Value(env_, root);
  }

 private:
  // One table being walked: where it is on the Lua stack, its object, and
  // where its properties start in pending_.
  struct Frame {
    int table;
    napi_value object;
    size_t firstProperty;
  };

  void check(napi_status status) {
    if (status != napi_ok) throw Napi::Error::New(env_);
  }

  static double truncateToInt32(double n) {
    // The comparisons are false for NaN, so it lands with the out-of-range
    // values. Within the open interval the truncation fits an int32_t.
    if (!(n > -2147483649.0 && n < 2147483648.0)) return -2147483648.0;
    return static_cast<double>(static_cast<int32_t>(n));
  }

  napi_value makeString(const char* bytes, size_t length) {
    napi_value result;
    check(napi_create_string_utf8(env_, bytes, length, &result));
    return result;
  }

  // Any value but a table.
  napi_value scalar(int position) {
    napi_value result;
    switch (api_.lua_type(L_, position)) {
      case lua::TBOOLEAN:
        check(napi_get_boolean(env_, api_.lua_toboolean(L_, position) != 0, &result));
        return result;
      case lua::TNUMBER:
        check(napi_create_double(env_, truncateToInt32(api_.lua_tonumber(L_, position)), &result));
        return result;
      case lua::TSTRING: {
        size_t length = 0;
        const char* bytes = api_.lua_tolstring(L_, position, &length);
        if (!asBuffers_) return makeString(bytes, length);
        // Memory that the JavaScript engine allocates: hosts that run V8
        // with its memory cage (Electron) refuse ArrayBuffers over outside
        // memory.
        void* data = nullptr;
        check(napi_create_arraybuffer(env_, length, &data, &result));
        if (length > 0) std::memcpy(data, bytes, length);
        return result;
      }
      default:
        check(napi_get_undefined(env_, &result));
        return result;
    }
  }

  // The property name that JavaScript would give the converted key, made
  // without running JavaScript: a string is itself; a number is String(n)
  // of the number as Lua holds it (not truncated, so distinct numbers stay
  // distinct); a boolean is "true" or "false"; a table would convert to a
  // plain object, whose default text is "[object Object]"; any other value
  // converts to undefined, whose text is "undefined".
  napi_value keyName(int position) {
    switch (api_.lua_type(L_, position)) {
      case lua::TSTRING: {
        // Read in place: the key is a string, so lua_tolstring changes
        // nothing that lua_next relies on.
        size_t length = 0;
        const char* bytes = api_.lua_tolstring(L_, position, &length);
        return makeString(bytes, length);
      }
      case lua::TNUMBER: {
        // Never lua_tolstring here: it would turn the key into a string in
        // place and upset lua_next.
        char text[kNumberTextSize];
        const size_t length = numberText(api_.lua_tonumber(L_, position), text);
        // ASCII: read as Latin-1, which spares the UTF-8 decoding.
        napi_value name;
        check(napi_create_string_latin1(env_, text, length, &name));
        return name;
      }
      case lua::TBOOLEAN:
        return api_.lua_toboolean(L_, position) != 0 ? makeString("true", 4) : makeString("false", 5);
      case lua::TTABLE:
        return makeString("[object Object]", 15);
      default:
        return makeString("undefined", 9);
    }
  }

  // Makes the object for the table at `position`, or finds the one already
  // made. When the table is new, a frame is pushed for it and nil above it.
  // stack: ... table ...  ->  ... table ... [nil when entered]
  napi_value beginTable(int position, bool* entered) {
    *entered = false;
    const void* identity = extras_.lua_topointer ? extras_.lua_topointer(L_, position) : nullptr;
    if (identity != nullptr) {
      if (napi_value found = seen_.find(identity)) return found;
    }
    const size_t limit = extras_.lua_checkstack ? kMaxTableDepth : kMaxTableDepthWithoutCheckstack;
    // Each level keeps a key and a value on the stack; the slot above them
    // is for the next level's key.
    if (frames_.size() >= limit || (extras_.lua_checkstack && !extras_.lua_checkstack(L_, 3))) {
      throw Napi::Error::New(env_, kTooDeep);
    }
    napi_value object;
    check(napi_create_object(env_, &object));
    if (identity != nullptr) seen_.insert(identity, object);
    frames_.push_back(Frame{position, object, pending_.size()});
    api_.lua_pushnil(L_);
    *entered = true;
    return object;
  }

  // Walks the frames until none is left. Values that are new tables push a
  // frame and are walked before their parent goes on.
  //
  // lua_next runs outside any protected call here, so it must never raise.
  // It raises only for a key that is no longer in the table, which needs
  // the table to change during the walk (Lua or page code that runs, or a
  // number key turned into a string in place). None of that can happen: no
  // Lua code runs (nothing here makes Lua objects, so there is no collection
  // step and no __gc), no page code runs (see above), and keys are read with
  // lua_tonumber, never lua_tolstring unless they are strings. (The one
  // other Lua error left is lua_checkstack's when memory is exhausted while
  // it grows the stack.)
  void walk() {
    while (!frames_.empty()) {
      const int table = frames_.back().table;
      // stack: ... table ... key-or-nil
      if (api_.lua_next(L_, table) == 0) {
        // stack: ... table   (lua_next removed the last key)
        endTable();
        continue;
      }
      // stack: ... table ... key value
      const int valuePosition = api_.lua_gettop(L_);
      // The pair's property belongs to this table's range of pending_, so
      // it goes in before a nested table's frame starts its own range.
      const size_t property = pending_.size();
      pending_.push_back(napi_property_descriptor{nullptr, keyName(valuePosition - 1), nullptr, nullptr,
                                                  nullptr, nullptr, napi_default_jsproperty, nullptr});
      bool entered = false;
      pending_[property].value = api_.lua_type(L_, valuePosition) == lua::TTABLE
                                     ? beginTable(valuePosition, &entered)
                                     : scalar(valuePosition);
      // stack: ... key value [nil when entered]
      if (!entered) api_.lua_settop(L_, -2);
    }
  }

  // Defines the finished table's properties on its object in one call, in
  // the order lua_next gave them (a later pair with the same name replaces
  // an earlier one), and drops its frame. A nested table is its parent's
  // current value: it is popped, leaving the parent's key for lua_next.
  void endTable() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const size_t count = pending_.size() - frame.firstProperty;
    if (count > 0) {
      check(napi_define_properties(env_, frame.object, count, pending_.data() + frame.firstProperty));
      pending_.resize(frame.firstProperty);
    }
    // stack: ... parent-key table  ->  ... parent-key
    if (!frames_.empty()) api_.lua_settop(L_, -2);
  }

  Napi::Env env_;
  const EngineApi& api_;
  const EngineExtras& extras_;
  lua_State* L_;
  bool asBuffers_ = false;
  std::vector<Frame> frames_;
  std::vector<napi_property_descriptor> pending_;
  IdentityMap seen_;
};

}  // namespace

Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers) {
  return Converter(env, api, extras, L).convert(index, stringsAsBuffers);
}
