/*
 * Keeps a file of really allocated blocks beside the database and deletes it when that room is
 * needed. refill and release take the same mutex, so the file is never checked or made while it is
 * being removed.
 */
#include "database/space_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tessaro_lib::database {

std::filesystem::path reserve_file_beside(const std::filesystem::path& database) {
  return database.string() + "-reserve";
}

support::Result<bool> SpaceReserve::refill() {
  std::lock_guard lk(mu_);
  // Only allocated blocks count: a sparse file of full length holds no room.
  struct stat st {};
  // st_blocks counts 512-byte units: a 1 MiB reserve needs at least 2048 of them.
  if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= bytes_ &&
      static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes_)
    return true;
  // O_NOFOLLOW makes the open fail when the path is a symbolic link.
  const int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::err("SPACE_RESERVE_UNAVAILABLE: " + std::string(std::strerror(errno)));
  // Blocks, not a sparse length: only allocated blocks are room another write can have back.
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes_));
  ::close(fd);
  // posix_fallocate returns its error instead of setting errno. The unlink gives back blocks from
  // a partial allocation.
  if (rc != 0) {
    ::unlink(file_.c_str());
    if (rc == ENOSPC || rc == EDQUOT) return false;
    return support::err("SPACE_RESERVE_UNAVAILABLE: " + std::string(std::strerror(rc)));
  }
  return true;
}

bool SpaceReserve::release() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  // Read before removal, when the size is still known.
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) return false;
  return std::filesystem::remove(file_, ec) && size > 0;
}

support::Result<bool> SpaceReserve::room_beyond(std::uint64_t bytes) const {
  std::error_code ec;
  const auto space = std::filesystem::space(file_.parent_path(), ec);
  if (ec) return support::err("SPACE_RESERVE_UNAVAILABLE: " + ec.message());
  return space.available >= bytes;
}

}  // namespace tessaro_lib::database
