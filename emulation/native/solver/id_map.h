// Lookups of node and element ids while reading: a hash table over flat
// storage, so a model of many records costs no allocation per record.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nvx {

// Maps ids (any int) to non-negative values, such as indices or line
// numbers; an id, once in, keeps its first value.
class IdMap {
 public:
  // Adds `id` -> `value` unless `id` is there already; false then.
  bool insert(int id, int value) {
    assert(value >= 0);
    if (2 * (size_ + 1) > slots_.size()) grow();
    Slot &slot = slots_[position(id)];
    if (slot.value >= 0) return false;
    slot = {id, value};
    ++size_;
    return true;
  }

  // The value of `id`, or -1 when it is absent.
  int find(int id) const {
    return slots_.empty() ? -1 : slots_[position(id)].value;
  }

  bool contains(int id) const { return find(id) >= 0; }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    int id;
    int value;  // -1: empty
  };

  // The slot holding `id`, or the empty one where it would go (linear
  // probing from a Fibonacci hash: consecutive ids land far apart).
  std::size_t position(int id) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t i =
        (static_cast<std::uint32_t>(id) * 0x9E3779B9u) >> shift_;
    while (slots_[i].value >= 0 && slots_[i].id != id) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size(),
                          Slot{0, -1});
    old.swap(slots_);
    shift_ = 32;
    for (std::size_t n = slots_.size(); n > 1; n /= 2) --shift_;
    for (const Slot &slot : old)
      if (slot.value >= 0) slots_[position(slot.id)] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 32;
};

}  // namespace nvx
