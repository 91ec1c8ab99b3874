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

// Walks the table that walkEntry was given.
// stack: table  ->  table
void TableWalk::walkArgument() {
  walk_.walked = true;
  double root = 0;
  if (attempt([&] { return numberTable(1, &root); }) && enterTable()) walk();
}

// Walks the frames until none is left. Values that are new tables push a
// frame and are walked before their parent goes on.
//
// lua_next raises only for a key that is no longer in the table, which
// needs the table to change during the walk (Lua or page code that runs,
// or a number key turned into a string in place). None of that can
// happen: no Lua code runs (nothing here makes Lua objects, so there is
// no collection step and no __gc), no page code runs (see convert.h), and
// keys are read with lua_tonumber, never lua_tolstring unless they are
// strings. The Lua errors left are enterTable's.
void TableWalk::walk() {
  while (!buffers_.frames.empty()) {
    const int table = buffers_.frames.back().stackIndex;
    // stack: ... table ... key-or-nil
    if (api_.lua_next(L_, table) == 0) {
      // stack: ... table   (lua_next removed the last key)
      if (!endTable()) return;
      continue;
    }
    // stack: ... table ... key value
    const int valuePosition = api_.lua_gettop(L_);
    if (!attempt([&] { return recordPair(valuePosition); })) return;
    if (walk_.entering) {
      // stack: ... key value  ->  ... key value nil
      if (!enterTable()) return;
    } else {
      // stack: ... key value  ->  ... key
      api_.lua_settop(L_, -2);
    }
  }
}

// Makes room for the table just entered and pushes nil above it, for its
// first lua_next. Each level keeps a key and a value on the stack; the
// slot above them is for the next level's key. Lua 5.1's lua_checkstack
// answers 0 at its limit; it raises when memory runs out, and LuaJIT's
// raises at its limit too (the protected call catches both). Returns
// false when there is no room.
// stack: ...  ->  ... nil
bool TableWalk::enterTable() {
  walk_.entering = false;
  const bool met = walk_.met;
  walk_.met = false;
  if (extras_.lua_checkstack && !extras_.lua_checkstack(L_, 3)) {
    walk_.tooDeep = true;
    return false;
  }
  Frame& frame = buffers_.frames.back();
  if (options_.arrays && isSequence(frame.stackIndex)) {
    frame.array = true;
    buffers_.tableFlags[static_cast<size_t>(frame.tableNumber)] |= kConvertsToArray;
    // The pair that met it names it an Array, before its own pairs (the
    // root's is named by the builder's first call).
    if (met) {
      const Frame table = frame;
      const double parent = buffers_.frames[buffers_.frames.size() - 2].tableNumber;
      if (!attempt([&] { return recordMeetingPair(table, parent, kArrayTable); })) return false;
      // The table's own pairs start a block of their own.
      closeBlock();
    }
  } else {
    frame.deferred = met;
  }
  api_.lua_pushnil(L_);
  return true;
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

// Drops the finished table's frame and records the pair of its parent
// that met it, when that waited for its end; the parent's next pairs go on
// in that block. A nested table is its parent's current value: it is
// popped, leaving the parent's key for lua_next. Returns false when the
// walk must stop.
bool TableWalk::endTable() {
  const Frame table = buffers_.frames.back();
  buffers_.frames.pop_back();
  closeBlock();
  if (buffers_.frames.empty()) return true;
  // stack: ... parent-key table  ->  ... parent-key
  api_.lua_settop(L_, -2);
  if (!table.deferred) return true;
  const double parent = buffers_.frames.back().tableNumber;
  const double kind = tableKind(table.tableNumber);
  return attempt([&] { return recordMeetingPair(table, parent, kind); });
}

// ---- Writing the record.

// Records the pair at `valuePosition` - 1 (the key) and `valuePosition`
// (the value). A value that is a table met for the first time gets its
// frame (see numberTable). Returns false when the walk must stop.
bool TableWalk::recordPair(int valuePosition) {
  // Room for a block header, a pair, a name and a value in the chunk.
  if (chunks_ != nullptr &&
      (buffers_.record.size() + 6 > kChunkNumbers || buffers_.names.size() >= kChunkValues ||
       buffers_.values.size() >= kChunkValues)) {
    if (!handChunk()) return false;
  }
  const Part key = recordKey(valuePosition - 1);
  const double table = buffers_.frames.back().tableNumber;
  const int type = api_.lua_type(L_, valuePosition);
  if (type != lua::TTABLE) {
    const Part value = recordValue(valuePosition, type);
    appendPair(table, key.kind, key.value, value.kind, value.value);
    return true;
  }
  double number = 0;
  if (!numberTable(valuePosition, &number)) return false;
  if (!walk_.entering) {
    appendPair(table, key.kind, key.value, tableKind(number), number);
    return true;
  }
  // A table met for the first time: the pair waits in its frame (see
  // enterTable and endTable).
  Frame& frame = buffers_.frames.back();
  frame.keyKind = key.kind;
  frame.key = key.value;
  walk_.met = true;
  return true;
}

// Records the pair of the table `parent` whose value is `table`, with the
// key its frame kept. Returns false when the walk must stop.
bool TableWalk::recordMeetingPair(const Frame& table, double parent, double valueKind) {
  // Room for a block header and a pair in the chunk (the pair's name is
  // made already).
  if (chunks_ != nullptr && buffers_.record.size() + 6 > kChunkNumbers && !handChunk()) return false;
  appendPair(parent, table.keyKind, table.key, valueKind, table.tableNumber);
  return true;
}

// Appends a pair of the table numbered `table` to its open block, opening
// one when there is none. The four numbers come one by one (in registers,
// and stored one by one), never as an array read back in wider loads than
// the stores that wrote it, which the processor cannot forward.
void TableWalk::appendPair(double table, double keyKind, double key, double valueKind, double value) {
  Record& record = buffers_.record;
  record.reserve(env_, 6);
  if (record_.openBlock == kNoBlock) {
    record_.openBlock = record.size();
    record_.openTable = static_cast<size_t>(table);
    record.append(table);
    record.append(0);
  }
  record[record_.openBlock + 1] += 1;
  record.append(keyKind);
  record.append(key);
  record.append(valueKind);
  record.append(value);
  ++record_.pairs;
}

// Closes the open block, if any: the table it belongs to is made once a
// builder has reached it.
void TableWalk::closeBlock() {
  if (record_.openBlock == kNoBlock) return;
  buffers_.tableFlags[record_.openTable] |= kBlockClosed;
  record_.openBlock = kNoBlock;
}

// The value kind of the table numbered `number`: kMadeTable once a block
// of its own is closed, else kTable.
double TableWalk::tableKind(double number) const {
  return (buffers_.tableFlags[static_cast<size_t>(number)] & kBlockClosed) != 0 ? kMadeTable : kTable;
}

// Hands the full chunk to the builder and empties the record for the next
// one; the next pair starts a new block. Returns false when the builder
// refused it.
bool TableWalk::handChunk() {
  closeBlock();
  if (!chunks_->takeChunk()) return false;
  record_.namesHanded += buffers_.names.size();
  buffers_.names.clear();
  buffers_.values.clear();
  buffers_.record.reset();
  return true;
}

// Records the key at `position` as a key kind and key: a number key as
// the number Lua holds (not truncated, so distinct numbers stay
// distinct: JavaScript's own conversion of a number to a property name,
// which runs no page code, gives String(n)); any other key as the name
// that JavaScript would give the converted key: a string is itself; a
// boolean is "true" or "false"; a table would convert to a plain object,
// whose default text is "[object Object]"; any other value converts to
// undefined, whose text is "undefined".
//
// The usual keys (strings met before, numbers) and values (numbers) take
// the short paths here; the rest go to out-of-line functions, so that the
// short paths stay small enough to be inlined into recordPair.
[[gnu::always_inline]] inline TableWalk::Part TableWalk::recordKey(int position) {
  const int type = api_.lua_type(L_, position);
  if (type == lua::TSTRING) {
    // Read in place: the key is a string, so lua_tolstring changes
    // nothing that lua_next relies on.
    size_t length = 0;
    const char* bytes = api_.lua_tolstring(L_, position, &length);
    // Lua interns its strings, so equal keys share their bytes: one
    // JavaScript string serves them all within a conversion, for the
    // first kSharedNames names met; later ones are made each time.
    const size_t known = buffers_.nameNumbers.find(bytes);
    if (known != IdentityMap::kNone) return {kNamedKey, static_cast<double>(known)};
    return {kNamedKey, newName(bytes, length)};
  }
  if (type == lua::TNUMBER) {
    // Never lua_tolstring here: it would turn the key into a string in
    // place and upset lua_next.
    const double key = api_.lua_tonumber(L_, position);
    ++record_.numberKeys;
    // An Array's keys 1..n are its indices 0..n-1.
    return {kNumberKey, buffers_.frames.back().array ? key - 1 : key};
  }
  return {kNamedKey, otherKeyName(position, type)};
}

// The number of the name of a string key met for the first time.
[[gnu::noinline]] double TableWalk::newName(const char* bytes, size_t length) {
  const double name = storeName(stringValue(env_, bytes, length, false));
  if (buffers_.nameNumbers.size() < kSharedNames)
    buffers_.nameNumbers.insert(bytes, static_cast<size_t>(name));
  return name;
}

// The number of the name of a key that is neither a string nor a number.
[[gnu::noinline]] double TableWalk::otherKeyName(int position, int type) {
  switch (type) {
    case lua::TBOOLEAN:
      return api_.lua_toboolean(L_, position) != 0 ? fixedName(&record_.trueName, "true")
                                                   : fixedName(&record_.falseName, "false");
    case lua::TTABLE: return fixedName(&record_.tableName, "[object Object]");
    default: return fixedName(&record_.undefinedName, "undefined");
  }
}

// Records the value at `position`, anything but a table, as a value kind
// and value.
[[gnu::always_inline]] inline TableWalk::Part TableWalk::recordValue(int position, int type) {
  if (type == lua::TNUMBER) {
    const double number = api_.lua_tonumber(L_, position);
    return {kNumber, options_.exactNumbers ? number : truncateToInt32(number)};
  }
  return otherValue(position, type);
}

[[gnu::noinline]] TableWalk::Part TableWalk::otherValue(int position, int type) {
  switch (type) {
    case lua::TBOOLEAN: return {api_.lua_toboolean(L_, position) != 0 ? double{kTrue} : double{kFalse}, 0};
    case lua::TSTRING: {
      size_t length = 0;
      const char* bytes = api_.lua_tolstring(L_, position, &length);
      return {kStored, storeValue(stringValue(env_, bytes, length, options_.stringsAsBuffers))};
    }
    default: return {kUndefined, 0};
  }
}

// Gives the table at `position` its number: the one it got when the walk
// met it before, else the next one, with a frame pushed for it and
// walk_.entering set (the caller then makes its room on the Lua stack).
// Returns false when the table would nest deeper than the limit. Touches
// no Lua stack.
bool TableWalk::numberTable(int position, double* number) {
  const size_t next = record_.tables;
  const void* identity = extras_.lua_topointer ? extras_.lua_topointer(L_, position) : nullptr;
  if (identity != nullptr) {
    // A table too deep is numbered too: the walk ends there.
    const size_t known = buffers_.tables.findOrInsert(identity, next);
    if (known != IdentityMap::kNone) {
      *number = static_cast<double>(known);
      return true;
    }
  }
  const size_t limit = extras_.lua_checkstack ? kMaxTableDepth : kMaxTableDepthWithoutCheckstack;
  if (buffers_.frames.size() >= limit) {
    walk_.tooDeep = true;
    return false;
  }
  // Field by field: a Frame put together on the stack and copied as a
  // whole is read back in one load over two narrower stores, which the
  // processor cannot forward (a stall of a dozen cycles a table).
  Frame& frame = buffers_.frames.emplace_back();
  frame.stackIndex = position;
  frame.tableNumber = static_cast<double>(next);
  frame.keyKind = 0;
  frame.key = 0;
  frame.deferred = false;
  frame.array = false;
  buffers_.tableFlags.push_back(0);
  ++record_.tables;
  closeBlock();
  walk_.entering = true;
  *number = static_cast<double>(next);
  return true;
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
