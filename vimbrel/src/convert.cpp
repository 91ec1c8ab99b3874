#include "convert.h"

#include "addon_data.h"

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
//
// One exception to defining every property through Node-API, for speed:
// the pairs of a table whose key is an array index and whose value is a
// number (a Lua array of numbers) are written by a JavaScript function of
// the add-on's own (see compileFillFunction), whose plain assignments V8
// runs several times faster than Node-API defines properties. An assignment
// to a fresh object would call a setter or stop at a read-only property
// only where Object.prototype has a property of that name, so the function
// is used only while Object.prototype has no array-index property at all
// (checked once per conversion, without running page code); else those
// pairs are defined like the others.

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

double truncateToInt32(double n) {
  // The comparisons are false for NaN, so it lands with the out-of-range
  // values. Within the open interval the truncation fits an int32_t.
  if (!(n > -2147483649.0 && n < 2147483648.0)) return -2147483648.0;
  return static_cast<double>(static_cast<int32_t>(n));
}

// The fill function: writes pairs of (array index, number) held in a
// Float64Array into an object. It reads nothing from the page's globals, and
// its element reads of a typed array never consult a prototype.
constexpr const char* kFillSource =
    "(function (object, pairs, count) {"
    " for (var i = 0; i < count; i += 2) object[pairs[i]] = pairs[i + 1];"
    " })";

// Tables with fewer index-number pairs than this define them like the
// others: below it the call into JavaScript costs more than it saves.
constexpr size_t kFillThreshold = 16;

// Whether n is an array index: an integer from 0 to 2^32 - 2, which
// JavaScript keeps among an object's elements.
bool isArrayIndex(double n) { return n >= 0 && n <= 4294967294.0 && n == std::floor(n); }

// Whether a key text is the canonical text of an array index, the name
// such a number key would give ("0", "7", "4294967294"; not "07" or "1.0").
bool isArrayIndexText(const char* s, size_t length) {
  if (length == 0 || length > 10 || s[0] < '0' || s[0] > '9' || (s[0] == '0' && length > 1)) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  return n <= 4294967294ull;
}

// A small open-addressing map from an address (a Lua table's, or the bytes
// of an interned Lua string) to the JavaScript value made for it. One
// growing array, no allocation per entry.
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

  // Empties the map in time proportional to its entries, keeping its room
  // unless that has grown large.
  void clear() {
    if (slots_.size() > kKeptSlots) {
      std::vector<Slot>().swap(slots_);
    } else {
      for (Slot& slot : slots_) {
        if (count_ == 0) break;
        if (slot.key != nullptr) {
          slot = Slot{nullptr, nullptr};
          --count_;
        }
      }
    }
    count_ = 0;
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

  static constexpr size_t kKeptSlots = 1 << 14;

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// One table being walked: where it is on the Lua stack, its object, where
// its properties start in Buffers::pending and its index-number pairs in
// Buffers::indexed, and whether a string key of it names an array index
// (then every later pair goes to pending, so that the last pair of a name
// still wins).
struct Frame {
  int table;
  napi_value object;
  size_t firstProperty;
  size_t firstIndexed;
  bool indexNamed;
};

}  // namespace

// The working memory of a conversion, kept between the conversions of an
// environment so that converting a large table again allocates little.
// Conversions never nest (nothing that could start one runs during one).
// (Per environment rather than a thread_local: a thread_local with a
// destructor in a MinGW-built DLL can keep the process from exiting.)
struct ConversionBuffers {
  std::vector<Frame> frames;
  std::vector<napi_property_descriptor> pending;
  // Pairs (index, number) of the tables being walked, two doubles a pair.
  std::vector<double> indexed;
  // The object made for each table, by the table's address.
  IdentityMap seen;
  // The property name made for each string key, by the key's bytes.
  IdentityMap keys;
  bool inUse = false;

  // Empties the buffers after a conversion, by any path; room that has
  // grown large is given back.
  void clear() {
    frames.clear();
    pending.clear();
    indexed.clear();
    if (pending.capacity() > kKeptEntries) std::vector<napi_property_descriptor>().swap(pending);
    if (indexed.capacity() > 2 * kKeptEntries) std::vector<double>().swap(indexed);
    if (frames.capacity() > kKeptEntries) std::vector<Frame>().swap(frames);
    seen.clear();
    keys.clear();
  }

  static constexpr size_t kKeptEntries = 1 << 12;
};

void ConversionBuffersDeleter::operator()(ConversionBuffers* buffers) const { delete buffers; }

namespace {

// Lends a conversion its environment's buffers (or, without instance data
// or should one ever be running already, buffers of its own) and empties
// them when it ends.
class BuffersLoan {
 public:
  explicit BuffersLoan(Napi::Env env) : buffers_(lend(env, own_)) { buffers_.inUse = true; }
  ~BuffersLoan() {
    buffers_.clear();
    buffers_.inUse = false;
  }
  BuffersLoan(const BuffersLoan&) = delete;
  BuffersLoan& operator=(const BuffersLoan&) = delete;
  ConversionBuffers& get() { return buffers_; }

 private:
  static ConversionBuffers& lend(Napi::Env env, ConversionBuffers& own) {
    auto* data = env.GetInstanceData<AddonData>();
    if (data == nullptr) return own;
    if (!data->conversionBuffers) data->conversionBuffers.reset(new ConversionBuffers());
    return data->conversionBuffers->inUse ? own : *data->conversionBuffers;
  }

  ConversionBuffers own_;
  ConversionBuffers& buffers_;
};

class Converter {
 public:
  Converter(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L)
      : loan_(env),
        env_(env),
        api_(api),
        extras_(extras),
        L_(L),
        frames_(loan_.get().frames),
        pending_(loan_.get().pending),
        indexed_(loan_.get().indexed),
        seen_(loan_.get().seen),
        keys_(loan_.get().keys) {}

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
  void check(napi_status status) {
    if (status != napi_ok) throw Napi::Error::New(env_);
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
        if (isArrayIndexText(bytes, length)) frames_.back().indexNamed = true;
        // Lua interns its strings, so equal keys share their bytes: one
        // JavaScript string serves them all within a conversion.
        if (napi_value known = keys_.find(bytes)) return known;
        napi_value name = makeString(bytes, length);
        keys_.insert(bytes, name);
        return name;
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
    frames_.push_back(Frame{position, object, pending_.size(), indexed_.size(), false});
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
      if (takeIndexedNumber(valuePosition)) {
        api_.lua_settop(L_, -2);
        continue;
      }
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
    // The index-number pairs first: every pending pair of the same name came
    // after them in lua_next's order.
    const size_t pairs = (indexed_.size() - frame.firstIndexed) / 2;
    if (pairs > 0) {
      fillIndexed(frame.object, indexed_.data() + frame.firstIndexed, pairs);
      indexed_.resize(frame.firstIndexed);
    }
    const size_t count = pending_.size() - frame.firstProperty;
    if (count > 0) {
      check(napi_define_properties(env_, frame.object, count, pending_.data() + frame.firstProperty));
      pending_.resize(frame.firstProperty);
    }
    // stack: ... parent-key table  ->  ... parent-key
    if (!frames_.empty()) api_.lua_settop(L_, -2);
  }

  // Takes the pair at the top of the stack into indexed_ when its key is an
  // array index and its value a number. stack: ... key value -> unchanged
  bool takeIndexedNumber(int valuePosition) {
    if (frames_.back().indexNamed || api_.lua_type(L_, valuePosition) != lua::TNUMBER ||
        api_.lua_type(L_, valuePosition - 1) != lua::TNUMBER) {
      return false;
    }
    const double key = api_.lua_tonumber(L_, valuePosition - 1);
    if (!isArrayIndex(key)) return false;
    indexed_.push_back(key);
    indexed_.push_back(truncateToInt32(api_.lua_tonumber(L_, valuePosition)));
    return true;
  }

  // Writes `count` pairs (index, number) into `object`: through the fill
  // function when there are many and that is safe, else as own properties
  // like the rest.
  void fillIndexed(napi_value object, const double* pairs, size_t count) {
    if (count >= kFillThreshold && fillIsSafe() && fillThroughJavaScript(object, pairs, count)) return;
    std::vector<napi_property_descriptor> properties(count);
    for (size_t i = 0; i < count; ++i) {
      char text[kNumberTextSize];
      const size_t length = numberText(pairs[2 * i], text);
      napi_value name, value;
      check(napi_create_string_latin1(env_, text, length, &name));
      check(napi_create_double(env_, pairs[2 * i + 1], &value));
      properties[i] = napi_property_descriptor{nullptr, name, nullptr, nullptr, nullptr, value,
                                               napi_default_jsproperty, nullptr};
    }
    check(napi_define_properties(env_, object, count, properties.data()));
  }

  // Whether Object.prototype, the one object between a fresh object and
  // null, has no array-index property of its own, so that assigning an
  // index to a fresh object defines an own data property and runs no page
  // code. Reading an ordinary object's own keys runs none either.
  bool fillIsSafe() {
    if (fillSafe_ >= 0) return fillSafe_ != 0;
    fillSafe_ = 0;
    napi_value object, prototype, names, first;
    uint32_t length = 0;
    napi_valuetype type = napi_undefined;
    check(napi_create_object(env_, &object));
    check(napi_get_prototype(env_, object, &prototype));
    check(napi_get_all_property_names(env_, prototype, napi_key_own_only, napi_key_skip_symbols,
                                      napi_key_keep_numbers, &names));
    check(napi_get_array_length(env_, names, &length));
    // Array indices come first among an object's keys, as numbers here.
    if (length > 0) {
      check(napi_get_element(env_, names, 0, &first));
      check(napi_typeof(env_, first, &type));
    }
    fillSafe_ = type == napi_number ? 0 : 1;
    return fillSafe_ != 0;
  }

  // Calls the environment's fill function. Returns false, with no exception
  // left pending, when that cannot be done (no function, or a call refused
  // near the JavaScript stack limit); the caller then defines the pairs.
  bool fillThroughJavaScript(napi_value object, const double* pairs, size_t count) {
    auto* data = env_.GetInstanceData<AddonData>();
    if (data == nullptr || data->fillFunction.IsEmpty()) return false;
    void* bytes = nullptr;
    napi_value buffer, array, argv[3], result;
    check(napi_create_arraybuffer(env_, 2 * count * sizeof(double), &bytes, &buffer));
    std::memcpy(bytes, pairs, 2 * count * sizeof(double));
    check(napi_create_typedarray(env_, napi_float64_array, 2 * count, buffer, 0, &array));
    argv[0] = object;
    argv[1] = array;
    check(napi_create_double(env_, static_cast<double>(2 * count), &argv[2]));
    if (napi_call_function(env_, object, data->fillFunction.Value(), 3, argv, &result) == napi_ok) return true;
    bool pending = false;
    if (napi_is_exception_pending(env_, &pending) == napi_ok && pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env_, &ignored);
    }
    return false;
  }

  BuffersLoan loan_;
  Napi::Env env_;
  const EngineApi& api_;
  const EngineExtras& extras_;
  lua_State* L_;
  bool asBuffers_ = false;
  int fillSafe_ = -1;  // not yet known
  std::vector<Frame>& frames_;
  std::vector<napi_property_descriptor>& pending_;
  std::vector<double>& indexed_;
  IdentityMap& seen_;
  IdentityMap& keys_;
};

}  // namespace

Napi::FunctionReference compileFillFunction(Napi::Env env) {
  // Compiling a function expression runs no page code. Without the function
  // (should a host refuse to compile it) conversions define every property.
  napi_value source, function;
  if (napi_create_string_utf8(env, kFillSource, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &function) != napi_ok) {
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return Napi::FunctionReference();
  }
  return Napi::Persistent(Napi::Function(env, function));
}

Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers) {
  // The commonest results need none of the walk's machinery.
  switch (api.lua_type(L, index)) {
    case lua::TNUMBER:
      return Napi::Number::New(env, truncateToInt32(api.lua_tonumber(L, index)));
    case lua::TBOOLEAN:
      return Napi::Boolean::New(env, api.lua_toboolean(L, index) != 0);
    case lua::TNIL:
    case lua::TNONE:
      return env.Undefined();
    default:
      return Converter(env, api, extras, L).convert(index, stringsAsBuffers);
  }
}
