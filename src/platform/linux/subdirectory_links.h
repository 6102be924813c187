#pragma once
// Whether a file system keeps a directory's link count at 2 plus one per subdirectory (ext4 falls
// back to 1 past its limit, which says nothing, as everywhere else).
#include <sys/vfs.h>

namespace tessaro_lib::platform {

inline bool links_count_subdirectories(const struct statfs& fs) {
  constexpr long kExt = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
  const long type = static_cast<long>(fs.f_type);
  return type == kExt || type == kXfs || type == kTmpfs;
}

// The subdirectories a directory's link count says it holds, or -1 where it says nothing.
inline long subdirectories_by_links(bool counts, unsigned long links) {
  return counts && links >= 2 ? static_cast<long>(links - 2) : -1;
}

}  // namespace tessaro_lib::platform
