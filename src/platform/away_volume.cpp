#include <cerrno>
#include <string>
#include <variant>

#include "platform/directory_enum.h"

namespace tessaro_lib::platform {

bool on_away_volume(FileSystem& fs, const std::string& path, const std::string& root, uint64_t device) {
  if (device == 0 || path.size() <= root.size()) return false;
  std::string dir = path;
  for (;;) {
    const auto cut = dir.find_last_of('/');
    // The root itself is not asked here: an empty root proves nothing whatever its device.
    if (cut == std::string::npos || cut <= root.size()) return false;
    dir.resize(cut);
    auto st = fs.stat_no_follow(dir);
    if (const auto* e = std::get_if<OsError>(&st)) {
      if (e->code == ENOENT || e->code == ENOTDIR) continue;
      return false;
    }
    const auto& s = std::get<EntryStat>(st);
    if (s.kind != EntryKind::Directory || s.device == device) return false;
    auto listing = fs.open_directory(dir);
    if (std::holds_alternative<OsError>(listing)) return false;
    return !std::get<std::unique_ptr<DirectoryListing>>(listing)->next().has_value();
  }
}

}  // namespace tessaro_lib::platform
