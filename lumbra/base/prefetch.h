// A cache hint that the compiler keeps. GCC 12 drops a __builtin_prefetch that sits under a
// branch (its dead-code pass finds nothing that needs it), and the hints of the indexing loop and
// of the write-out all do: behind a bounds check or an empty-slot test. An asm statement stays
// where it is written.
#pragma once

namespace lumbra {

// A hint to have p's cache line soon; p need not be valid memory (a prefetch never faults).
inline void prefetch(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace lumbra
