#include "platform/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaro_lib::platform {

std::optional<std::uint64_t> resident_shared_bytes() {
  // statm: size resident shared ..., in pages; "shared" counts resident file and shared pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(buf, "%llu %llu %llu", &size, &resident, &shared) != 3) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(shared) * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> resident_mapped_bytes(const std::function<bool(std::string_view path)>& of) {
  // The maps name the ranges and pagemap says which pages are present: smaps would walk every
  // mapping's pages, the database's too.
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return std::nullopt;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const long page = ::sysconf(_SC_PAGESIZE);
  char* line = nullptr;
  std::size_t cap = 0;
  bool failed = pagemap < 0 || page <= 0;
  std::uint64_t pages = 0;
  while (!failed && ::getline(&line, &cap, maps) > 0) {
    line[std::strcspn(line, "\n")] = '\0';
    unsigned long long start = 0, end = 0;
    // range perms offset dev inode, then its path (which may hold spaces). Read by hand: a scanf
    // of every line was most of the walk's own time, with hundreds of mappings.
    const char* const stop = line + std::strlen(line);
    auto [after_start, bad_start] = std::from_chars(line, stop, start, 16);
    if (bad_start != std::errc() || after_start == stop || *after_start != '-') continue;
    auto [at, bad_end] = std::from_chars(after_start + 1, stop, end, 16);
    if (bad_end != std::errc()) continue;
    for (int field = 0; field < 4; ++field) {
      while (at < stop && *at == ' ') ++at;
      while (at < stop && *at != ' ') ++at;
    }
    while (at < stop && *at == ' ') ++at;
    if (at == stop || *at != '/' || !of(std::string_view(at, static_cast<std::size_t>(stop - at)))) continue;
    std::uint64_t entries[512];
    for (unsigned long long addr = start; addr < end && !failed;) {
      const std::size_t n = std::min<std::size_t>(512, (end - addr) / static_cast<unsigned long long>(page));
      const ssize_t got = ::pread(pagemap, entries, n * sizeof entries[0],
                                  static_cast<off_t>(addr / static_cast<unsigned long long>(page) * sizeof entries[0]));
      if (got <= 0) {
        failed = true;
        break;
      }
      const std::size_t read = static_cast<std::size_t>(got) / sizeof entries[0];
      for (std::size_t k = 0; k < read; ++k) pages += entries[k] >> 63;
      addr += read * static_cast<unsigned long long>(page);
    }
  }
  std::free(line);
  std::fclose(maps);
  if (pagemap >= 0) ::close(pagemap);
  if (failed) return std::nullopt;
  return pages * static_cast<std::uint64_t>(page);
}

}  // namespace tessaro_lib::platform
