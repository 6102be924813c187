#include "database/space_reserve.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tessaro_lib::database {

support::Status SpaceReserve::refill() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  if (!ec && size >= bytes_) return {};
  const int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::err("SPACE_RESERVE_UNAVAILABLE: " + std::string(std::strerror(errno)));
  // Blocks, not a sparse length: only allocated blocks are room another write can have back.
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes_));
  ::close(fd);
  if (rc != 0) {
    ::unlink(file_.c_str());
    return support::err("SPACE_RESERVE_UNAVAILABLE: " + std::string(std::strerror(rc)));
  }
  return {};
}

bool SpaceReserve::release() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) return false;
  return std::filesystem::remove(file_, ec) && size > 0;
}

bool is_disk_full(const support::Error& e) { return e.is_sqlite() && e.primary == SQLITE_FULL; }

}  // namespace tessaro_lib::database
