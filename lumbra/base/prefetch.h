// A cache hint that the compiler keeps. GCC 12 deletes a __builtin_prefetch whose address comes
// from loads nothing else uses (as in the indexing loop's and the write-out's hints: lumbra-tool
// kept one prefetch instruction of them). An asm statement stays where it is written.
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
