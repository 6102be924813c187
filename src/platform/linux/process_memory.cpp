/*
 * Reads from procfs how much of this process's resident memory is shared or file-backed, giving no
 * value when any step fails.
 */
#include "platform/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tessaro_lib::platform {

std::optional<std::uint64_t> resident_shared_bytes() {
  // statm: size resident shared ..., in pages; "shared" counts resident file and shared pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  // One byte is held back for the terminator that sscanf needs.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(buf, "%llu %llu %llu", &size, &resident, &shared) != 3) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  // The kernel counts pages: 2500 pages of 4096 bytes give 10240000.
  return static_cast<std::uint64_t>(shared) * static_cast<std::uint64_t>(page);
}

}  // namespace tessaro_lib::platform
