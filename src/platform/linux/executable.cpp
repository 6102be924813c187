/*
 * Finds the running program's file and the working directory, turning system failures into error
 * results instead of exceptions.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/executable.h"

namespace tessaro_lib::platform {

support::Result<std::filesystem::path> current_exe() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return support::err(std::strerror(errno));
    // readlink cuts without notice, so only a result shorter than the buffer is known whole; 256
    // bytes back means another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

support::Result<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return support::err(ec.message());
  return p;
}

}  // namespace tessaro_lib::platform
