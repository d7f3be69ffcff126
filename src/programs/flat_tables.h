#pragma once
// Open-addressing tables for the parser's passes over a large program: each slot holds
// its key (or a part of its hash) and its value side by side in one array, so that a
// lookup touches a cache line or two rather than a node of its own, and growing moves
// no records. Kept at most half full.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvoh::programs {

inline uint64_t mixedBits(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// A value for each address met; the null address is a key like any other.
class addressTable {
 public:
  static constexpr uint32_t none = UINT32_MAX;

  // The value held for key, or none.
  uint32_t Find(const void* key) const {
    if (slots_.empty()) return none;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hashOf(key) & mask; slots_[i].value != none; i = (i + 1) & mask)
      if (slots_[i].key == key) return slots_[i].value;
    return none;
  }
  // The value held for key, else value (never none) stored for it; with whether it was stored.
  std::pair<uint32_t, bool> Emplace(const void* key, uint32_t value) {
    if (const uint32_t held = Find(key); held != none) return {held, false};
    if ((count_ + 1) * 2 > slots_.size()) {
      std::vector<slot> old = std::move(slots_);
      slots_.assign(std::max<size_t>(64, old.size() * 2), slot{});
      for (const slot& s : old)
        if (s.value != none) place(s);
    }
    place({key, value});
    count_++;
    return {value, true};
  }
  size_t size() const { return count_; }
  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  struct slot {
    const void* key = nullptr;
    uint32_t value = none;  // none: empty
  };
  static size_t hashOf(const void* p) {
    return static_cast<size_t>(mixedBits(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p))));
  }
  void place(slot s) {
    const size_t mask = slots_.size() - 1;
    size_t i = hashOf(s.key) & mask;
    while (slots_[i].value != none) i = (i + 1) & mask;
    slots_[i] = s;
  }

  std::vector<slot> slots_;  // a power of two long
  size_t count_ = 0;
};

// Dense numbers, from 1, for the distinct keys met. The keys stay in one array in the
// order they came and the table holds only a part of each hash and the number, so a
// large program's lookups touch little memory.
template <typename Key, typename Hash>
class denseIds {
 public:
  uint32_t Of(const Key& key) {
    const uint64_t h = Hash()(key);
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      cell& s = slots_[i];
      if (s.id == 0) {
        keys_.push_back(key);
        s = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(keys_.size())};
        return s.id;
      }
      if (s.tag == static_cast<uint32_t>(h >> 32) && keys_[s.id - 1] == key) return s.id;
    }
  }
  // The number of key, or 0 when it was never met.
  uint32_t Find(const Key& key) const {
    if (slots_.empty()) return 0;
    const uint64_t h = Hash()(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask; slots_[i].id != 0; i = (i + 1) & mask)
      if (slots_[i].tag == static_cast<uint32_t>(h >> 32) && keys_[slots_[i].id - 1] == key) return slots_[i].id;
    return 0;
  }
  void reserve(size_t keys) {
    keys_.reserve(keys);
    size_t size = 64;
    while (size < keys * 2 + 2) size *= 2;
    if (size > slots_.size()) {
      slots_.resize(size);  // grown before its first key, or again below
      rehash();
    }
  }

 private:
  struct cell {
    uint32_t tag = 0;
    uint32_t id = 0;  // 0: empty
  };
  void grow() {
    slots_.resize(std::max<size_t>(64, slots_.size() * 2));
    rehash();
  }
  void rehash() {
    std::fill(slots_.begin(), slots_.end(), cell{});
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < keys_.size(); k++) {
      const uint64_t h = Hash()(keys_[k]);
      size_t i = h & mask;
      while (slots_[i].id != 0) i = (i + 1) & mask;
      slots_[i] = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(k + 1)};
    }
  }
  std::vector<Key> keys_;
  std::vector<cell> slots_;  // a power of two long, at most half full
};

struct textHash {
  uint64_t operator()(std::string_view text) const { return mixedBits(std::hash<std::string_view>()(text)); }
};
// Dense numbers for the distinct texts of a key, from 1.
using textIds = denseIds<std::string_view, textHash>;

}  // namespace zelvoh::programs
