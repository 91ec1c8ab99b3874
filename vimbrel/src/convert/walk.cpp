// The walk over Lua tables and the conversion's entry (see convert.h).
//
// The walk reads the Lua value and records what to build (record.h).
// Tables are walked with an explicit stack of frames instead of recursion,
// so the depth the conversion reaches does not depend on the native stack of
// the thread it runs on (a worker's is far smaller than the main thread's).
// The walk runs as a Lua C function under lua_pcall: growing the Lua stack
// for a deeper level can raise a Lua error (memory exhausted, or LuaJIT's
// stack limit), which then ends that protected call, not the process, and
// never long-jumps over JavaScript's frames (a nested dostring). So the
// walk's frames hold no C++ object with a destructor, and its C++ steps
// that may throw (Node-API failures, allocations) run one at a time inside
// attempt(), which keeps the exception for after the protected call; those
// steps make no Lua call that can raise. A builder makes the objects from
// the record: the JavaScript builder takes it in chunks during the walk
// (each call runs only the builder's own code); small results, and a
// conversion whose call of the JavaScript builder was refused (which is
// then walked again), are built through Node-API from the whole record.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "context/host_functions.h"
#include "context/script_context.h"
#include "convert/convert.h"
#include "convert/record.h"
#include "errors/messages.h"
#include "errors/raise.h"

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
  errors::check(env, status);
  return result;
}

double truncateToInt32(double n) {
  // The comparisons are false for NaN, so it lands with the out-of-range
  // values. Within the open interval the truncation fits an int32_t.
  if (!(n > -2147483649.0 && n < 2147483648.0)) return -2147483648.0;
  return static_cast<double>(static_cast<int32_t>(n));
}

// Results with fewer pairs than this are built through Node-API: below it
// the call into JavaScript costs more than it saves.
constexpr size_t kBuilderThreshold = 8;
// From how many number keys on it is cheaper to ask whether
// Object.prototype has array-index properties than to check each key.
constexpr size_t kAskIndicesFree = 256;
// How many names of string keys a conversion shares among the tables that
// use them. Tables that share names (records of the same kind) use a few;
// a result with more distinct names than this is mostly one large table,
// whose names are all different: mapping them all would cost 32 to 48
// bytes a name at the peak, for nothing.
constexpr size_t kSharedNames = size_t{1} << 16;

// Lends a conversion its environment's buffers (or, should one ever be
// running already, buffers of its own) and empties them when it ends.
class BuffersLoan {
 public:
  explicit BuffersLoan(Conversions& conversions) : buffers_(lend(conversions, own_)) {
    buffers_.inUse = true;
  }
  ~BuffersLoan() {
    buffers_.clear();
    buffers_.inUse = false;
  }
  BuffersLoan(const BuffersLoan&) = delete;
  BuffersLoan& operator=(const BuffersLoan&) = delete;
  ConversionBuffers& get() { return buffers_; }

 private:
  static ConversionBuffers& lend(Conversions& conversions, ConversionBuffers& own) {
    if (!conversions.buffers) conversions.buffers.reset(new ConversionBuffers());
    return conversions.buffers->inUse ? own : *conversions.buffers;
  }

  ConversionBuffers own_;
  ConversionBuffers& buffers_;
};

// The handle scope of the chunk being recorded, once the JavaScript builder
// has taken a chunk: each chunk's names and values are let go when the
// builder holds them, so that a large result keeps no handle per value.
// (The first chunk's, and a small result's, stay in the caller's scope.)
class ChunkScope {
 public:
  explicit ChunkScope(napi_env env) : env_(env) {}
  ~ChunkScope() { close(); }
  ChunkScope(const ChunkScope&) = delete;
  ChunkScope& operator=(const ChunkScope&) = delete;

  // Lets go of the handles made since the last renewal. Runs between two
  // pairs of the walk: nothing recorded still refers to them.
  void renew() noexcept {
    close();
    if (napi_open_escapable_handle_scope(env_, &scope_) != napi_ok) scope_ = nullptr;
  }

  // The result, moved out to the caller's scope. Called once: escaping
  // closes the scope (only a second escape of one scope fails).
  napi_value escape(napi_value value) noexcept {
    if (scope_ == nullptr) return value;
    napi_value escaped = value;
    napi_escape_handle(env_, scope_, value, &escaped);
    close();
    return escaped;
  }

 private:
  void close() noexcept {
    if (scope_ != nullptr) napi_close_escapable_handle_scope(env_, scope_);
    scope_ = nullptr;
  }

  napi_env env_;
  napi_escapable_handle_scope scope_ = nullptr;
};

class Converter;

// The conversion whose walk this thread is about to run: Lua hands a C
// function nothing but its arguments. Set right before the protected call,
// taken at the walk's start.
thread_local Converter* walking = nullptr;

class Converter {
 public:
  Converter(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
            Conversions& conversions)
      : loan_(conversions),
        conversions_(conversions),
        env_(env),
        api_(api),
        extras_(extras),
        L_(L),
        b_(loan_.get()) {}

  // Converts the table at `index`. Needs two free Lua stack slots above the
  // top.
  napi_value convertTable(int index, const ConversionOptions& options) {
    options_ = options;
    const int position = api_.lua_gettop(L_) + index + 1;
    streaming_ = !conversions_.build.IsEmpty();
    for (;;) {
      ChunkScope scope(env_);
      scope_ = &scope;
      // A chunk that replaced the walk in the registry (the debug library
      // can), or gave the registry a metatable, gets nothing.
      if (!walkTable(position)) return scope.escape(env_.Undefined());
      if (!w_.refused && (!streaming_ || (!w_.flushed && w_.pairs < kBuilderThreshold))) {
        return scope.escape(buildThroughNodeApi(env_, b_, w_.tables, options_.exactNumbers));
      }
      if (!w_.refused && flush(true)) return scope.escape(w_.root);
      // A call of the JavaScript builder was refused: the table (as it was:
      // no code ran) is walked again and built through Node-API. What the
      // builder holds of this conversion goes at its next first chunk.
      restart();
      streaming_ = false;
    }
  }

  // The walk as Lua calls it, with the table as its one argument.
  // Plain locals only: a Lua error may leave it at any Lua call.
  // A chunk's own function in its place (on an engine whose registry cannot
  // be checked) may call it in another way: it walks only a table, given
  // on the state being converted, in a call of its own (a coroutine's
  // stack is not the one the walk works on).
  // stack: table
  static int walkEntry(lua_State* L) {
    Converter* converter = walking;
    walking = nullptr;
    if (converter != nullptr && L == converter->L_ && converter->api_.lua_type(L, 1) == lua::TTABLE) {
      converter->walkArgument();
    }
    return 0;
  }

 private:
  napi_value makeString(const char* bytes, size_t length) { return stringValue(env_, bytes, length, false); }

  // The number of a new name: names are numbered across the conversion.
  double storeName(napi_value name) {
    b_.names.push_back(name);
    return static_cast<double>(w_.namesHanded + b_.names.size() - 1);
  }

  // The number of a string value in the record.
  double storeValue(napi_value value) {
    b_.values.push_back(value);
    return static_cast<double>(b_.values.size() - 1);
  }

  // Walks the table at `position` and raises for what stopped the walk.
  // Returns whether the walk ran.
  bool walkTable(int position) {
    const int status = walkProtected(position);
    if (w_.failure) std::rethrow_exception(w_.failure);
    if (status == lua::ERRMEM) errors::raise(env_, errors::kNoMemory);
    if (status != 0 || w_.tooDeep) errors::raise(env_, errors::kTooDeep);
    return w_.walked;
  }

  // Forgets what a walk recorded, to walk again.
  void restart() {
    b_.clear();
    w_ = Progress{};
  }

  // ---- The walk.

  // Calls the walk (walkEntry) in protected mode on the table at
  // `position`. Returns lua_pcall's status; when the chunk replaced the
  // walk in the registry or gave the registry a metatable, nothing is
  // called and the walk has not run.
  // stack: ...  ->  ...  (or ... error, which the caller drops)
  int walkProtected(int position) {
    // Lua code can run here only on an engine whose registry cannot be
    // checked, when a chunk put its own function in the walk's place: it
    // then acts for no chunk.
    OutsideRun outside(env_, api_, extras_);
    if (pushHostFunction(api_, extras_, L_, kWalkKey, walkEntry) == kHostFunctionTampered) return 0;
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
      w_.failure = std::current_exception();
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
        *value = options_.exactNumbers ? api_.lua_tonumber(L_, position)
                                       : truncateToInt32(api_.lua_tonumber(L_, position));
        return;
      case lua::TSTRING: {
        size_t length = 0;
        const char* bytes = api_.lua_tolstring(L_, position, &length);
        *kind = kStored;
        *value = storeValue(stringValue(env_, bytes, length, options_.stringsAsBuffers));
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
        // An Array's keys 1..n are its indices 0..n-1.
        if (b_.frames.back().array) *key -= 1;
        ++w_.numberKeys;
        return;
      case lua::TSTRING: {
        // Read in place: the key is a string, so lua_tolstring changes
        // nothing that lua_next relies on.
        size_t length = 0;
        const char* bytes = api_.lua_tolstring(L_, position, &length);
        // Lua interns its strings, so equal keys share their bytes: one
        // JavaScript string serves them all within a conversion, for the
        // first kSharedNames names met; later ones are made each time.
        const size_t known = b_.nameNumbers.find(bytes);
        if (known != IdentityMap::kNone) {
          *key = static_cast<double>(known);
        } else {
          *key = storeName(makeString(bytes, length));
          if (b_.nameNumbers.size() < kSharedNames) b_.nameNumbers.insert(bytes, static_cast<size_t>(*key));
        }
        return;
      }
      case lua::TBOOLEAN:
        *key = api_.lua_toboolean(L_, position) != 0 ? fixedName(&w_.trueName, "true")
                                                     : fixedName(&w_.falseName, "false");
        return;
      case lua::TTABLE:
        *key = fixedName(&w_.tableName, "[object Object]");
        return;
      default:
        *key = fixedName(&w_.undefinedName, "undefined");
        return;
    }
  }

  double fixedName(double* slot, const char* text) {
    if (*slot < 0) *slot = storeName(makeString(text, std::strlen(text)));
    return *slot;
  }

  // Gives the table at `position` its number: the one it got when the walk
  // met it before, else the next one, with a frame pushed for it and
  // w_.entering set (the caller then makes its room on the Lua stack). Returns
  // false when the table would nest deeper than the limit. Touches no Lua
  // stack.
  bool numberTable(int position, double* number) {
    const size_t next = w_.tables;
    const void* identity = extras_.lua_topointer ? extras_.lua_topointer(L_, position) : nullptr;
    if (identity != nullptr) {
      // A table too deep is numbered too: the walk ends there.
      const size_t known = b_.tables.findOrInsert(identity, next);
      if (known != IdentityMap::kNone) {
        *number = static_cast<double>(known);
        return true;
      }
    }
    const size_t limit = extras_.lua_checkstack ? kMaxTableDepth : kMaxTableDepthWithoutCheckstack;
    if (b_.frames.size() >= limit) {
      w_.tooDeep = true;
      return false;
    }
    // Field by field: a Frame put together on the stack and copied as a
    // whole is read back in one load over two narrower stores, which the
    // processor cannot forward (a stall of a dozen cycles a table).
    Frame& frame = b_.frames.emplace_back();
    frame.table = position;
    frame.number = static_cast<double>(next);
    frame.array = false;
    b_.arrayTables.push_back(false);
    ++w_.tables;
    w_.block = kNoBlock;
    w_.entering = true;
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
    w_.entering = false;
    if (extras_.lua_checkstack && !extras_.lua_checkstack(L_, 3)) {
      w_.tooDeep = true;
      return false;
    }
    if (options_.arrays && isSequence(b_.frames.back().table)) {
      Frame& frame = b_.frames.back();
      frame.array = true;
      b_.arrayTables[static_cast<size_t>(frame.number)] = true;
      // The pair that met it names it an Array (the root's is named by the
      // builder's first call).
      if (w_.metAt != kNoBlock) b_.record[w_.metAt] = kArrayTable;
    }
    w_.metAt = kNoBlock;
    api_.lua_pushnil(L_);
    return true;
  }

  // Whether the keys of the table at `position` are exactly 1..n, n >= 1:
  // n distinct keys, all whole numbers from 1 to n. A traversal of its own
  // before the walk's, in the two slots enterTable made room for.
  // stack: unchanged
  bool isSequence(int position) {
    double count = 0, largest = 0;
    bool whole = true;
    api_.lua_pushnil(L_);
    while (api_.lua_next(L_, position) != 0) {
      // stack: ... key value
      const double key = api_.lua_type(L_, -2) == lua::TNUMBER ? api_.lua_tonumber(L_, -2) : 0;
      api_.lua_settop(L_, -2);
      if (!(key >= 1 && key <= 9007199254740992.0 && key == static_cast<double>(static_cast<int64_t>(key)))) {
        whole = false;
        api_.lua_settop(L_, -2);
        break;
      }
      count += 1;
      if (key > largest) largest = key;
    }
    return whole && count > 0 && largest == count;
  }

  // Walks the table that walkEntry was given.
  // stack: table  ->  table
  void walkArgument() {
    w_.walked = true;
    double root = 0;
    if (attempt([&] { return numberTable(1, &root); }) && enterTable()) walk();
  }

  // Records the pair at `valuePosition` - 1 (the key) and `valuePosition`
  // (the value). A value that is a table met for the first time gets its
  // frame (see numberTable). Returns false when the walk must stop.
  bool recordPair(int valuePosition) {
    // Room for a block header, a pair, a name and a value in the chunk.
    if (streaming_ && (b_.record.size() + 6 > kChunkNumbers || b_.names.size() >= kChunkValues ||
                       b_.values.size() >= kChunkValues)) {
      if (!flush(false)) return false;
    }
    double pair[4] = {0, 0, kTable, 0};
    recordKey(valuePosition - 1, &pair[0], &pair[1]);
    const int type = api_.lua_type(L_, valuePosition);
    const bool isTable = type == lua::TTABLE;
    if (!isTable) recordValue(valuePosition, type, &pair[2], &pair[3]);
    Record& record = b_.record;
    record.reserve(env_, 6);
    if (w_.block == kNoBlock) {
      w_.block = record.size();
      record.append(b_.frames.back().number);
      record.append(0);
    }
    record[w_.block + 1] += 1;
    const size_t at = record.size();
    for (double part : pair) record.append(part);
    ++w_.pairs;
    if (!isTable) return true;
    double number = 0;
    if (!numberTable(valuePosition, &number)) return false;
    b_.record[at + 3] = number;
    if (w_.entering) w_.metAt = at + 2;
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
      if (w_.entering) {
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
    w_.block = kNoBlock;
    // stack: ... parent-key table  ->  ... parent-key
    if (!b_.frames.empty()) api_.lua_settop(L_, -2);
  }

  // Hands the JavaScript builder the record's chunk and empties it for the
  // next; the next pair starts a new block. Returns false, with w_.refused
  // set, when the call was refused.
  bool flush(bool last) {
    if (w_.indicesFree < 0 && w_.numberKeys >= kAskIndicesFree)
      w_.indicesFree = objectPrototypeIndicesFree(env_) ? 1 : 0;
    w_.root = buildChunkInJavaScript(env_, conversions_, b_, w_.indicesFree == 1, !w_.flushed, last);
    w_.flushed = true;
    if (w_.root == nullptr) {
      w_.refused = true;
      return false;
    }
    w_.namesHanded += b_.names.size();
    b_.names.clear();
    b_.values.clear();
    b_.record.reset();
    w_.block = kNoBlock;
    if (!last) scope_->renew();
    return true;
  }

  BuffersLoan loan_;
  const Conversions& conversions_;
  Napi::Env env_;
  const EngineApi& api_;
  const EngineExtras& extras_;
  lua_State* L_;
  ConversionBuffers& b_;
  ConversionOptions options_;
  // Whether the JavaScript builder takes the record in chunks.
  bool streaming_ = false;
  ChunkScope* scope_ = nullptr;
  // Where the header of the innermost table's open block is in the record.
  static constexpr size_t kNoBlock = ~size_t{0};
  // What one walk has done so far; a walk made again starts from a fresh
  // one.
  struct Progress {
    size_t tables = 0;
    size_t pairs = 0;
    size_t numberKeys = 0;
    // Whether a chunk went to the JavaScript builder; whether its call was
    // refused; how many names went to it; whether Object.prototype has no
    // array-index property (-1: not asked yet); the root object it gave.
    bool flushed = false;
    bool refused = false;
    size_t namesHanded = 0;
    int indicesFree = -1;
    napi_value root = nullptr;
    // How the walk went: it ran; it stopped at the depth limit or for want
    // of Lua stack; the exception a step threw; a new table was just
    // numbered.
    bool walked = false;
    bool tooDeep = false;
    std::exception_ptr failure;
    bool entering = false;
    // Where the kind of the pair that met the table just numbered is.
    size_t metAt = kNoBlock;
    size_t block = kNoBlock;
    double trueName = -1, falseName = -1, tableName = -1, undefinedName = -1;
  } w_;
};

}  // namespace

const luaL_Reg conversionFunctions[] = {
    {kWalkKey, Converter::walkEntry},
    {nullptr, nullptr},
};

Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, bool stringsAsBuffers, Conversions& conversions) {
  ConversionOptions options;
  options.stringsAsBuffers = stringsAsBuffers;
  return toJsValue(env, api, extras, L, index, options, conversions);
}

Napi::Value toJsValue(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                      int index, const ConversionOptions& options, Conversions& conversions) {
  const bool stringsAsBuffers = options.stringsAsBuffers;
  switch (api.lua_type(L, index)) {
    case lua::TNUMBER: {
      napi_value result = nullptr;
      if (options.exactNumbers) {
        errors::check(env, napi_create_double(env, api.lua_tonumber(L, index), &result));
      } else {
        const double number = truncateToInt32(api.lua_tonumber(L, index));
        errors::check(env, napi_create_int32(env, static_cast<int32_t>(number), &result));
      }
      return Napi::Value(env, result);
    }
    case lua::TBOOLEAN:
      return Napi::Boolean::New(env, api.lua_toboolean(L, index) != 0);
    case lua::TSTRING: {
      size_t length = 0;
      const char* bytes = api.lua_tolstring(L, index, &length);
      return Napi::Value(env, stringValue(env, bytes, length, stringsAsBuffers));
    }
    case lua::TTABLE: {
      [[maybe_unused]] const int top = api.lua_gettop(L);
      napi_value result = Converter(env, api, extras, L, conversions).convertTable(index, options);
      // The walk, and every walk made again, leaves the stack as it found it.
      assert(api.lua_gettop(L) == top && "the walk left the Lua stack unbalanced");
      return Napi::Value(env, result);
    }
    default:
      return env.Undefined();
  }
}
