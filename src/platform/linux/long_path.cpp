#include "platform/long_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tessaro_lib::platform {

AtPath::AtPath(const std::string& path) {
  size_t pos = 0;
  while (path.size() - pos >= PATH_MAX) {
    // The longest leading piece that fits and ends before a separator. Its links are followed
    // as a lookup of the whole path would follow them.
    const size_t cut = path.rfind('/', pos + PATH_MAX - 1);
    if (cut == std::string::npos || cut < pos) {
      error_ = ENAMETOOLONG;
      break;
    }
    if (cut == pos) {  // a separator run, or the leading root
      if (pos == 0) {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
          error_ = errno;
          break;
        }
        fd_ = root;
      }
      pos = cut + 1;
      continue;
    }
    const std::string piece = path.substr(pos, cut - pos);
    const int next = ::openat(fd_, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      error_ = errno;
      break;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = next;
    pos = cut + 1;
  }
  if (error_ != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  rest_ = path.substr(pos);
  if (rest_.empty()) rest_ = ".";
}

AtPath::~AtPath() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessaro_lib::platform
