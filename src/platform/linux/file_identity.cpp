/*
 * Opens a directory and files beneath it, following no link below that directory, then reports
 * identity and content from the open descriptors, so a later rename does not swap the object being
 * described. open_directory gives a node that open_below takes as its starting point, and both
 * nodes together go to identify. open_below asks the kernel to enforce the confinement in one
 * openat2 call and walks the components itself where that call is not available.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "support/file_time.h"

namespace tessaro_lib::platform {

namespace {

class FdNode final : public FileIdentitySource::Node {
 public:
  explicit FdNode(int fd) : fd_(fd) {}
  ~FdNode() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

support::Error failure(int e) { return support::err(file_error_code(e)); }

int open_flags(FileIdentitySource::OpenFor mode) {
  // openat2 refuses any other flag beside O_PATH; an O_PATH open never blocks anyway.
  if (mode == FileIdentitySource::OpenFor::Attributes) return O_PATH | O_NOFOLLOW | O_CLOEXEC;
  return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
}

// Without openat2: each component on its own, never following a link.
int open_by_components(int dir_fd, const std::string& relative, int flags) {
  // The loop closes current at each step, so it works on a duplicate and the caller's dir_fd stays
  // open.
  int current = ::dup(dir_fd);
  if (current < 0) return -1;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refusing ".." keeps the walk below dir_fd; "/a", "a//b" and "a/" fail too, since each has an
    // empty part. EXDEV is also what openat2 gives for a path that leaves its directory.
    if (part.empty() || part == "." || part == "..") {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    const bool last = slash == std::string::npos;
    const int next = ::openat(current, part.c_str(), last ? flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int saved = errno;
    ::close(current);
    if (next < 0) {
      // A link as a middle component opens as O_PATH of the link and fails O_DIRECTORY: ENOTDIR.
      errno = saved;
      return -1;
    }
    if (last) return next;
    current = next;
    start = slash + 1;
  }
}

support::Result<std::string> final_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, out.data(), out.size());
  // A result filling the buffer may be cut short, so it is an error rather than a wrong path.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return support::err(std::string(file_code::kIoFailed));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Zero stands for an unknown birth time, whether statx fails or the file system records none.
std::int64_t birth_ns(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
  return support::file_time_ns(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
}

class LinuxFileIdentitySource final : public FileIdentitySource {
 public:
  support::Result<std::unique_ptr<Node>> open_directory(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    return std::unique_ptr<Node>(new FdNode(fd));
  }

  support::Result<std::unique_ptr<Node>> open_below(Node& directory, const std::string& relative, OpenFor mode) override {
    const int dir_fd = static_cast<FdNode&>(directory).fd();
    const int flags = open_flags(mode);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // The whole of relative must stay beneath dir_fd, and a link in any component makes the open
    // fail.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
    // ENOSYS means the kernel has no openat2, E2BIG that it does not take this open_how. Other
    // errors, such as a refused link, are final and are not retried by hand.
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) fd = open_by_components(dir_fd, relative, flags);
    if (fd < 0) return failure(errno);
    return std::unique_ptr<Node>(new FdNode(fd));
  }

  support::Result<OpenedIdentity> identify(Node& file, Node& directory) override {
    const int ffd = static_cast<FdNode&>(file).fd();
    const int dfd = static_cast<FdNode&>(directory).fd();
    struct stat fs {}, ds {};
    if (::fstat(ffd, &fs) != 0) return failure(errno);
    // A directory that cannot be examined is reported as an unavailable identity, apart from
    // errors of the file itself.
    if (::fstat(dfd, &ds) != 0) return support::err(std::string(file_code::kIdentityUnavailable));
    OpenedIdentity id;
    VX_TRY_ASSIGN(id.file.final_path, final_path(ffd));
    VX_TRY_ASSIGN(id.directory.final_path, final_path(dfd));
    id.file.device = fs.st_dev;
    id.file.inode = fs.st_ino;
    id.directory.device = ds.st_dev;
    id.directory.inode = ds.st_ino;
    id.regular = S_ISREG(fs.st_mode);
    id.links = fs.st_nlink;
    id.size = static_cast<std::uint64_t>(fs.st_size);
    id.modified_ns = support::file_time_ns(fs.st_mtim.tv_sec, fs.st_mtim.tv_nsec);
    id.changed_ns = support::file_time_ns(fs.st_ctim.tv_sec, fs.st_ctim.tv_nsec);
    id.file.born_ns = birth_ns(ffd);
    id.directory.born_ns = birth_ns(dfd);
    return id;
  }

  // Returns what one call gives, perhaps less than capacity, and 0 at end of file; only a call
  // interrupted by a signal is repeated. A node opened for Attributes has an O_PATH descriptor,
  // which cannot be read.
  support::Result<std::size_t> read(Node& file, char* buffer, std::size_t capacity) override {
    const int fd = static_cast<FdNode&>(file).fd();
    for (;;) {
      const ssize_t n = ::read(fd, buffer, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return failure(errno);
    }
  }
};

}  // namespace

std::shared_ptr<FileIdentitySource> make_linux_file_identity_source() {
  return std::make_shared<LinuxFileIdentitySource>();
}

}  // namespace tessaro_lib::platform
