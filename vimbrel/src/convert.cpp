#include "convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "addon_data.h"
#include "errors.h"
#include "script_context.h"

// The conversion must run no page code: JavaScript that ran in its middle
// could close or free the object whose state is being walked, or edit the
// table under lua_next. So no property is stored with an ordinary
// assignment that could reach a setter, and every key is turned into its
// property name here (or is a number, whose conversion runs no page code),
// never by JavaScript's own conversion of an object, which would call
// page-visible toString and valueOf.
//
// A conversion happens in two steps. The walk reads the Lua value and
// records what to build: the tables numbered in the order it meets them,
// and their pairs in lua_next's order, as numbers in one array, with the
// property names and string values it makes kept beside them. A table's
// pairs come in blocks headed by the table's number and the block's length;
// a table whose walk is interrupted by a nested table goes on in a new block
// after it. Tables are walked with an explicit stack of frames instead of
// recursion, so the
// depth the conversion reaches does not depend on the native stack of the
// thread it runs on (a worker's is far smaller than the main thread's).
// The walk runs as a Lua C function under lua_pcall: growing the Lua stack
// for a deeper level can raise a Lua error (memory exhausted, or LuaJIT's
// stack limit), which then ends that protected call, not the process, and
// never long-jumps over JavaScript's frames (a nested dostring). So the
// walk's frames hold no C++ object with a destructor, and its C++ steps
// that may throw (Node-API failures, allocations) run one at a time inside
// attempt(), which keeps the exception for after the protected call; those
// steps make no Lua call that can raise.
//
// Then the objects are built from the record, one of two ways:
// - through Node-API: napi_define_properties with writable, enumerable and
//   configurable takes V8's CreateDataProperty path, which never consults
//   the prototype chain; one call per table;
// - or, for large results, by a JavaScript function of the add-on's own
//   (see compileBuilder), whose plain assignments to fresh objects V8 runs
//   several times faster. Such an assignment could reach page code (a
//   setter) or be refused (a read-only property) only where Object.prototype
//   has a property of that name, so the function first checks every name
//   with `in` (which runs no page code on an ordinary object) and gives up
//   when any is there; the record is then built through Node-API.

namespace {

// A Lua string's bytes as a JavaScript value: an ArrayBuffer holding a copy
// (asBuffers), or a string decoded as UTF-8. The ArrayBuffer's memory is the
// JavaScript engine's own: hosts that run V8 with its memory cage (Electron)
// refuse ArrayBuffers over outside memory.
napi_value stringValue(napi_env env, const char* bytes, size_t length, bool asBuffers) {
  napi_value result;
  napi_status status;
  if (asBuffers) {
    void* data = nullptr;
    status = napi_create_arraybuffer(env, length, &data, &result);
    if (status == napi_ok && length > 0) std::memcpy(data, bytes, length);
  } else {
    status = napi_create_string_utf8(env, bytes, length, &result);
  }
  if (status != napi_ok) throw Napi::Error::New(env);
  return result;
}

double truncateToInt32(double n) {
  // The comparisons are false for NaN, so it lands with the out-of-range
  // values. Within the open interval the truncation fits an int32_t.
  if (!(n > -2147483649.0 && n < 2147483648.0)) return -2147483648.0;
  return static_cast<double>(static_cast<int32_t>(n));
}

// The builder, compiled once per environment as a factory that is given
// Object.prototype (`proto`, which never changes for a realm) and returns
// [put, build]: put(base, ...values) keeps the record's names and string
// values by number, in batches; build(indicesFree, record, length, tables,
// base, ...values) takes the last batch, makes the objects and returns the
// first (the root), or undefined when some name or number key is a
// property of Object.prototype; indicesFree says that Object.prototype has
// no array-index property, so number keys that are array indices need no
// check. A small result is one call of build.
// Both read nothing from the page's globals; the reads of a typed array's
// elements, of a rest parameter's elements and of a prototype-less object
// never consult a prototype the page could have changed.
constexpr const char* kBuilderSource = R"((function (proto) {
  // The batches as they came (kPutBatch values each): kept, not copied,
  // so that a large result makes no growing array.
  var batches = { __proto__: null };
  var unsafe = false;
  function put(base, ...values) {
    if (base === 0) {
      batches = { __proto__: null };
      unsafe = false;
    }
    for (var i = 0; i < values.length; i++) {
      var value = values[i];
      if (typeof value === "string" && value in proto) unsafe = true;
    }
    batches[base >>> 10] = values;
  }
  function build(indicesFree, record, length, tables, base, ...values) {
    put(base, ...values);
    var objects = { __proto__: null }, result;
    if (!unsafe) {
      for (var t = 0; t < tables; t++) objects[t] = {};
      result = objects[0];
      for (var i = 0; i < length && result !== undefined; ) {
        var object = objects[record[i]], end = i + 2 + 4 * record[i + 1];
        for (i += 2; i < end; i += 4) {
          var key = record[i + 1], kind = record[i + 2], value = record[i + 3];
          value = kind === 0 ? value : kind === 1 ? false : kind === 2 ? true :
                  kind === 3 ? undefined : kind === 4 ? objects[value] : batches[value >>> 10][value & 1023];
          // Names and number keys are stored at two sites, so that each
          // sees fewer kinds of store and V8 keeps both fast.
          if (record[i] === 0) {
            object[batches[key >>> 10][key & 1023]] = value;
          } else if (!(indicesFree && key >>> 0 === key && key !== 4294967295) && key in proto) {
            result = undefined;
            break;
          } else {
            object[key] = value;
          }
        }
      }
    }
    batches = { __proto__: null };
    unsafe = false;
    return result;
  }
  return [put, build];
}))";

// What the record says of a key and of a value.
enum KeyKind { kNamedKey = 0, kNumberKey = 1 };
enum ValueKind { kNumber = 0, kFalse = 1, kTrue = 2, kUndefined = 3, kTable = 4, kStored = 5 };

// Results with fewer pairs than this are built through Node-API: below it
// the call into JavaScript costs more than it saves.
constexpr size_t kBuilderThreshold = 8;
// How many names of string keys a conversion shares among the tables that
// use them. Tables that share names (records of the same kind) use a few;
// a result with more distinct names than this is mostly one large table,
// whose names are all different: mapping them all would cost 32 to 48
// bytes a name at the peak, for nothing.
constexpr size_t kSharedNames = size_t{1} << 16;
// How many values one call of put takes (the builder's source relies on it).
constexpr size_t kPutBatch = 1024;
// From how many number keys on it is cheaper to ask whether
// Object.prototype has array-index properties than to check each key.
constexpr size_t kAskIndicesFree = 256;

// A small open-addressing map from an address (a Lua table's, or the bytes
// of an interned Lua string) to a number. One growing array, no allocation
// per entry. Each slot carries the generation that filled it, so emptying
// the map is a new generation: no walk over its slots, whatever its room.
class IdentityMap {
 public:
  // The number kept for `key`, or kNone.
  static constexpr size_t kNone = ~size_t{0};

  size_t find(const void* key) const {
    if (slots_.empty()) return kNone;
    for (size_t i = hash(key) & mask();; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.generation != generation_) return kNone;
      if (slot.key == key) return slot.value;
    }
  }

  // Numbers are below 2^32: a conversion makes fewer tables and names than
  // that (each costs far more than 4 bytes).
  void insert(const void* key, size_t value) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(key, static_cast<uint32_t>(value));
    ++count_;
  }

  size_t size() const { return count_; }

  // Empties the map in constant time, keeping its room up to kKeptSlots.
  void clear() {
    count_ = 0;
    if (slots_.size() > kKeptSlots) {
      std::vector<Slot>().swap(slots_);
    } else if (++generation_ == 0) {
      // After 2^32 - 1 generations, stamps from the first could look
      // current again: start over from clean slots.
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }

 private:
  struct Slot {
    const void* key = nullptr;
    uint32_t value = 0;
    uint32_t generation = 0;  // 0: never filled
  };

  static size_t hash(const void* key) {
    auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    bits *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(bits >> 20);
  }
  size_t mask() const { return slots_.size() - 1; }

  void place(const void* key, uint32_t value) {
    size_t i = hash(key) & mask();
    while (slots_[i].generation == generation_) i = (i + 1) & mask();
    slots_[i] = Slot{key, value, generation_};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.generation == generation_) place(slot.key, slot.value);
    }
  }

  // 2^17 slots (2 MiB): the tables or names of a result of 65,536, kept
  // so that repeated results of that size grow no map.
  static constexpr size_t kKeptSlots = size_t{1} << 17;

  std::vector<Slot> slots_;
  size_t count_ = 0;
  uint32_t generation_ = 1;
};

// One table being walked: where it is on the Lua stack and its number in
// the record.
struct Frame {
  int table;
  double number;
};

// The record, in memory that the JavaScript engine allocates (one
// ArrayBuffer, grown as needed), so that the builder reads it with no copy
// and a conversion like the last one touches no new memory.
class Record {
 public:
  void push(napi_env env, double value) {
    if (size_ == capacity_) grow(env);
    data_[size_++] = value;
  }
  double& operator[](size_t i) { return data_[i]; }
  const double* data() const { return data_; }
  size_t size() const { return size_; }
  // The record as a Float64Array over all of its room, made once per
  // buffer.
  napi_value view(napi_env env) {
    if (view_.IsEmpty()) {
      napi_value view;
      if (napi_create_typedarray(env, napi_float64_array, capacity_, buffer_.Value(), 0, &view) != napi_ok) {
        throw Napi::Error::New(env);
      }
      view_ = Napi::Persistent(Napi::TypedArray(env, view));
    }
    return view_.Value();
  }

  // Empties the record, keeping its room up to kKeptCapacity.
  void clear() {
    size_ = 0;
    if (capacity_ > kKeptCapacity) {
      buffer_.Reset();
      view_.Reset();
      data_ = nullptr;
      capacity_ = 0;
    }
  }

 private:
  void grow(napi_env env) {
    const size_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
    void* bytes = nullptr;
    napi_value buffer;
    if (napi_create_arraybuffer(env, capacity * sizeof(double), &bytes, &buffer) != napi_ok) {
      throw Napi::Error::New(env);
    }
    if (size_ > 0) std::memcpy(bytes, data_, size_ * sizeof(double));
    // Nothing else refers to the old buffer: detached, its memory goes back
    // now rather than at the next collection, which keeps the peak of a
    // growing record at one and a half times its size.
    if (!buffer_.IsEmpty()) napi_detach_arraybuffer(env, buffer_.Value());
    buffer_ = Napi::Persistent(Napi::ArrayBuffer(env, buffer));
    view_.Reset();
    data_ = static_cast<double*>(bytes);
    capacity_ = capacity;
  }

  // 2^22 numbers (32 MiB) hold the record of a result of 10^6 pairs, so
  // repeated results up to that size cost no regrowth (page faults and
  // copies of the whole record); an idle environment keeps at most that,
  // less than the V8 heap such a result takes. Larger ones give it back.
  static constexpr size_t kKeptCapacity = size_t{1} << 22;

  Napi::Reference<Napi::ArrayBuffer> buffer_;
  Napi::Reference<Napi::TypedArray> view_;
  double* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

// The working memory of a conversion, kept between the conversions of an
// environment so that converting a large table again allocates little.
// Conversions never nest (nothing that could start one runs during one).
// (Per environment rather than a thread_local: a thread_local with a
// destructor in a MinGW-built DLL can keep the process from exiting.)
struct ConversionBuffers {
  std::vector<Frame> frames;
  // The record: blocks of a table's number, a pair count and the pairs,
  // four numbers a pair (key kind, key, value kind, value).
  Record record;
  // The names and string values the record refers to by number, names of
  // string keys first met first.
  std::vector<napi_value> stored;
  // The arguments of the builder's calls.
  std::vector<napi_value> arguments;
  // The number of each table met, by the table's address.
  IdentityMap tables;
  // The stored name of each string key, by the key's bytes.
  IdentityMap names;
  bool inUse = false;

  // Empties the buffers after a conversion, by any path; room that has
  // grown large is given back.
  void clear() {
    frames.clear();
    record.clear();
    stored.clear();
    arguments.clear();
    if (arguments.capacity() > kPutBatch + 8) std::vector<napi_value>().swap(arguments);
    if (stored.capacity() > kKeptStored) std::vector<napi_value>().swap(stored);
    if (frames.capacity() > kKeptEntries) std::vector<Frame>().swap(frames);
    tables.clear();
    names.clear();
  }

  static constexpr size_t kKeptEntries = 1 << 14;
  // The names and values of a result of 10^6 string pairs (16 MiB), kept
  // for the same reason as the record's room.
  static constexpr size_t kKeptStored = size_t{1} << 21;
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

class Converter;

// The conversion whose walk this thread is about to run: Lua hands a C
// function nothing but its arguments. Set right before the protected call,
// taken at the walk's start.
thread_local Converter* walking = nullptr;

class Converter {
 public:
  Converter(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L)
      : loan_(env), env_(env), api_(api), extras_(extras), L_(L), b_(loan_.get()) {}

  // Converts the table at `index`. Needs two free Lua stack slots above the
  // top.
  napi_value convertTable(int index, bool asBuffers) {
    asBuffers_ = asBuffers;
    const int status = walkProtected(api_.lua_gettop(L_) + index + 1);
    if (failure_) std::rethrow_exception(failure_);
    if (status == lua::ERRMEM) throw Napi::Error::New(env_, errors::kNoMemory);
    if (status != 0 || tooDeep_) throw Napi::Error::New(env_, kTooDeep);
    // A chunk that replaced the walk in the registry (the debug library can)
    // gets nothing.
    if (!walked_) return env_.Undefined();
    return build();
  }

  // The walk as Lua calls it, with the table as its one argument.
  // Plain locals only: a Lua error may leave it at any Lua call.
  // stack: table
  static int walkEntry(lua_State*) {
    Converter* converter = walking;
    walking = nullptr;
    if (converter != nullptr) converter->walkArgument();
    return 0;
  }

 private:
  void check(napi_status status) {
    if (status != napi_ok) throw Napi::Error::New(env_);
  }

  napi_value makeString(const char* bytes, size_t length) { return stringValue(env_, bytes, length, false); }

  double store(napi_value value) {
    b_.stored.push_back(value);
    return static_cast<double>(b_.stored.size() - 1);
  }

  // ---- The walk.

  // Calls the walk (walkEntry) in protected mode on the table at
  // `position`. Returns lua_pcall's status.
  // stack: ...  ->  ...  (or ... error, which the caller drops)
  int walkProtected(int position) {
    // Lua code can run here only if a chunk put its own function in the
    // walk's place: it then acts for no chunk.
    OutsideRun outside(env_, api_, extras_);
    api_.lua_getfield(L_, lua::REGISTRYINDEX, kWalkKey);
    api_.lua_pushvalue(L_, position);
    // stack: ... walkEntry table
    walking = this;
    const int status = api_.lua_pcall(L_, 1, 0, 0);
    walking = nullptr;
    return status;
  }

  // Runs a step of the walk that may throw and keeps its exception for
  // convertTable instead (see the top of this file). Returns whether the
  // walk goes on: the step's own answer, false when it threw.
  template <typename Step>
  bool attempt(Step step) noexcept {
    try {
      return step();
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  // Records the value at `position`, anything but a table, as a value kind
  // and value.
  void recordValue(int position, int type, double* kind, double* value) {
    *value = 0;
    switch (type) {
      case lua::TBOOLEAN:
        *kind = api_.lua_toboolean(L_, position) != 0 ? kTrue : kFalse;
        return;
      case lua::TNUMBER:
        *kind = kNumber;
        *value = truncateToInt32(api_.lua_tonumber(L_, position));
        return;
      case lua::TSTRING: {
        size_t length = 0;
        const char* bytes = api_.lua_tolstring(L_, position, &length);
        *kind = kStored;
        *value = store(stringValue(env_, bytes, length, asBuffers_));
        return;
      }
      default:
        *kind = kUndefined;
        return;
    }
  }

  // Records the key at `position` as a key kind and key: a number key as
  // the number Lua holds (not truncated, so distinct numbers stay
  // distinct: JavaScript's own conversion of a number to a property name,
  // which runs no page code, gives String(n)); any other key as the name
  // that JavaScript would give the converted key: a string is itself; a
  // boolean is "true" or "false"; a table would convert to a plain object,
  // whose default text is "[object Object]"; any other value converts to
  // undefined, whose text is "undefined".
  void recordKey(int position, double* kind, double* key) {
    *kind = kNamedKey;
    switch (api_.lua_type(L_, position)) {
      case lua::TNUMBER:
        // Never lua_tolstring here: it would turn the key into a string in
        // place and upset lua_next.
        *kind = kNumberKey;
        *key = api_.lua_tonumber(L_, position);
        ++numberKeys_;
        return;
      case lua::TSTRING: {
        // Read in place: the key is a string, so lua_tolstring changes
        // nothing that lua_next relies on.
        size_t length = 0;
        const char* bytes = api_.lua_tolstring(L_, position, &length);
        // Lua interns its strings, so equal keys share their bytes: one
        // JavaScript string serves them all within a conversion, for the
        // first kSharedNames names met; later ones are made each time.
        size_t known = b_.names.find(bytes);
        if (known == IdentityMap::kNone) {
          known = b_.stored.size();
          store(makeString(bytes, length));
          if (b_.names.size() < kSharedNames) b_.names.insert(bytes, known);
        }
        *key = static_cast<double>(known);
        return;
      }
      case lua::TBOOLEAN:
        *key = api_.lua_toboolean(L_, position) != 0 ? fixedName(&trueName_, "true") : fixedName(&falseName_, "false");
        return;
      case lua::TTABLE:
        *key = fixedName(&tableName_, "[object Object]");
        return;
      default:
        *key = fixedName(&undefinedName_, "undefined");
        return;
    }
  }

  double fixedName(double* slot, const char* text) {
    if (*slot < 0) *slot = store(makeString(text, std::strlen(text)));
    return *slot;
  }

  // Gives the table at `position` its number: the one it got when the walk
  // met it before, else the next one, with a frame pushed for it and
  // entering_ set (the caller then makes its room on the Lua stack). Returns
  // false when the table would nest deeper than the limit. Touches no Lua
  // stack.
  bool numberTable(int position, double* number) {
    const void* identity = extras_.lua_topointer ? extras_.lua_topointer(L_, position) : nullptr;
    if (identity != nullptr) {
      const size_t known = b_.tables.find(identity);
      if (known != IdentityMap::kNone) {
        *number = static_cast<double>(known);
        return true;
      }
    }
    const size_t limit = extras_.lua_checkstack ? kMaxTableDepth : kMaxTableDepthWithoutCheckstack;
    if (b_.frames.size() >= limit) {
      tooDeep_ = true;
      return false;
    }
    const size_t next = tableCount_;
    if (identity != nullptr) b_.tables.insert(identity, next);
    b_.frames.push_back(Frame{position, static_cast<double>(next)});
    ++tableCount_;
    block_ = kNoBlock;
    entering_ = true;
    *number = static_cast<double>(next);
    return true;
  }

  // Makes room for the table just entered and pushes nil above it, for its
  // first lua_next. Each level keeps a key and a value on the stack; the
  // slot above them is for the next level's key. Lua 5.1's lua_checkstack
  // answers 0 at its limit; it raises when memory runs out, and LuaJIT's
  // raises at its limit too (the protected call catches both). Returns
  // false when there is no room.
  // stack: ...  ->  ... nil
  bool enterTable() {
    entering_ = false;
    if (extras_.lua_checkstack && !extras_.lua_checkstack(L_, 3)) {
      tooDeep_ = true;
      return false;
    }
    api_.lua_pushnil(L_);
    return true;
  }

  // Walks the table that walkEntry was given.
  // stack: table  ->  table
  void walkArgument() {
    walked_ = true;
    double root = 0;
    if (attempt([&] { return numberTable(1, &root); }) && enterTable()) walk();
  }

  // Records the pair at `valuePosition` - 1 (the key) and `valuePosition`
  // (the value). A value that is a table met for the first time gets its
  // frame (see numberTable). Returns false when the walk must stop.
  bool recordPair(int valuePosition) {
    double pair[4] = {0, 0, kTable, 0};
    recordKey(valuePosition - 1, &pair[0], &pair[1]);
    const int type = api_.lua_type(L_, valuePosition);
    const bool isTable = type == lua::TTABLE;
    if (!isTable) recordValue(valuePosition, type, &pair[2], &pair[3]);
    if (block_ == kNoBlock) {
      block_ = b_.record.size();
      b_.record.push(env_, b_.frames.back().number);
      b_.record.push(env_, 0);
    }
    b_.record[block_ + 1] += 1;
    const size_t at = b_.record.size();
    for (double part : pair) b_.record.push(env_, part);
    ++pairCount_;
    if (!isTable) return true;
    double number = 0;
    if (!numberTable(valuePosition, &number)) return false;
    b_.record[at + 3] = number;
    return true;
  }

  // Walks the frames until none is left. Values that are new tables push a
  // frame and are walked before their parent goes on.
  //
  // lua_next raises only for a key that is no longer in the table, which
  // needs the table to change during the walk (Lua or page code that runs,
  // or a number key turned into a string in place). None of that can
  // happen: no Lua code runs (nothing here makes Lua objects, so there is
  // no collection step and no __gc), no page code runs (see above), and
  // keys are read with lua_tonumber, never lua_tolstring unless they are
  // strings. The Lua errors left are enterTable's.
  void walk() {
    while (!b_.frames.empty()) {
      const int table = b_.frames.back().table;
      // stack: ... table ... key-or-nil
      if (api_.lua_next(L_, table) == 0) {
        // stack: ... table   (lua_next removed the last key)
        endTable();
        continue;
      }
      // stack: ... table ... key value
      const int valuePosition = api_.lua_gettop(L_);
      if (!attempt([&] { return recordPair(valuePosition); })) return;
      if (entering_) {
        // stack: ... key value  ->  ... key value nil
        if (!enterTable()) return;
      } else {
        // stack: ... key value  ->  ... key
        api_.lua_settop(L_, -2);
      }
    }
  }

  // Drops the finished table's frame; its parent's next pair starts a new
  // block. A nested table is its parent's current value: it is popped,
  // leaving the parent's key for lua_next.
  void endTable() {
    b_.frames.pop_back();
    block_ = kNoBlock;
    // stack: ... parent-key table  ->  ... parent-key
    if (!b_.frames.empty()) api_.lua_settop(L_, -2);
  }

  // ---- Building.

  napi_value build() {
    if (pairCount_ >= kBuilderThreshold) {
      napi_value built = buildInJavaScript();
      if (built != nullptr) return built;
    }
    return buildThroughNodeApi();
  }

  // Defines each table's pairs on its object, one call per table, in the
  // record's order (a later pair with the same name replaces an earlier
  // one).
  napi_value buildThroughNodeApi() {
    std::vector<napi_value> objects(tableCount_);
    for (napi_value& object : objects) check(napi_create_object(env_, &object));
    std::vector<napi_property_descriptor> properties;
    const double* r = b_.record.data();
    const double* end = r + b_.record.size();
    while (r < end) {
      const napi_value object = objects[static_cast<size_t>(r[0])];
      const size_t count = static_cast<size_t>(r[1]);
      r += 2;
      properties.clear();
      for (size_t i = 0; i < count; ++i, r += 4) {
        properties.push_back(napi_property_descriptor{nullptr, name(r[0], r[1]), nullptr, nullptr, nullptr,
                                                      value(objects, r[2], r[3]), napi_default_jsproperty,
                                                      nullptr});
      }
      if (count > 0) check(napi_define_properties(env_, object, count, properties.data()));
    }
    return objects[0];
  }

  // The property name of a key: a number key's is String(n), which for the
  // integers of an array-like table is written here, and for any other
  // number made by the JavaScript engine's own conversion of the number
  // (which runs no page code).
  napi_value name(double kind, double key) {
    if (kind == kNamedKey) return b_.stored[static_cast<size_t>(key)];
    napi_value result;
    if (std::fabs(key) < 9007199254740992.0 && key == std::floor(key)) {
      char text[24];
      // -0 gives "0", as String(-0) does.
      const char* end = std::to_chars(text, text + sizeof text, static_cast<int64_t>(key)).ptr;
      // ASCII: read as Latin-1, which spares the UTF-8 decoding.
      check(napi_create_string_latin1(env_, text, static_cast<size_t>(end - text), &result));
    } else {
      napi_value number;
      check(napi_create_double(env_, key, &number));
      check(napi_coerce_to_string(env_, number, &result));
    }
    return result;
  }

  napi_value value(const std::vector<napi_value>& objects, double kind, double value) {
    napi_value result;
    switch (static_cast<int>(kind)) {
      case kNumber:
        // The walk truncated it to an int32.
        check(napi_create_int32(env_, static_cast<int32_t>(value), &result));
        return result;
      case kFalse:
      case kTrue:
        check(napi_get_boolean(env_, kind == kTrue, &result));
        return result;
      case kTable:
        return objects[static_cast<size_t>(value)];
      case kStored:
        return b_.stored[static_cast<size_t>(value)];
      default:
        check(napi_get_undefined(env_, &result));
        return result;
    }
  }

  // Builds through the environment's builder. Returns null, with no
  // exception left pending, when that cannot be done: no builder, a name
  // that Object.prototype has, or a call refused (near the JavaScript stack
  // limit, or while the environment goes away); the caller then builds
  // through Node-API.
  napi_value buildInJavaScript() {
    auto* data = env_.GetInstanceData<AddonData>();
    if (data == nullptr || data->builderPut.IsEmpty() || data->builderBuild.IsEmpty()) return nullptr;
    napi_value undefined, result = nullptr;
    check(napi_get_undefined(env_, &undefined));
    bool ok = true;
    std::vector<napi_value>& argv = b_.arguments;
    const auto stored = [this](size_t at) { return b_.stored.begin() + static_cast<std::ptrdiff_t>(at); };
    // Every batch of values but the last goes through put; the last comes
    // with build.
    size_t base = 0;
    for (; ok && b_.stored.size() - base > kPutBatch; base += kPutBatch) {
      argv.assign(1, nullptr);
      check(napi_create_double(env_, static_cast<double>(base), &argv[0]));
      argv.insert(argv.end(), stored(base), stored(base + kPutBatch));
      ok = napi_call_function(env_, undefined, data->builderPut.Value(), argv.size(), argv.data(), &result) ==
           napi_ok;
    }
    if (ok) {
      argv.assign(5, nullptr);
      // Asking costs more than the builder's check of a few number keys.
      check(napi_get_boolean(env_, numberKeys_ >= kAskIndicesFree && indicesFree(), &argv[0]));
      argv[1] = b_.record.view(env_);
      check(napi_create_double(env_, static_cast<double>(b_.record.size()), &argv[2]));
      check(napi_create_double(env_, static_cast<double>(tableCount_), &argv[3]));
      check(napi_create_double(env_, static_cast<double>(base), &argv[4]));
      argv.insert(argv.end(), stored(base), b_.stored.end());
      ok = napi_call_function(env_, undefined, data->builderBuild.Value(), argv.size(), argv.data(), &result) ==
           napi_ok;
    }
    if (!ok) {
      bool pending = false;
      napi_value ignored;
      if (napi_is_exception_pending(env_, &pending) == napi_ok && pending) {
        napi_get_and_clear_last_exception(env_, &ignored);
      }
      return nullptr;
    }
    napi_valuetype type = napi_undefined;
    check(napi_typeof(env_, result, &type));
    return type == napi_object ? result : nullptr;
  }

  // Whether Object.prototype has no array-index property of its own, so
  // that the builder may skip checking number keys that are array indices.
  // Reading an ordinary object's own keys runs no page code.
  bool indicesFree() {
    napi_value object, proto, names, first;
    check(napi_create_object(env_, &object));
    check(napi_get_prototype(env_, object, &proto));
    uint32_t length = 0;
    napi_valuetype type = napi_undefined;
    check(napi_get_all_property_names(env_, proto, napi_key_own_only, napi_key_skip_symbols,
                                      napi_key_keep_numbers, &names));
    check(napi_get_array_length(env_, names, &length));
    // Array indices come first among an object's keys, as numbers here.
    if (length > 0) {
      check(napi_get_element(env_, names, 0, &first));
      check(napi_typeof(env_, first, &type));
    }
    return type != napi_number;
  }

  BuffersLoan loan_;
  Napi::Env env_;
  const EngineApi& api_;
  const EngineExtras& extras_;
  lua_State* L_;
  ConversionBuffers& b_;
  bool asBuffers_ = false;
  size_t tableCount_ = 0;
  size_t pairCount_ = 0;
  size_t numberKeys_ = 0;
  // How the walk went: it ran; it stopped at the depth limit or for want of
  // Lua stack; the exception a step threw; a new table was just numbered.
  bool walked_ = false;
  bool tooDeep_ = false;
  std::exception_ptr failure_;
  bool entering_ = false;
  // Where the header of the innermost table's open block is in the record.
  static constexpr size_t kNoBlock = ~size_t{0};
  size_t block_ = kNoBlock;
  double trueName_ = -1, falseName_ = -1, tableName_ = -1, undefinedName_ = -1;
};

}  // namespace

const luaL_Reg conversionFunctions[] = {
    {kWalkKey, Converter::walkEntry},
    {nullptr, nullptr},
};

Builder compileBuilder(Napi::Env env) {
  // Compiling and running this script runs no page code: it only makes the
  // two functions, given Object.prototype as a fresh object's prototype.
  napi_value source, factory, object, proto, undefined, pair, put, build;
  if (napi_create_string_utf8(env, kBuilderSource, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &factory) != napi_ok || napi_create_object(env, &object) != napi_ok ||
      napi_get_prototype(env, object, &proto) != napi_ok || napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, factory, 1, &proto, &pair) != napi_ok ||
      napi_get_element(env, pair, 0, &put) != napi_ok || napi_get_element(env, pair, 1, &build) != napi_ok) {
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return Builder{};
  }
  return Builder{Napi::Persistent(Napi::Function(env, put)), Napi::Persistent(Napi::Function(env, build))};
}

Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers) {
  switch (api.lua_type(L, index)) {
    case lua::TNUMBER: {
      const double number = truncateToInt32(api.lua_tonumber(L, index));
      napi_value result = nullptr;
      NAPI_THROW_IF_FAILED(env, napi_create_int32(env, static_cast<int32_t>(number), &result), Napi::Value());
      return Napi::Value(env, result);
    }
    case lua::TBOOLEAN:
      return Napi::Boolean::New(env, api.lua_toboolean(L, index) != 0);
    case lua::TSTRING: {
      size_t length = 0;
      const char* bytes = api.lua_tolstring(L, index, &length);
      return Napi::Value(env, stringValue(env, bytes, length, stringsAsBuffers));
    }
    case lua::TTABLE:
      return Napi::Value(env, Converter(env, api, extras, L).convertTable(index, stringsAsBuffers));
    default:
      return env.Undefined();
  }
}
