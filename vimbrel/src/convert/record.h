// The walk record: the interface between the walk over Lua tables
// (walk.cpp) and the two builders of JavaScript objects (build_napi.cpp,
// build_js.cpp with builder.js).
//
// The walk records what to build: the tables numbered in the order it meets
// them, and their pairs in lua_next's order, as numbers in one array, with
// the property names and string values it makes kept beside them. A table's
// pairs come in blocks headed by the table's number and the block's length,
// four numbers a pair (key kind, key, value kind, value); a table whose walk
// is interrupted by a nested table goes on in a new block after it.
#pragma once

#include <napi.h>

#include <cstddef>
#include <vector>

#include "convert/convert.h"
#include "convert/identity_map.h"

// What the record says of a key and of a value.
enum KeyKind { kNamedKey = 0, kNumberKey = 1 };
enum ValueKind { kNumber = 0, kFalse = 1, kTrue = 2, kUndefined = 3, kTable = 4, kStored = 5 };

// How many values one call of the JavaScript builder's put takes
// (builder.js relies on it).
constexpr size_t kPutBatch = 1024;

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
  napi_value view(napi_env env);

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

// The working memory of a conversion, kept between the conversions of an
// environment so that converting a large table again allocates little.
// Conversions never nest (nothing that could start one runs during one).
// (Per environment rather than a thread_local: a thread_local with a
// destructor in a MinGW-built DLL can keep the process from exiting.)
// Its record holds blocks of a table's number, a pair count and the pairs.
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

// What one walk recorded, for a builder.
struct Walked {
  ConversionBuffers& buffers;
  size_t tables;
  size_t pairs;
  size_t numberKeys;
};

// Builds the objects through Node-API: napi_define_properties with
// writable, enumerable and configurable takes V8's CreateDataProperty path,
// which never consults the prototype chain; one call per table. Returns the
// root. Throws a Napi::Error when a Node-API call fails.
napi_value buildThroughNodeApi(napi_env env, const Walked& walked);

// Builds the objects through the environment's JavaScript builder
// (builder.js), whose plain assignments to fresh objects V8 runs several
// times faster. Returns null, with no exception left pending, when that
// cannot be done: no builder, a name that Object.prototype has, or a call
// refused (near the JavaScript stack limit, or while the environment goes
// away); the caller then builds through Node-API. Throws a Napi::Error when
// a Node-API call that makes a value fails.
napi_value buildInJavaScript(napi_env env, const Conversions& conversions, Walked& walked);
