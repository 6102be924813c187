// Per-field values worked out once and never changed, read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "lumbra/src/schema/schema.h"

namespace lumbra::query {

// Every search reads them in every segment, so they are published once each (a field past the
// slots is worked out every time).
template <class V>
struct PerField {
  static constexpr size_t kSlots = 8;
  std::array<std::pair<Field, V>, kSlots> slots{};
  std::atomic<size_t> count{0};
  const V* find(Field f) const {
    const size_t n = count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
      if (slots[i].first == f) return &slots[i].second;
    return nullptr;
  }
  // Under the writers' lock.
  void publish(Field f, const V& v) {
    const size_t n = count.load(std::memory_order_relaxed);
    if (n == kSlots || find(f)) return;
    slots[n] = {f, v};
    count.store(n + 1, std::memory_order_release);
  }
};

}  // namespace lumbra::query
