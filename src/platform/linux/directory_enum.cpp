/*
 * Lists directories, stats entries and reads file identities through Linux calls that leave a
 * final symbolic link unfollowed. open_directory hands a path to open_listing_at, which queries
 * the opened descriptor and passes it to a LinuxListing. That listing yields entries through next,
 * and its stat_entry and open_subdirectory resolve names against the same open directory, so
 * renaming a parent does not divert them. read_identity goes further and walks from the root one
 * component at a time. System failures come back as OsError values holding errno and its text.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/directory_enum.h"
#include "platform/linux/subdirectory_links.h"
#include "platform/long_path.h"

namespace tessaro_lib::platform {

OsError os_error(int code) { return OsError{code, std::strerror(code)}; }

namespace {

EntryKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::Regular;
  if (S_ISDIR(m)) return EntryKind::Directory;
  if (S_ISLNK(m)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// counts_links says whether a directory's link count can stand for its number of subdirectories.
// Callers that have not examined the file system leave it false, as stat_no_follow does.
std::variant<EntryStat, OsError> statx_no_follow(int dirfd, const char* name, bool counts_links = false) {
  struct ::statx sx;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return os_error(errno);
  EntryStat s;
  s.kind = kind_of_mode(sx.stx_mode);
  s.device = static_cast<uint64_t>(::makedev(sx.stx_dev_major, sx.stx_dev_minor));
  s.inode = sx.stx_ino;
  s.size = sx.stx_size;
  s.modified_sec = sx.stx_mtime.tv_sec;
  s.modified_nsec = sx.stx_mtime.tv_nsec;
  // A file system may keep no birth time, so the returned mask decides whether the field was
  // filled; otherwise birth_sec keeps its default.
  if (sx.stx_mask & STATX_BTIME) s.birth_sec = sx.stx_btime.tv_sec;
  // The attributes mask tells whether the mount-root bit is reported at all; without this test a
  // clear bit would be mistaken for a plain no.
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) s.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  s.changed_sec = sx.stx_ctime.tv_sec;
  s.accessed_sec = sx.stx_atime.tv_sec;
  if (s.kind == EntryKind::Directory)
    if (const long n = subdirectories_by_links(counts_links, sx.stx_nlink); n >= 0) s.subdirectories = n;
  return s;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The descriptor already held is closed before the new one is taken, so read_identity keeps at
  // most two open however deep the path.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::variant<std::unique_ptr<DirectoryListing>, OsError> open_listing_at(int dirfd, const char* name);

class LinuxListing final : public DirectoryListing {
 public:
  // Takes over d: the destructor's closedir also closes the descriptor beneath it, so nobody else
  // may close that one.
  LinuxListing(DIR* d, uint64_t dev, bool counts_links) : dir_(d), dev_(dev), counts_links_(counts_links) {}
  ~LinuxListing() override { ::closedir(dir_); }
  uint64_t device() const override { return dev_; }
  std::variant<EntryStat, OsError> stat_entry(const std::string& name) override {
    return statx_no_follow(::dirfd(dir_), name.c_str(), counts_links_);
  }
  std::optional<std::variant<std::unique_ptr<DirectoryListing>, OsError>> open_subdirectory(
      const std::string& name) override {
    return open_listing_at(::dirfd(dir_), name.c_str());
  }
  std::optional<std::variant<DirEntry, OsError>> next() override {
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // the two apart.
      errno = 0;
      struct dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) return std::variant<DirEntry, OsError>(os_error(errno));
        return std::nullopt;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry out;
      out.name = e->d_name;
      switch (e->d_type) {
        case DT_REG: out.kind = EntryKind::Regular; break;
        case DT_DIR: out.kind = EntryKind::Directory; break;
        case DT_LNK: out.kind = EntryKind::Symlink; break;
        case DT_UNKNOWN: {
          // Some file systems give no type: ask without following the link.
          struct ::stat st;
          if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::variant<DirEntry, OsError>(os_error(errno));
          out.kind = kind_of_mode(st.st_mode);
          break;
        }
        default: out.kind = EntryKind::Other; break;
      }
      return std::variant<DirEntry, OsError>(std::move(out));
    }
  }

 private:
  DIR* dir_;
  uint64_t dev_;
  bool counts_links_;
};

std::variant<std::unique_ptr<DirectoryListing>, OsError> open_listing_at(int dirfd, const char* name) {
  // A name that is itself a link, or no directory, fails here instead of opening something else.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct ::stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return os_error(e);
  }
  // A failed fstatfs does not fail the open; it only leaves counts_links false.
  struct ::statfs sf {};
  const bool counts_links = ::fstatfs(fd, &sf) == 0 && links_count_subdirectories(sf);
  // On success the stream owns fd; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return os_error(e);
  }
  return std::unique_ptr<DirectoryListing>(new LinuxListing(d, static_cast<uint64_t>(st.st_dev), counts_links));
}

// Empty parts and "." are dropped while ".." stays: "/a//./b/../c/" becomes a, b, "..", c, and "/"
// gives an empty list.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::string c = path.substr(i, j - i);
      if (c != ".") out.push_back(std::move(c));
    }
    i = j + 1;
  }
  return out;
}

class LinuxFileSystem final : public FileSystem {
 public:
  std::variant<std::unique_ptr<DirectoryListing>, OsError> open_directory(const std::string& path) override {
    const AtPath at(path);
    if (!at.ok()) return os_error(at.error());
    return open_listing_at(at.dirfd(), at.rest());
  }

  std::variant<EntryStat, OsError> stat_no_follow(const std::string& path) override {
    const AtPath at(path);
    if (!at.ok()) return os_error(at.error());
    return statx_no_follow(at.dirfd(), at.rest());
  }

  std::optional<OsError> open_for_reading(const std::string& path) override {
    const AtPath at(path);
    if (!at.ok()) return os_error(at.error());
    // Tests by opening and closes at once; without O_NONBLOCK a FIFO with no writer would block
    // the call.
    const int fd = ::openat(at.dirfd(), at.rest(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    ::close(fd);
    return std::nullopt;
  }

  std::variant<FileIdentity, OsError> read_identity(const std::string& path, bool is_directory) override {
    if (path.empty() || path[0] != '/') return OsError{ENOENT, "a path without its root cannot be opened"};
    const auto comps = split(path);
    Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return os_error(errno);
    // Component by component, so that no link anywhere on the way is followed. Linux cannot
    // pin the chain against renames; the callers re-check inside their transaction.
    for (size_t i = 0; i < comps.size(); ++i) {
      const bool last = i + 1 == comps.size();
      Fd next(::openat(cur.get(), comps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return os_error(errno);
      struct ::stat st;
      if (::fstat(next.get(), &st) != 0) return os_error(errno);
      // For "/a/b" with is_directory false, a must be a directory and b a regular file.
      const bool want_dir = !last || is_directory;
      // O_PATH with O_NOFOLLOW opens a link itself rather than failing, so the link has to be
      // refused by its mode.
      if (S_ISLNK(st.st_mode) || (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return OsError{0, "unsupported directory entry"};
      cur = std::move(next);
    }
    struct ::stat st;
    if (::fstat(cur.get(), &st) != 0) return os_error(errno);
    // "/" has no components, so the loop checked nothing and the root is accepted only as a
    // directory.
    if (comps.empty() && !is_directory) return OsError{0, "unsupported directory entry"};
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(cur.get());
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0 && errno != ENAMETOOLONG) return os_error(errno);
    // readlink cuts silently at the buffer size, so a full 4096 bytes counts as too long.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
      // The kernel names no path this long; the chain just opened holds no link and no "..",
      // so its components are the final path.
      if (std::find(comps.begin(), comps.end(), "..") != comps.end()) return os_error(ENAMETOOLONG);
      std::string joined;
      for (const auto& c : comps) joined += "/" + c;
      return FileIdentity{joined, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    return FileIdentity{std::string(buf, static_cast<size_t>(n)), static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino)};
  }
};

}  // namespace

std::shared_ptr<FileSystem> linux_file_system() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<LinuxFileSystem>();
  return fs;
}

}  // namespace tessaro_lib::platform
