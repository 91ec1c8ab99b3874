// The walk over Lua tables and the writing of the walk record (walk.h).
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
// steps make no Lua call that can raise.
#include "convert/walk.h"

#include <cstdint>
#include <cstring>
#include <exception>

#include "context/host_functions.h"
#include "context/script_context.h"
#include "errors/messages.h"
#include "errors/raise.h"

namespace {

// How many names of string keys a conversion shares among the tables that
// use them. Tables that share names (records of the same kind) use a few;
// a result with more distinct names than this is mostly one large table,
// whose names are all different: mapping them all would cost 32 to 48
// bytes a name at the peak, for nothing.
constexpr size_t kSharedNames = size_t{1} << 16;

// The walk whose Lua call this thread is about to make: Lua hands a C
// function nothing but its arguments. Set right before the protected call,
// taken at the walk's start.
thread_local TableWalk* walking = nullptr;

}  // namespace

// The walk's steps are lambdas over its locals, inlined into its loop so
// that those stay in registers.
#if defined(__GNUC__) || defined(__clang__)
#define INLINE_STEP __attribute__((always_inline))
#else
#define INLINE_STEP
#endif

// The ArrayBuffer's memory is the JavaScript engine's own: hosts that run
// V8 with its memory cage (Electron) refuse ArrayBuffers over outside
// memory.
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

bool TableWalk::run(int position) {
  const int status = walkProtected(position);
  if (walk_.failure) std::rethrow_exception(walk_.failure);
  if (status == lua::ERRMEM) errors::raise(env_, errors::kNoMemory);
  if (status != 0 || walk_.tooDeep) errors::raise(env_, errors::kTooDeep);
  return walk_.walked;
}

// The walk as Lua calls it, with the table as its one argument.
// Plain locals only: a Lua error may leave it at any Lua call.
// A chunk's own function in its place (on an engine whose registry cannot
// be checked) may call it in another way: it walks only a table, given
// on the state being converted, in a call of its own (a coroutine's
// stack is not the one the walk works on).
// stack: table
int TableWalk::walkEntry(lua_State* L) {
  TableWalk* walk = walking;
  walking = nullptr;
  if (walk != nullptr && L == walk->L_ && walk->api_.lua_type(L, 1) == lua::TTABLE) walk->walkArgument();
  return 0;
}

// ---- The walk.

// Calls the walk (walkEntry) in protected mode on the table at
// `position`. Returns lua_pcall's status; when the chunk replaced the
// walk in the registry or gave the registry a metatable, nothing is
// called and the walk has not run.
// stack: ...  ->  ...  (or ... error, which the caller drops)
int TableWalk::walkProtected(int position) {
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
// run() instead (see the top of this file). Returns whether the walk goes
// on: the step's own answer, false when it threw.
template <typename Step>
bool TableWalk::attempt(Step step) noexcept {
  try {
    return step();
  } catch (...) {
    walk_.failure = std::current_exception();
    return false;
  }
}

// Walks the table that walkEntry was given: its frames until none is left.
// A value that is a new table gets a frame and is walked before its parent
// goes on.
//
// The loop keeps what it updates at every pair in locals (the depth, the
// open block, the counts), and its steps are lambdas inlined into it. Every
// engine call is opaque to the compiler, which must assume it may change
// any member: members updated at every pair would be stored and loaded
// back around each call, and an out-of-line step that wrote a local
// through a reference would keep that local in memory. Together those cost
// as much as reading the table itself. The steps out of the loop (a new
// name, a string value, a full chunk, growing a buffer) take and give
// plain values and read and write members.
//
// lua_next raises only for a key that is no longer in the table, which
// needs the table to change during the walk (Lua or page code that runs,
// or a number key turned into a string in place). None of that can
// happen: no Lua code runs (nothing here makes Lua objects, so there is
// no collection step and no __gc), no page code runs (see convert.h), and
// keys are read with lua_tonumber, never lua_tolstring unless they are
// strings. The Lua errors left are lua_checkstack's, which runs outside
// attempt().
// stack: table  ->  table
void TableWalk::walkArgument() {
  walk_.walked = true;
  // The engine's functions that run at every pair, held here: called
  // through `api_`, each call would first load where its table of
  // functions is.
  const auto next = api_.lua_next;
  const auto type = api_.lua_type;
  const auto tolstring = api_.lua_tolstring;
  const auto tonumber = api_.lua_tonumber;
  const auto settop = api_.lua_settop;
  const auto pushnil = api_.lua_pushnil;
  const auto topointer = extras_.lua_topointer;
  const auto checkstack = extras_.lua_checkstack;
  lua_State* const L = L_;
  ConversionBuffers& buffers = buffers_;
  Record& record = buffers.record;
  IdentityMap& names = buffers.nameNumbers;
  std::vector<uint8_t>& flags = buffers.tableFlags;
  std::vector<Frame>& frames = buffers.frames;
  const bool exact = options_.exactNumbers;
  const bool arrays = options_.arrays;
  const size_t limit = checkstack ? kMaxTableDepth : kMaxTableDepthWithoutCheckstack;
  // The tables being walked are frames[0, depth); the frames' room grows as
  // the walk goes deeper and is kept.
  size_t depth = 0;
  size_t tables = record_.tables, pairs = record_.pairs, numberKeys = record_.numberKeys;
  // The record's size past which the chunk is taken: where a block header
  // and a pair no longer fit, or at once when the chunk's names or values
  // are full (noted where they grow). One compare at every pair.
  const size_t fullRecord = chunks_ != nullptr ? kChunkNumbers - 6 : ~size_t{0};
  size_t takeAbove = fullRecord;
  // The open block: where its header is in the record, and its table.
  size_t openBlock = kNoBlock, openTable = 0;

  const auto closeBlock = [&]() INLINE_STEP {
    if (openBlock == kNoBlock) return;
    flags[openTable] |= kBlockClosed;
    openBlock = kNoBlock;
  };
  // The value kind of the table numbered `number` (see record.h).
  const auto tableKind = [&](size_t number) INLINE_STEP {
    return (flags[number] & kBlockClosed) != 0 ? double{kMadeTable} : double{kTable};
  };
  // Appends a pair of the table `table` to its open block, opening one when
  // there is none. The four numbers are stored one by one, never as an
  // array read back in wider loads than the stores that wrote it, which the
  // processor cannot forward.
  const auto appendPair = [&](size_t table, double keyKind, double key, double valueKind, double value)
                              INLINE_STEP {
                                if (!record.hasRoom(6) && !growRecord()) return false;
                                if (openBlock == kNoBlock) {
                                  openBlock = record.size();
                                  openTable = table;
                                  record.append(static_cast<double>(table));
                                  record.append(0);
                                }
                                record[openBlock + 1] += 1;
                                record.append(keyKind);
                                record.append(key);
                                record.append(valueKind);
                                record.append(value);
                                ++pairs;
                                return true;
                              };
  // Whether the chunk is to be taken before the next pair.
  const auto chunkDue = [&]() INLINE_STEP { return record.size() > takeAbove; };
  const auto noteValues = [&]() INLINE_STEP {
    if (chunks_ != nullptr && (buffers.names.size() >= kChunkValues || buffers.values.size() >= kChunkValues))
      takeAbove = 0;
  };
  // Hands the full chunk to the builder (see handChunk), the counts as they
  // stand.
  const auto takeChunk = [&]() INLINE_STEP {
    closeBlock();
    record_.tables = tables;
    record_.pairs = pairs;
    record_.numberKeys = numberKeys;
    takeAbove = fullRecord;
    return handChunk();
  };
  // The number of the table at `identity`: the one it got when the walk
  // met it before, or kNone, with the next number kept as its own; kFailed
  // when the map could not grow.
  IdentityMap& tableNumbers = buffers.tables;
  const auto numberTable = [&](const void* identity) INLINE_STEP {
    if (!tableNumbers.hasRoom() && !growTables()) return kFailed;
    return tableNumbers.findOrInsertWithRoom(identity, tables);
  };
  // Gives the table at `position` a frame and its number, `tables`, which
  // the caller has mapped to its address. The pair that met it (none for
  // the root) waits in its frame. Returns false when the table would nest
  // deeper than the limit, or memory ran out.
  const auto pushTable = [&](int position, double keyKind, double key) INLINE_STEP {
    if (depth >= limit) {
      walk_.tooDeep = true;
      return false;
    }
    if ((depth == frames.size() || flags.size() == flags.capacity()) && !growFrames(depth)) return false;
    // Field by field: a Frame put together elsewhere and copied as a whole
    // is read back in one load over two narrower stores, which the
    // processor cannot forward.
    Frame& frame = frames[depth++];
    frame.stackIndex = position;
    frame.tableNumber = tables;
    frame.keyKind = keyKind;
    frame.key = key;
    frame.deferred = false;
    frame.array = false;
    flags.push_back(0);
    ++tables;
    closeBlock();
    return true;
  };
  // Makes room on the Lua stack for the table just pushed and pushes nil
  // above it, for its first lua_next. Each level keeps a key and a value on
  // the stack; the slot above them is for the next level's key. Lua 5.1's
  // lua_checkstack answers 0 at its limit; it raises when memory runs out,
  // and LuaJIT's raises at its limit too (the protected call catches both).
  // A table that converts to an Array has the pair that met it recorded
  // here, before its own pairs (the root's is named by the builder's first
  // call). Returns false when the walk must stop.
  // stack: ... table  ->  ... table nil
  const auto enterTable = [&](bool met) INLINE_STEP {
    if (checkstack && !checkstack(L, 3)) {
      walk_.tooDeep = true;
      return false;
    }
    Frame& frame = frames[depth - 1];
    if (arrays && isSequence(frame.stackIndex)) {
      frame.array = true;
      flags[frame.tableNumber] |= kConvertsToArray;
      if (met) {
        if (chunkDue() && !takeChunk()) return false;
        const size_t parent = frames[depth - 2].tableNumber;
        if (!appendPair(parent, frame.keyKind, frame.key, kArrayTable,
                        static_cast<double>(frame.tableNumber)))
          return false;
        // The table's own pairs start a block of their own.
        closeBlock();
      }
    } else {
      frame.deferred = met;
    }
    pushnil(L);
    return true;
  };

  // The root, then its pairs.
  const void* root = topointer ? topointer(L, 1) : nullptr;
  const bool entered =
      (root == nullptr || numberTable(root) != kFailed) && pushTable(1, 0, 0) && enterTable(false);
  while (entered && depth > 0) {
    Frame* frame = &frames[depth - 1];
    const int table = frame->stackIndex;
    // stack: ... table key-or-nil
    if (next(L, table) == 0) {
      // stack: ... table   (lua_next removed the last key)
      // The table is done: its frame goes, and the pair of its parent that
      // met it is recorded, when it waited for the table's end; the
      // parent's next pairs go on in that block.
      closeBlock();
      if (--depth == 0) break;
      // stack: ... parent-key table  ->  ... parent-key
      settop(L, -2);
      if (!frame->deferred) continue;
      if (chunkDue() && !takeChunk()) break;
      const size_t number = frame->tableNumber;
      if (!appendPair(frames[depth - 1].tableNumber, frame->keyKind, frame->key, tableKind(number),
                      static_cast<double>(number)))
        break;
      continue;
    }
    // stack: ... table key value
    const int keyAt = table + 1, valueAt = table + 2;
    if (chunkDue() && !takeChunk()) break;

    // The key, as a key kind and key: a number key as the number Lua holds
    // (not truncated, so distinct numbers stay distinct: JavaScript's own
    // conversion of a number to a property name, which runs no page code,
    // gives String(n)); any other key as the name that JavaScript would
    // give the converted key (see otherKeyName).
    double keyKind = kNamedKey, key = 0;
    const int keyType = type(L, keyAt);
    if (keyType == lua::TSTRING) {
      // Read in place: the key is a string, so lua_tolstring changes
      // nothing that lua_next relies on.
      size_t length = 0;
      const char* bytes = tolstring(L, keyAt, &length);
      // Lua interns its strings, so equal keys share their bytes: one
      // JavaScript string serves them all within a conversion, for the
      // first kSharedNames names met; later ones are made each time.
      const size_t known = names.find(bytes);
      if (known != IdentityMap::kNone) {
        key = static_cast<double>(known);
      } else {
        key = newName(bytes, length);
        if (key < 0) break;
        noteValues();
      }
    } else if (keyType == lua::TNUMBER) {
      // Never lua_tolstring here: it would turn the key into a string in
      // place and upset lua_next.
      keyKind = kNumberKey;
      key = tonumber(L, keyAt);
      ++numberKeys;
      // An Array's keys 1..n are its indices 0..n-1.
      if (frame->array) key -= 1;
    } else {
      key = otherKeyName(keyAt, keyType);
      if (key < 0) break;
      noteValues();
    }

    const int valueType = type(L, valueAt);
    double valueKind = kNumber, value = 0;
    if (valueType == lua::TNUMBER) {
      value = tonumber(L, valueAt);
      if (!exact) value = truncateToInt32(value);
    } else if (valueType == lua::TTABLE) {
      // A table met before keeps its number; one met for the first time
      // gets the next, and its frame, where the pair waits (see
      // enterTable). A table too deep is numbered too: the walk ends there.
      const void* identity = topointer ? topointer(L, valueAt) : nullptr;
      const size_t known = identity != nullptr ? numberTable(identity) : IdentityMap::kNone;
      if (known == kFailed) break;
      if (known == IdentityMap::kNone) {
        if (!pushTable(valueAt, keyKind, key) || !enterTable(true)) break;
        continue;
      }
      valueKind = tableKind(known);
      value = static_cast<double>(known);
    } else {
      const Part part = otherValue(valueAt, valueType);
      if (part.kind < 0) break;
      valueKind = part.kind;
      value = part.value;
      noteValues();
    }
    if (!appendPair(frame->tableNumber, keyKind, key, valueKind, value)) break;
    // stack: ... key value  ->  ... key
    settop(L, -2);
  }
  record_.tables = tables;
  record_.pairs = pairs;
  record_.numberKeys = numberKeys;
}

// Whether the keys of the table at `position` are exactly 1..n, n >= 1:
// n distinct keys, all whole numbers from 1 to n. A traversal of its own
// before the walk's, in the two slots enterTable made room for.
// stack: unchanged
bool TableWalk::isSequence(int position) {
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

// ---- The steps out of the loop.
//
// Each runs what may throw inside attempt() and answers false, or a
// negative number, when the walk must stop.

// Makes room in the map of tables for one more.
bool TableWalk::growTables() noexcept {
  return attempt([&] {
    buffers_.tables.grow();
    return true;
  });
}

// Makes room for a frame more than `depth`, and for one more table's flags.
bool TableWalk::growFrames(size_t depth) noexcept {
  return attempt([&] {
    std::vector<Frame>& frames = buffers_.frames;
    if (depth == frames.size()) frames.resize(frames.empty() ? 64 : 2 * frames.size());
    std::vector<uint8_t>& flags = buffers_.tableFlags;
    if (flags.size() == flags.capacity()) flags.reserve(2 * flags.size() + 64);
    return true;
  });
}

// Makes room for a block header and a pair in the record.
bool TableWalk::growRecord() noexcept {
  return attempt([&] {
    buffers_.record.reserve(env_, 6);
    return true;
  });
}

// Hands the full chunk to the builder and empties the record for the next
// one (the walk has closed its block: the next pair starts a new one).
// Returns false when the builder refused it.
bool TableWalk::handChunk() noexcept {
  return attempt([&] {
    if (!chunks_->takeChunk()) return false;
    record_.namesHanded += buffers_.names.size();
    buffers_.names.clear();
    buffers_.values.clear();
    buffers_.record.reset();
    return true;
  });
}

// The number of the name of a string key met for the first time.
double TableWalk::newName(const char* bytes, size_t length) noexcept {
  double name = -1;
  attempt([&] {
    name = storeName(stringValue(env_, bytes, length, false));
    if (buffers_.nameNumbers.size() < kSharedNames)
      buffers_.nameNumbers.insert(bytes, static_cast<size_t>(name));
    return true;
  });
  return name;
}

// The number of the name of a key that is neither a string nor a number:
// a boolean is "true" or "false"; a table would convert to a plain object,
// whose default text is "[object Object]"; any other value converts to
// undefined, whose text is "undefined".
double TableWalk::otherKeyName(int position, int type) noexcept {
  double name = -1;
  attempt([&] {
    switch (type) {
      case lua::TBOOLEAN:
        name = api_.lua_toboolean(L_, position) != 0 ? fixedName(&record_.trueName, "true")
                                                     : fixedName(&record_.falseName, "false");
        break;
      case lua::TTABLE: name = fixedName(&record_.tableName, "[object Object]"); break;
      default: name = fixedName(&record_.undefinedName, "undefined"); break;
    }
    return true;
  });
  return name;
}

// A value that is neither a number nor a table, as a value kind and value
// (the kind -1 when the walk must stop).
TableWalk::Part TableWalk::otherValue(int position, int type) noexcept {
  switch (type) {
    case lua::TBOOLEAN: return {api_.lua_toboolean(L_, position) != 0 ? double{kTrue} : double{kFalse}, 0};
    case lua::TSTRING: {
      size_t length = 0;
      const char* bytes = api_.lua_tolstring(L_, position, &length);
      Part part{-1, 0};
      attempt([&] {
        part = {kStored, storeValue(stringValue(env_, bytes, length, options_.stringsAsBuffers))};
        return true;
      });
      return part;
    }
    default: return {kUndefined, 0};
  }
}

// The number of a new name: names are numbered across the conversion.
double TableWalk::storeName(napi_value name) {
  buffers_.names.push_back(name);
  return static_cast<double>(record_.namesHanded + buffers_.names.size() - 1);
}

// The number of a string value in the chunk.
double TableWalk::storeValue(napi_value value) {
  buffers_.values.push_back(value);
  return static_cast<double>(buffers_.values.size() - 1);
}

// The number of the name of a key that is no string, made at its first use.
double TableWalk::fixedName(double* slot, const char* text) {
  if (*slot < 0) *slot = storeName(stringValue(env_, text, std::strlen(text), false));
  return *slot;
}

const luaL_Reg conversionFunctions[] = {
    {kWalkKey, TableWalk::walkEntry},
    {nullptr, nullptr},
};
