// Windows shortcut files ([MS-SHLLINK]) written as pure bytes: a header with the target's
// attributes, times and size, a LinkInfo with the local base path (ANSI and Unicode), and the
// relative path and working directory as Unicode strings. On Linux the program also leaves a
// symbolic link beside it; the .lnk is what the shortcut counts by.
#pragma once

#include <cstdint>
#include <string>

namespace tessaro_lib::platform {

struct ShellLinkTarget {
  std::string path;  // the target's full path, as the program stores it
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t created = 0;   // seconds since the Unix epoch; 0 writes a zero FILETIME
  std::int64_t accessed = 0;
  std::int64_t modified = 0;
};

inline constexpr std::uint32_t kLinkHasLinkInfo = 0x2;
inline constexpr std::uint32_t kLinkHasRelativePath = 0x8;
inline constexpr std::uint32_t kLinkHasWorkingDir = 0x10;
inline constexpr std::uint32_t kLinkIsUnicode = 0x80;

// The bytes of a link placed at `link_path` that points at the target.
std::string shell_link_bytes(const ShellLinkTarget& target, const std::string& link_path);

}  // namespace tessaro_lib::platform
