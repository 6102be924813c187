/*
 * Reports how many CPUs this process may use and how much CPU time the calling thread has
 * consumed.
 */
#include "platform/process_cpus.h"

#include <sched.h>
#include <time.h>

#include <thread>

namespace tessaro_lib::platform {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask respects pinning: confined to 2 of 16 CPUs, the result is 2. The hardware
  // count only serves when the mask cannot be read.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

std::chrono::microseconds thread_cpu_time_us() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(ts.tv_sec) +
                                                               std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace tessaro_lib::platform
