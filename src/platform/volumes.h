// Volume kinds of paths: which volume a path lives on and whether it is removable or remote.
// Linux reads the mount table; tests hand a fake to the probes that ask.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::platform {

enum class VolumeKind { Fixed, Removable, Network };

class Volumes {
 public:
  virtual ~Volumes() = default;
  // Kind of the volume that holds an absolute path; none when it cannot be told.
  virtual std::optional<VolumeKind> kind_of(std::string_view absolute_path) = 0;
};

// The process's Linux instance (shared, never null), so its cached mount table serves every probe.
Volumes& system_volumes();

std::shared_ptr<Volumes> make_linux_volumes();

struct MountEntry {
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;
  unsigned major = 0;
  unsigned minor = 0;
};
// Parses /proc/self/mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The entry with the longest mount point that contains the path (the last one on a tie, as a
// later mount hides an earlier one); none when nothing matches.
const MountEntry* mount_for_path(const std::vector<MountEntry>& mounts, std::string_view path);
bool is_network_fs_type(std::string_view fs_type, std::string_view source);

}  // namespace tessaro_lib::platform
