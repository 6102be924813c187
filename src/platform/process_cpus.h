// How many processors the own threads may run on.
#pragma once

#include <cstddef>

namespace tessaro_lib::platform {

// The processors the calling thread may be scheduled on now (its affinity, which can change
// while the process runs); at least 1.
std::size_t usable_cpus();

}  // namespace tessaro_lib::platform
