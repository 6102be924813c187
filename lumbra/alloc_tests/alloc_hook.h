// The global allocation hook of the allocation tests: failures on demand and the heap's live and
// peak bytes. Its own binary: the hook must not stand in for the allocator (or the sanitizer's)
// in the other engine tests.
#pragma once

#include <cstddef>

namespace lumbra::alloc_hook {

// The next allocation of this thread after so many more fails, once; -1: none fails.
extern thread_local long allocations_before_failure;

// Bytes allocated through operator new and not yet freed, by every thread.
size_t live_bytes();
// The most live bytes since the last reset_peak().
size_t peak_bytes();
void reset_peak();

}  // namespace lumbra::alloc_hook
