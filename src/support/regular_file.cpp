/*
 * Opens without blocking, then checks the type on the descriptor itself, so the file tested is the
 * very one returned even if the path changes meanwhile.
 */
#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessaro_lib::support {

int open_regular_file(const std::filesystem::path& path, bool follow_links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close(), which may overwrite errno.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace tessaro_lib::support
