#include "context/memory_cap.h"

MemoryCap::MemoryCap(const EngineExtras& extras, lua_State* L, size_t limit)
    : extras_(extras), L_(L), limit_(limit) {
  outer_ = extras_.lua_getallocf(L_, &outerData_);
  extras_.lua_setallocf(L_, allocate, this);
}

MemoryCap::~MemoryCap() { extras_.lua_setallocf(L_, outer_, outerData_); }

void* MemoryCap::allocate(void* ud, void* block, size_t oldSize, size_t newSize) {
  auto* cap = static_cast<MemoryCap*>(ud);
  // Both engines pass 0 as the old size of a new block.
  if (block == nullptr) oldSize = 0;
  const long long change = static_cast<long long>(newSize) - static_cast<long long>(oldSize);
  if (newSize > 0 && change > 0 && cap->grown_ + change > static_cast<long long>(cap->limit_)) {
    cap->refused_ = true;
    return nullptr;
  }
  void* result = cap->outer_(cap->outerData_, block, oldSize, newSize);
  if (result != nullptr || newSize == 0) cap->grown_ += change;
  return result;
}
