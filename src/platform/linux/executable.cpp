#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/executable.h"

namespace tessaro_lib::platform {
namespace {

std::mutex& source_mu() {
  static std::mutex mu;
  return mu;
}
ExecutablePathSource& source() {
  static ExecutablePathSource s;
  return s;
}

support::Result<std::filesystem::path> read_proc_self_exe() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return support::err(std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

support::Result<std::filesystem::path> current_exe() {
  ExecutablePathSource s;
  {
    std::lock_guard lk(source_mu());
    s = source();
  }
  if (s) return s();
  return read_proc_self_exe();
}

void set_executable_path_source(ExecutablePathSource s) {
  std::lock_guard lk(source_mu());
  source() = std::move(s);
}

support::Result<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return support::err(ec.message());
  return p;
}

}  // namespace tessaro_lib::platform
