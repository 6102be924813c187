// How many processors the own threads may run on, and how much processor time a thread used.
#pragma once

#include <chrono>
#include <cstddef>

namespace tessaro_lib::platform {

// The processors the calling thread may be scheduled on now (its affinity, which can change
// while the process runs); at least 1.
std::size_t usable_cpus();

// Processor time the calling thread has used so far (0 when the system cannot say).
std::chrono::microseconds thread_cpu_time_us();
inline std::chrono::milliseconds thread_cpu_time() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(thread_cpu_time_us());
}

}  // namespace tessaro_lib::platform
