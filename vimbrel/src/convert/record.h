// The walk record: the interface between the walk over Lua tables
// (walk.h) and the two builders of JavaScript objects (build_napi.cpp,
// build_js.cpp with builder.js).
//
// The walk records what to build: the tables numbered in the order it meets
// them, and their pairs in lua_next's order, as numbers in one array, with
// the property names and string values it makes kept beside them. A table's
// pairs come in blocks headed by the table's number and the block's length,
// four numbers a pair (key kind, key, value kind, value). The pair whose
// value is a table met for the first time comes after that table's blocks,
// so that a table's first block holds all its pairs unless it met a new
// table of its own; a table whose walk is interrupted by a nested table
// goes on in a new block after it. A table that converts to an Array is the
// exception: its pair comes where it is met, named kArrayTable (the root is
// named by the builder's `first` argument), so that the Array is made
// before its blocks. A value that is a table whose object a closed block
// of its own made already (a builder builds a block's table when it reaches
// the block) is named kMadeTable; any other table value is kTable, whose
// object the builder makes when it first needs it. A named key is the
// number of its name among the names of the conversion (names are made once
// and shared); a stored value is the number of its value among the values
// of the record.
//
// The JavaScript builder takes the record in chunks as the walk goes
// (kChunkNumbers numbers, kChunkValues names and values at most), so that
// the working memory of a large result stays small; the Node-API builder
// takes it whole.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert/convert.h"
#include "convert/identity_map.h"

// What the record says of a key and of a value.
enum KeyKind { kNamedKey = 0, kNumberKey = 1 };
enum ValueKind {
  kNumber = 0,
  kFalse = 1,
  kTrue = 2,
  kUndefined = 3,
  kTable = 4,
  kStored = 5,
  kArrayTable = 6,
  kMadeTable = 7
};
// The builder's `first` for the first chunk of a root that converts to an
// Array (true, 1, for any other first chunk).
enum FirstChunk { kArrayRootFirst = 2 };

// The kinds by name, as builder.js (and its test) know them: its factory is
// given an object of these, so the numbers are written only here.
struct KindName {
  const char* name;
  int number;
};
constexpr KindName kKindNames[] = {
    {"kNamedKey", kNamedKey},
    {"kNumberKey", kNumberKey},
    {"kNumber", kNumber},
    {"kFalse", kFalse},
    {"kTrue", kTrue},
    {"kUndefined", kUndefined},
    {"kTable", kTable},
    {"kStored", kStored},
    {"kArrayTable", kArrayTable},
    {"kMadeTable", kMadeTable},
    {"kArrayRootFirst", kArrayRootFirst},
};

// The most numbers, and the most names and the most values, that one chunk
// of the record holds: 128 KiB of numbers, and a call of the builder with
// at most 2054 arguments.
constexpr size_t kChunkNumbers = size_t{1} << 14;
constexpr size_t kChunkValues = 1024;

// What the walk knows of a table: it converts to an Array (its keys are
// 1..n); a block of its pairs was closed, so a builder has made its object
// by the time it reaches a later block.
enum TableFlag : uint8_t { kConvertsToArray = 1, kBlockClosed = 2 };

// One table being walked: where it is on the Lua stack and its number in
// the record.
struct Frame {
  int stackIndex;
  size_t tableNumber;
  // The key kind and key of the pair of its parent that met it, which is
  // recorded when the table ends (`deferred`), or where it is met when the
  // table converts to an Array.
  double keyKind;
  double key;
  bool deferred;
  // Whether the table converts to an Array (its keys are 1..n): its number
  // keys are recorded less one, as the Array's indices.
  bool array;
};

// The record, in memory that the JavaScript engine allocates (one
// ArrayBuffer, grown as needed), so that the builder reads it with no copy
// and a conversion like the last one touches no new memory.
class Record {
 public:
  // Makes room for `count` more numbers (at most a grown record's room).
  void reserve(napi_env env, size_t count) {
    if (!hasRoom(count)) grow(env);
  }
  bool hasRoom(size_t count) const { return capacity_ - size_ >= count; }
  // Appends a number where reserve made room.
  void append(double value) { data_[size_++] = value; }
  double& operator[](size_t i) { return data_[i]; }
  const double* data() const { return data_; }
  size_t size() const { return size_; }
  // The record as a Float64Array over all of its room, made once per
  // buffer.
  napi_value view(napi_env env);

  // Empties the record for its next chunk, keeping all its room.
  void reset() { size_ = 0; }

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
  void grow(napi_env env);

  // A chunk's room: the JavaScript builder takes the record in chunks, so
  // only the Node-API builder's whole records (small results, or a result
  // built again after a refused call) need more, which is given back.
  static constexpr size_t kKeptCapacity = kChunkNumbers;

  Napi::Reference<Napi::ArrayBuffer> buffer_;
  Napi::Reference<Napi::TypedArray> view_;
  double* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The working memory of a conversion, kept between the conversions of an
// environment so that converting a large table again allocates little.
// A conversion runs no page code, so none is known to start during another;
// should one ever, BuffersLoan (walk.cpp) lends it buffers of its own.
// (Per environment rather than a thread_local: a thread_local with a
// destructor in a MinGW-built DLL can keep the process from exiting.)
struct ConversionBuffers {
  // The room for the frames of the tables being walked (the walk counts
  // those in use), grown as walks go deeper.
  std::vector<Frame> frames;
  Record record;
  // The names that the record refers to, from the first one not yet handed
  // to the builder (every one when the Node-API builder builds).
  std::vector<napi_value> names;
  // The string values that the record refers to.
  std::vector<napi_value> values;
  // The arguments of the builder's calls.
  std::vector<napi_value> arguments;
  // The number of each table met, by the table's address.
  IdentityMap tables;
  // The number of the name of each string key, by the key's bytes.
  IdentityMap nameNumbers;
  // What the walk knows of each table, by its number (TableFlag).
  std::vector<uint8_t> tableFlags;
  bool inUse = false;

  // Empties the buffers after a conversion, by any path; room that has
  // grown large is given back.
  void clear() {
    record.clear();
    names.clear();
    values.clear();
    arguments.clear();
    tableFlags.clear();
    if (arguments.capacity() > 2 * kChunkValues + 8) std::vector<napi_value>().swap(arguments);
    if (names.capacity() > kKeptValues) std::vector<napi_value>().swap(names);
    if (values.capacity() > kKeptValues) std::vector<napi_value>().swap(values);
    if (frames.size() > kKeptEntries) std::vector<Frame>().swap(frames);
    // A byte a table: kept up to 2^17 tables, as the map of tables is.
    if (tableFlags.capacity() > kKeptFlags) std::vector<uint8_t>().swap(tableFlags);
    tables.clear();
    nameNumbers.clear();
  }

  static constexpr size_t kKeptEntries = 1 << 14;
  static constexpr size_t kKeptFlags = size_t{1} << 17;
  static constexpr size_t kKeptValues = 1 << 14;
};

// Builds the objects through Node-API: napi_define_properties with
// writable, enumerable and configurable takes V8's CreateDataProperty path,
// which never consults the prototype chain; one call per table. Returns the
// root of the `tables` tables. Throws a Napi::Error when a Node-API call
// fails.
// Numbers are made as the record holds them: truncated by the walk, or
// exact (`exactNumbers`).
napi_value buildThroughNodeApi(napi_env env, const ConversionBuffers& buffers, size_t tables,
                               bool exactNumbers = false);

// Hands the builder of the environment (builder.js) the record's chunk:
// its numbers, the names made since the last chunk and its values; the
// first chunk of a conversion starts the builder afresh, the last one ends
// it. Returns the root object (as built so far), or null, with no exception
// left pending, when the call was refused (near the JavaScript stack limit,
// or while the environment goes away); the conversion is then built again
// through Node-API. Throws a Napi::Error when a Node-API call that makes an
// argument fails. `indicesFree` says that neither Object.prototype nor
// Array.prototype has an array-index property (see prototypesIndicesFree).
napi_value buildChunkInJavaScript(napi_env env, const Conversions& conversions, ConversionBuffers& buffers,
                                  bool indicesFree, bool first, bool last);

// Whether Object.prototype and Array.prototype have no array-index
// property of their own, and Array.prototype inherits from Object.prototype
// alone: then no array-index lookup on an ordinary object or an Array can
// reach page code (no conversion runs any), so the builder may skip
// checking number keys that are array indices and keep its objects in an
// Array. Runs no page code.
bool prototypesIndicesFree(napi_env env);

// The property name of a number key: String(n), made without page code.
// Throws a Napi::Error when a Node-API call fails.
napi_value numberKeyName(napi_env env, double key);
