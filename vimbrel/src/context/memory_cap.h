// The memory cap of one run: for its lifetime, the state's allocator is
// the cap's, which hands every call on to the allocator it found and
// refuses (as the allocator of a full memory would, with NULL) a block that
// would make the state hold more than `limit` bytes beyond what it held
// when the cap began. Blocks that shrink or are freed are never refused.
// Needs the engine's lua_getallocf and lua_setallocf.
#pragma once

#include <cstddef>

#include "engine/engine_api.h"

class MemoryCap {
 public:
  MemoryCap(const EngineExtras& extras, lua_State* L, size_t limit);
  ~MemoryCap();
  MemoryCap(const MemoryCap&) = delete;
  MemoryCap& operator=(const MemoryCap&) = delete;

  // Whether an allocation was refused.
  bool refused() const { return refused_; }

 private:
  // The allocator the state runs with: plain C, called by the engine.
  static void* allocate(void* ud, void* block, size_t oldSize, size_t newSize);

  const EngineExtras& extras_;
  lua_State* L_;
  lua_Alloc outer_ = nullptr;
  void* outerData_ = nullptr;
  size_t limit_;
  // What the state holds beyond what it held when the cap began (less
  // when it freed more than it took).
  long long grown_ = 0;
  bool refused_ = false;
};
