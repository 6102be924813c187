/*
 * Replaces a file in steps whose order matters: write_whole() fills a part file, flushes and
 * closes it, renames it over the target and then flushes the directory. A failure before the
 * rename leaves the target as it was. A failure after it comes from the directory flush, when the
 * new content is already in place.
 */
#include "support/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessaro_lib::support::durable {

namespace fs = std::filesystem;

namespace {
std::string system_error(const char* what, const fs::path& path, int code) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(code);
}
}  // namespace

Status sync_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(system_error("cannot open", directory, errno));
  const int rc = ::fsync(fd);
  // Saved here because close() may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (rc != 0) return err(system_error("cannot flush", directory, code));
  return {};
}

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as EIO; otherwise the loop could repeat without progress.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  // Never through a link planted in the way; the program's own files are owner-only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(system_error("cannot open", path, errno));
  if (const int code = write_all(fd, bytes); code != 0) {
    ::close(fd);
    return err(system_error("cannot write", path, code));
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return err(system_error("cannot flush", path, code));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return err(system_error("cannot close", path, errno));
  return {};
}

Status replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return err(system_error("cannot replace", to, errno));
  // A bare file name has an empty parent path, which stands for the current directory.
  return sync_directory(to.parent_path().empty() ? fs::path(".") : to.parent_path());
}

Status write_whole(const fs::path& path, std::string_view bytes) {
  // Beside the target, because rename() cannot cross file systems.
  const fs::path part = path.string() + ".part";
  VX_TRY(write_file(part, bytes));
  return replace_file(part, path);
}

}  // namespace tessaro_lib::support::durable
