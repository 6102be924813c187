#include <fstream>
#include <mutex>
#include <sstream>

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "platform/volumes.h"

namespace tessaro_lib::platform {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool sys_removable(unsigned major, unsigned minor) {
  std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // A partition has no "removable" file of its own; its disk (the parent directory) has.
  for (const char* rel : {"/removable", "/../removable"}) {
    std::string v = read_small_file(base + rel);
    if (!v.empty()) return v[0] == '1';
  }
  return false;
}

class LinuxVolumes : public Volumes {
 public:
  std::optional<VolumeKind> kind_of(std::string_view path) override {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::lock_guard lk(mu_);
    // The mount table changes rarely; re-read it at most once a second, because this probe
    // runs for every scanned path while its switch is on.
    auto now = std::chrono::steady_clock::now();
    if (!loaded_ || now - loaded_at_ > std::chrono::seconds(1)) {
      mounts_ = parse_mountinfo(read_small_file("/proc/self/mountinfo"));
      removable_.clear();
      loaded_ = true;
      loaded_at_ = now;
    }
    const MountEntry* m = mount_for_path(mounts_, path);
    if (!m) return std::nullopt;
    if (is_network_fs_type(m->fs_type, m->source)) return VolumeKind::Network;
    if (m->major != 0 && removable(m->major, m->minor)) return VolumeKind::Removable;
    return VolumeKind::Fixed;
  }

 private:
  // The sysfs flag of a device, read once per reload of the mount table.
  bool removable(unsigned major, unsigned minor) {
    const uint64_t key = (uint64_t{major} << 32) | minor;
    auto it = removable_.find(key);
    if (it == removable_.end()) it = removable_.emplace(key, sys_removable(major, minor)).first;
    return it->second;
  }

  std::mutex mu_;
  std::unordered_map<uint64_t, bool> removable_;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point loaded_at_;
  std::vector<MountEntry> mounts_;
};

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    size_t dash = 0;
    for (size_t k = 6; k < f.size(); ++k)
      if (f[k] == "-") {
        dash = k;
        break;
      }
    if (f.size() < 7 || dash == 0 || dash + 1 >= f.size()) continue;
    MountEntry e;
    std::string_view mm = f[2];
    size_t colon = mm.find(':');
    if (colon == std::string_view::npos) continue;
    try {
      e.major = static_cast<unsigned>(std::stoul(std::string(mm.substr(0, colon))));
      e.minor = static_cast<unsigned>(std::stoul(std::string(mm.substr(colon + 1))));
    } catch (...) {
      continue;
    }
    e.mount_point = unescape(f[4]);
    e.fs_type = std::string(f[dash + 1]);
    if (dash + 2 < f.size()) e.source = unescape(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

const MountEntry* mount_for_path(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    const std::string& mp = m.mount_point;
    bool inside = mp == "/" ? (!path.empty() && path[0] == '/')
                            : (path == mp || (path.size() > mp.size() && path.substr(0, mp.size()) == mp &&
                                              path[mp.size()] == '/'));
    if (inside && (!best || mp.size() >= best->mount_point.size())) best = &m;
  }
  return best;
}

bool is_network_fs_type(std::string_view t, std::string_view source) {
  static const char* kTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph",
                                 "glusterfs", "9p", "davfs", "fuse.sshfs", "fuse.davfs2",
                                 "fuse.glusterfs", "fuse.rclone", "lustre", "gpfs", "coda"};
  for (const char* k : kTypes)
    if (t == k) return true;
  // "server:/export" or "//server/share" sources of fuse mounts.
  return t.substr(0, 5) == "fuse." && (source.substr(0, 2) == "//" || source.find(":/") != std::string_view::npos);
}

std::shared_ptr<Volumes> make_linux_volumes() { return std::make_shared<LinuxVolumes>(); }

Volumes& system_volumes() {
  static const std::shared_ptr<Volumes> v = make_linux_volumes();
  return *v;
}

}  // namespace tessaro_lib::platform
