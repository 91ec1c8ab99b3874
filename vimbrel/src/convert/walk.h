// The walk over a Lua table, which writes the walk record (record.h) of
// what to build. How the record is handed to a builder (in chunks or
// whole, and what happens when a builder refuses) is the conversion's
// policy (conversion.cpp), which runs the walk.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "convert/convert.h"
#include "convert/record.h"

// A number as dostring gives it: truncated toward zero to an int32; NaN,
// the infinities and anything out of range give -2147483648.
inline double truncateToInt32(double n) {
  // The comparisons are false for NaN, so it lands with the out-of-range
  // values. Within the open interval the truncation fits an int32_t.
  // Numbers in range are the rule: a branch for the rest costs less than
  // computing both answers and choosing.
  const bool inRange = n > -2147483649.0 && n < 2147483648.0;
#if defined(__GNUC__) || defined(__clang__)
  if (__builtin_expect(!inRange, 0)) return -2147483648.0;
#else
  if (!inRange) return -2147483648.0;
#endif
  return static_cast<double>(static_cast<int32_t>(n));
}

// A Lua string's bytes as a JavaScript value: an ArrayBuffer holding a copy
// (asBuffers), or a string decoded as UTF-8. Throws a Napi::Error when a
// Node-API call fails.
napi_value stringValue(napi_env env, const char* bytes, size_t length, bool asBuffers);

// Takes the record's chunk when it is full, in the middle of a walk.
class ChunkTaker {
 public:
  // Hands the record as it stands to the builder. Returns false when the
  // builder refused it: the walk then stops. May throw (a failed Node-API
  // call), which the walk keeps for after its protected call.
  virtual bool takeChunk() = 0;

 protected:
  ~ChunkTaker() = default;
};

// One walk over one table, writing into `buffers`. A walk made again (after
// a refused chunk) is a new TableWalk over emptied buffers.
class TableWalk {
 public:
  // `chunks` takes the record in chunks as it fills; null when the record
  // is taken whole after the walk.
  TableWalk(napi_env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
            ConversionBuffers& buffers, const ConversionOptions& options, ChunkTaker* chunks)
      : env_(env), api_(api), extras_(extras), L_(L), buffers_(buffers), options_(options), chunks_(chunks) {}
  TableWalk(const TableWalk&) = delete;
  TableWalk& operator=(const TableWalk&) = delete;

  // Walks the table at `position` (an absolute stack index) and raises for
  // what stopped the walk: the exception a step threw, no memory, too deep.
  // Returns whether the walk ran: false when a chunk replaced the walk in
  // the registry, or gave the registry a metatable. Needs two free Lua
  // stack slots above the top.
  bool run(int position);

  // What the record holds so far: tables numbered, pairs recorded, of which
  // number keys.
  size_t tables() const { return record_.tables; }
  size_t pairs() const { return record_.pairs; }
  size_t numberKeys() const { return record_.numberKeys; }

  // The walk as Lua calls it (conversionFunctions).
  static int walkEntry(lua_State* L);

 private:
  // Where no block is open in the record.
  static constexpr size_t kNoBlock = ~size_t{0};

  // How the walk over the Lua table goes.
  struct WalkState {
    // The walk ran; it stopped at the depth limit or for want of Lua stack;
    // the exception a step threw.
    bool walked = false;
    bool tooDeep = false;
    std::exception_ptr failure;
  };

  // What the record holds, across its chunks.
  struct RecordState {
    size_t tables = 0;
    size_t pairs = 0;
    size_t numberKeys = 0;
    // How many names went to the builder in earlier chunks: names are
    // numbered across the conversion.
    size_t namesHanded = 0;
    // The numbers of the names of keys that are no strings (-1: not made).
    double trueName = -1, falseName = -1, tableName = -1, undefinedName = -1;
  };

  int walkProtected(int position);
  template <typename Step>
  bool attempt(Step step) noexcept;
  void walkArgument();
  bool isSequence(int position);
  // A value as the record holds it: its kind and its number.
  struct Part {
    double kind;
    double value;
  };
  // What the walk's numbering of a table answers when the map of tables
  // could not grow.
  static constexpr size_t kFailed = IdentityMap::kNone - 1;
  bool growTables() noexcept;
  bool growFrames(size_t depth) noexcept;
  bool growRecord() noexcept;
  bool handChunk() noexcept;
  double newName(const char* bytes, size_t length) noexcept;
  double otherKeyName(int position, int type) noexcept;
  Part otherValue(int position, int type) noexcept;
  double storeName(napi_value name);
  double storeValue(napi_value value);
  double fixedName(double* slot, const char* text);

  napi_env env_;
  const EngineApi& api_;
  const EngineExtras& extras_;
  lua_State* L_;
  ConversionBuffers& buffers_;
  const ConversionOptions& options_;
  ChunkTaker* chunks_;
  WalkState walk_;
  RecordState record_;
};
