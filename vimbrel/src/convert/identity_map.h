// A map from addresses to numbers, for the walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

  // The number kept for `key`; when there is none, keeps `value` for it
  // and returns kNone. One probe where find and insert would take two.
  size_t findOrInsert(const void* key, size_t value) {
    if (!hasRoom()) grow();
    return findOrInsertWithRoom(key, value);
  }

  // Whether one more key fits without growing.
  bool hasRoom() const { return (count_ + 1) * 2 <= slots_.size(); }
  // findOrInsert where hasRoom() holds: it cannot throw.
  size_t findOrInsertWithRoom(const void* key, size_t value) noexcept {
    for (size_t i = hash(key) & mask();; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) {
        slot = Slot{key, static_cast<uint32_t>(value), generation_};
        ++count_;
        return kNone;
      }
      if (slot.key == key) return slot.value;
    }
  }

  // Numbers are below 2^32: a conversion makes fewer tables and names than
  // that (each costs far more than 4 bytes).
  void insert(const void* key, size_t value) {
    if (!hasRoom()) grow();
    place(key, static_cast<uint32_t>(value));
    ++count_;
  }

  size_t size() const { return count_; }

  // Doubles the room (16 slots at first). May throw std::bad_alloc.
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.generation == generation_) place(slot.key, slot.value);
    }
  }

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

  // Addresses near one another (tables and strings that Lua allocated one
  // after another, as a walk meets them) land in nearby slots in their
  // order, so that a walk reads the map in order, from the cache, where a
  // scattering hash would miss it at every table. The bits above the
  // address's megabyte are scattered and added, so that addresses far apart
  // whose low bits agree land apart.
  static size_t hash(const void* key) {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    return static_cast<size_t>((bits >> 4) + (bits >> 20) * 0x9E3779B97F4A7C15ull);
  }
  size_t mask() const { return slots_.size() - 1; }

  void place(const void* key, uint32_t value) {
    size_t i = hash(key) & mask();
    while (slots_[i].generation == generation_) i = (i + 1) & mask();
    slots_[i] = Slot{key, value, generation_};
  }

  // 2^17 slots (2 MiB): the tables or names of a result of 65,536, kept
  // so that repeated results of that size grow no map.
  static constexpr size_t kKeptSlots = size_t{1} << 17;

  std::vector<Slot> slots_;
  size_t count_ = 0;
  uint32_t generation_ = 1;

  // The unit tests' add-on sets the generation, to reach its wrap-around.
  friend struct IdentityMapTest;
};
