// A parallel map over an index range for work that is not worth a pool of its own: results
// keep their order; items are taken one at a time, so uneven items (files of very different
// sizes) balance across the threads. The calling thread works too, so a thread that cannot be
// started only means less help.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaro_lib::support {

// f(i) for i in 0..n-1 on up to `max_threads` threads; below `min_parallel` items, on the caller's
// thread only. f must not throw.
template <class T, class F>
std::vector<T> map_parallel(std::size_t n, F&& f, unsigned max_threads = 8, std::size_t min_parallel = 256) {
  std::vector<T> out(n);
  const unsigned threads = std::max(1u, std::min(max_threads, std::thread::hardware_concurrency()));
  if (n < min_parallel || threads == 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
    return out;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed))
      out[i] = f(i);
  };
  std::vector<std::future<void>> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.push_back(std::async(std::launch::async, work));
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& h : helpers) h.get();
  return out;
}

}  // namespace tessaro_lib::support
