// A file's times as stat reads them, in the forms the rows and the change checks keep.
#pragma once

#include <cstdint>

namespace tessaro_lib::support {

// One count of nanoseconds, to tell two readings of a file apart. A time past 2262 overflows the
// count: unsigned arithmetic makes it wrap the same way on every build, and the count is only
// compared, never read back as a date (a date comes from the seconds).
constexpr std::int64_t file_time_ns(std::int64_t sec, std::int64_t nsec) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sec) * 1'000'000'000u + static_cast<std::uint64_t>(nsec));
}

// The modification time as a file's row stores it: a time before 1970 reads as 0.
constexpr std::uint64_t stored_modified_secs(std::int64_t sec) { return sec < 0 ? 0 : static_cast<std::uint64_t>(sec); }

}  // namespace tessaro_lib::support
