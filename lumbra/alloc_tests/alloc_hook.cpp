/*
 * Replaces the global operators so that tests can make an allocation fail and measure the heap.
 * The new operators go through allocate(), which may throw on demand, then counted(), which raises
 * the live total and the peak; the delete operators go through uncounted(), which lowers the live
 * total. Threads share the totals, but each has its own failure countdown.
 */
#include "lumbra/alloc_tests/alloc_hook.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace lumbra::alloc_hook {

thread_local long allocations_before_failure = -1;

namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  // Counts the usable size, not the requested one, because delete can get it back from the pointer
  // alone. fetch_add returns the old total, hence the second addition.
  const size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored one at least
  // as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* allocate(std::size_t n, std::size_t align) {
  // With 2, two allocations pass and the third throws, leaving -1, which disarms the countdown.
  if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) throw std::bad_alloc();
  // malloc(0) may return null, which counted() would take for a failure.
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return counted(std::malloc(n));
  // Rounds the size up to a multiple of the alignment: 100 bytes at 64 become 128.
  return counted(std::aligned_alloc(align, (n + align - 1) / align * align));
}
}  // namespace

size_t live_bytes() { return g_live.load(std::memory_order_relaxed); }
size_t peak_bytes() { return g_peak.load(std::memory_order_relaxed); }
void reset_peak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace lumbra::alloc_hook

using lumbra::alloc_hook::allocate;
using lumbra::alloc_hook::uncounted;

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
