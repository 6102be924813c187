// The freedesktop.org Trash: an info file claimed with O_EXCL for a unique name, then a rename
// of the item into files/. Nothing is ever copied or unlinked: a move that cannot be a rename fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/trash.h"
#include "platform/volumes.h"

namespace tessaro_lib::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

fs::path home_trash_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local" / "share" / "Trash";
}

// The device of a path, or of its nearest existing ancestor.
bool device_of(fs::path p, dev_t& dev) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      dev = st.st_dev;
      return true;
    }
    if (!p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
}

// A directory of ours with mode 0700, made when missing; a link, a non-directory or a directory of
// another user is refused: on a drive others can write to, a trash folder made for us by someone
// else would hand them our deleted files and the names they had.
support::Status ensure_private_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return support::err(errno_text(("mkdir " + p.string()).c_str()));
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return support::err(errno_text(("lstat " + p.string()).c_str()));
  if (!S_ISDIR(st.st_mode)) return support::err("not a directory: " + p.string());
  if (st.st_uid != ::geteuid())
    return support::err("not our trash: " + p.string() + " belongs to uid " + std::to_string(st.st_uid));
  return {};
}

// The home trash and any missing folders above it.
support::Status ensure_private_dir_chain(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return support::err("mkdir " + p.parent_path().string() + ": " + ec.message());
  return ensure_private_dir(p);
}

std::string deletion_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Target {
  fs::path trash;        // holds files/ and info/
  std::string info_path; // the Path= value before escaping
};

// A path with its links resolved as far as it exists: a folder not made yet lies on the mount of
// the nearest one that is.
fs::path resolved_as_far_as_it_exists(const fs::path& p) {
  fs::path rest;
  for (fs::path at = p;; at = at.parent_path()) {
    std::error_code ec;
    const fs::path real = fs::canonical(at, ec);
    if (!ec) return rest.empty() ? real : real / rest;
    if (!at.has_parent_path() || at.parent_path() == at) return p;
    rest = rest.empty() ? at.filename() : at.filename() / rest;
  }
}

// The trash for an item: the home trash on its own device and mount, else the top directory of the
// item's mount, or of its btrfs subvolume, which a rename cannot leave either. A bind mount shares
// its device with the file system it shows, yet no rename crosses into or out of it.
support::Result<Target> trash_for(const fs::path& item, dev_t item_dev) {
  const fs::path home = home_trash_dir();
  const auto mounts = parse_mountinfo(read_mountinfo());
  const MountEntry* m = mount_for_path(mounts, item.string());
  dev_t home_dev{};
  if (device_of(home, home_dev) && home_dev == item_dev &&
      mount_for_path(mounts, resolved_as_far_as_it_exists(home).string()) == m) {
    VX_TRY(ensure_private_dir_chain(home));
    return Target{home, item.string()};
  }
  const fs::path top = trash_top_dir(item.string(), item_dev, m ? m->mount_point : "/", [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? std::optional<uint64_t>(st.st_dev) : std::nullopt;
  });
  const std::string uid = std::to_string(::getuid());
  std::string rel = item.lexically_relative(top).string();
  if (rel.empty() || rel.rfind("..", 0) == 0) rel = item.string();
  // $topdir/.Trash counts only as a real, sticky directory; a link there is never followed.
  struct stat st {};
  const fs::path shared = top / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const fs::path mine = shared / uid;
    if (ensure_private_dir(mine).ok()) return Target{mine, rel};
  }
  const fs::path own = top / (".Trash-" + uid);
  VX_TRY(ensure_private_dir(own));
  return Target{own, rel};
}

class LinuxTrash final : public Trash {
 public:
  support::Result<std::string> move_to_trash(const std::string& path) override {
    fs::path item = fs::path(path).lexically_normal();
    if (!item.is_absolute()) return support::err("not an absolute path: " + path);
    // The folder is resolved, the item itself is not: a link goes to the trash as a link.
    std::error_code ec;
    const fs::path parent = fs::canonical(item.parent_path(), ec);
    if (ec) return support::err("resolve " + item.parent_path().string() + ": " + ec.message());
    item = parent / item.filename();
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return support::err(errno_text(("lstat " + item.string()).c_str()));
    VX_TRY_ASSIGN(auto target, trash_for(item, st.st_dev));
    const fs::path files = target.trash / "files", info = target.trash / "info";
    VX_TRY(ensure_private_dir(files));
    VX_TRY(ensure_private_dir(info));
    const std::string body = "[Trash Info]\nPath=" + trash_info_path_escape(target.info_path) +
                             "\nDeletionDate=" + deletion_date() + "\n";
    const std::string name = item.filename().string();
    for (int n = 1; n < 10000; ++n) {
      const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
      const fs::path info_file = info / (candidate + ".trashinfo");
      const int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return support::err(errno_text(("create " + info_file.string()).c_str()));
      }
      const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
      const bool closed = ::close(fd) == 0;
      const fs::path dest = files / candidate;
      struct stat taken {};
      if (!written || !closed) {
        ::unlink(info_file.c_str());
        return support::err("write " + info_file.string() + " failed");
      }
      if (::lstat(dest.c_str(), &taken) == 0) {  // a stray item without its info file
        ::unlink(info_file.c_str());
        continue;
      }
      if (::rename(item.c_str(), dest.c_str()) != 0) {
        const std::string e = errno_text("rename");
        ::unlink(info_file.c_str());
        return support::err(e);
      }
      return dest.string();
    }
    return support::err("no free name in " + files.string());
  }
};

}  // namespace

std::string trash_info_path_escape(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string trash_top_dir(const std::string& item, uint64_t item_device, const std::string& mount_point,
                          const std::function<std::optional<uint64_t>(const std::string&)>& device_of) {
  const fs::path top(mount_point);
  fs::path dir = fs::path(item).parent_path();
  if (dir.lexically_relative(top).string().rfind("..", 0) == 0) return mount_point;
  while (dir != top && dir.has_parent_path() && dir.parent_path() != dir) {
    const auto above = device_of(dir.parent_path().string());
    if (!above) return mount_point;  // not known where the device ends: as without subvolumes
    if (*above != item_device) break;
    dir = dir.parent_path();
  }
  return dir == top ? mount_point : dir.string();
}

std::shared_ptr<Trash> make_linux_trash() { return std::make_shared<LinuxTrash>(); }

}  // namespace tessaro_lib::platform
