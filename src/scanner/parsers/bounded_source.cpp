/*
 * Reads a file through copies that each keep their own position while sharing one descriptor, one
 * lock and one poisoned mark. The descriptor closes when the last copy is destroyed. Once poison
 * is called through one copy, reads through the others that reach the lock fail too.
 */
#include "scanner/parsers/bounded_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessaro_lib::scanner::parsers {

BoundedSourceReader::Shared::~Shared() {
  if (fd >= 0) ::close(fd);
}

BoundedSourceReader::BoundedSourceReader(int fd, std::uint64_t bound) : shared_(std::make_shared<Shared>()), bound_(bound) {
  shared_->fd = fd;
}

void BoundedSourceReader::poison() {
  std::lock_guard g(shared_->mu);
  shared_->poisoned = true;
}

support::Result<std::size_t> BoundedSourceReader::read(char* buf, std::size_t n) {
  if (n == 0 || pos_ >= bound_) return std::size_t(0);
  std::lock_guard g(shared_->mu);
  if (shared_->poisoned) return support::err("bounded source handle lock poisoned");
  // With bound 100 and position 90, a request for 64 bytes becomes 10, so the read stops at the
  // bound.
  std::size_t want = std::size_t(std::min<std::uint64_t>(n, bound_ - pos_));
  ssize_t got;
  do {
    // The offset is passed explicitly, so a copy does not disturb the position of another on the
    // shared descriptor.
    got = ::pread(shared_->fd, buf, want, off_t(pos_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return support::err(std::strerror(errno));
  std::uint64_t np = pos_ + std::uint64_t(got);
  pos_ = np < pos_ ? UINT64_MAX : np;
  return std::size_t(got);
}

support::Status BoundedSourceReader::seek(std::uint64_t pos) {
  // A position equal to the bound is accepted; the next read there returns 0.
  if (pos > bound_) return support::err("seek exceeds admitted source length");
  pos_ = pos;
  return support::ok_status();
}

support::Result<std::string> read_text_prefix(BoundedSourceReader reader, std::uint64_t limit) {
  std::string out;
  // No more than the source holds: a small file's read is not a 64 KiB allocation.
  const std::uint64_t left = reader.bound() > reader.position() ? reader.bound() - reader.position() : 0;
  out.reserve(std::size_t(std::min<std::uint64_t>({limit, left, 65536})));
  char buf[65536];
  // A short read just causes another round, while an error drops the text gathered so far.
  while (out.size() < limit) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    VX_TRY_ASSIGN(std::size_t got, reader.read(buf, want));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

}  // namespace tessaro_lib::scanner::parsers
