// The conversion's entry (see convert.h) and its policy: which builder
// makes the objects from the walk's record (walk.h), the record's chunks,
// what happens when the JavaScript builder refuses a call, the working
// memory a conversion borrows and the handle scopes of its chunks.
//
// The JavaScript builder takes the record in chunks during the walk (each
// call runs only the builder's own code); small results, and a conversion
// whose call of the JavaScript builder was refused (which is then walked
// again), are built through Node-API from the whole record.
#include <cassert>
#include <cstdint>

#include "convert/convert.h"
#include "convert/record.h"
#include "convert/walk.h"
#include "errors/raise.h"

namespace {

// Results with fewer pairs than this are built through Node-API: below it
// the call into JavaScript costs more than it saves.
constexpr size_t kBuilderThreshold = 8;
// From how many number keys, or how many tables, on it is cheaper to ask
// whether the prototypes have array-index properties than to check each
// key, or to keep the tables' objects in a prototype-less object.
constexpr size_t kAskIndicesFree = 256;
constexpr size_t kAskIndicesFreeTables = 64;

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

// One conversion of a table: walks it, hands the record to a builder, and
// walks it again for the Node-API builder when the JavaScript builder
// refused a call.
class TableConversion final : public ChunkTaker {
 public:
  TableConversion(Napi::Env env, const EngineApi& api, const EngineExtras& extras, lua_State* L,
                  Conversions& conversions, const ConversionOptions& options)
      : loan_(conversions),
        conversions_(conversions),
        env_(env),
        api_(api),
        extras_(extras),
        L_(L),
        buffers_(loan_.get()),
        options_(options) {}

  // Converts the table at `index`. Needs two free Lua stack slots above the
  // top.
  napi_value convert(int index) {
    const int position = api_.lua_gettop(L_) + index + 1;
    bool inChunks = !conversions_.build.IsEmpty();
    for (;;) {
      ChunkScope scope(env_);
      scope_ = &scope;
      TableWalk walk(env_, api_, extras_, L_, buffers_, options_, inChunks ? this : nullptr);
      walk_ = &walk;
      // A chunk that replaced the walk in the registry (the debug library
      // can), or gave the registry a metatable, gets nothing.
      if (!walk.run(position)) return scope.escape(env_.Undefined());
      if (!builder_.refused && (!inChunks || (!builder_.handedChunk && walk.pairs() < kBuilderThreshold))) {
        return scope.escape(buildThroughNodeApi(env_, buffers_, walk.tables(), options_.exactNumbers));
      }
      if (!builder_.refused && handChunk(true)) return scope.escape(builder_.root);
      // A call of the JavaScript builder was refused: the table (as it was:
      // no code ran) is walked again and built through Node-API. What the
      // builder holds of this conversion goes at its next first chunk.
      buffers_.clear();
      builder_ = BuilderState{};
      inChunks = false;
    }
  }

 private:
  // A full chunk, in the middle of the walk.
  bool takeChunk() override { return handChunk(false); }

  // Hands the JavaScript builder the record's chunk. Returns false, with
  // builder_.refused set, when the call was refused.
  bool handChunk(bool last) {
    if (builder_.indicesFree < 0 &&
        (walk_->numberKeys() >= kAskIndicesFree || walk_->tables() >= kAskIndicesFreeTables))
      builder_.indicesFree = prototypesIndicesFree(env_) ? 1 : 0;
    builder_.root = buildChunkInJavaScript(env_, conversions_, buffers_, builder_.indicesFree == 1,
                                           !builder_.handedChunk, last);
    builder_.handedChunk = true;
    if (builder_.root == nullptr) {
      builder_.refused = true;
      return false;
    }
    if (!last) scope_->renew();
    return true;
  }

  // What the JavaScript builder has had of this conversion.
  struct BuilderState {
    // Whether a chunk went to it; whether a call was refused; whether
    // the prototypes have no array-index property (-1: not asked yet); the
    // root object it gave.
    bool handedChunk = false;
    bool refused = false;
    int indicesFree = -1;
    napi_value root = nullptr;
  };

  BuffersLoan loan_;
  const Conversions& conversions_;
  Napi::Env env_;
  const EngineApi& api_;
  const EngineExtras& extras_;
  lua_State* L_;
  ConversionBuffers& buffers_;
  const ConversionOptions options_;
  BuilderState builder_;
  // The walk and the chunk's scope of the current attempt.
  TableWalk* walk_ = nullptr;
  ChunkScope* scope_ = nullptr;
};

}  // namespace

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
    case lua::TBOOLEAN: return Napi::Boolean::New(env, api.lua_toboolean(L, index) != 0);
    case lua::TSTRING: {
      size_t length = 0;
      const char* bytes = api.lua_tolstring(L, index, &length);
      return Napi::Value(env, stringValue(env, bytes, length, stringsAsBuffers));
    }
    case lua::TTABLE: {
      [[maybe_unused]] const int top = api.lua_gettop(L);
      napi_value result = TableConversion(env, api, extras, L, conversions, options).convert(index);
      // The walk, and every walk made again, leaves the stack as it found it.
      assert(api.lua_gettop(L) == top && "the walk left the Lua stack unbalanced");
      return Napi::Value(env, result);
    }
    default: return env.Undefined();
  }
}
