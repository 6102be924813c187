// An atomic that only rises: floors and high-water marks shared by threads.
#pragma once

#include <atomic>

namespace tessaro_lib::support {

// Raises `a` to `v` unless it already holds as much; what it held before.
template <class T>
T raise_to(std::atomic<T>& a, T v) {
  T seen = a.load(std::memory_order_relaxed);
  while (v > seen && !a.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
  return seen;
}

}  // namespace tessaro_lib::support
