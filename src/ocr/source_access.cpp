/*
 * Owns the descriptor of an opened source file and reads its bytes under a size limit. A move
 * leaves -1 behind, so just one SourceFile closes the descriptor.
 */
#include "ocr/source_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ocr/error.h"

namespace tessaro_lib::ocr {

SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    identity_ = std::move(o.identity_);
    o.fd_ = -1;
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<std::vector<std::uint8_t>> read_with_budget(const SourceFile& file, std::uint64_t budget) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return OcrError::io(std::error_code(errno, std::generic_category()));
  if (std::uint64_t(st.st_size) > budget) return OcrError::image("source file budget exceeded");
  // One byte past the budget is enough to see that the file grew beyond it.
  std::vector<std::uint8_t> bytes(std::size_t(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > budget) break;
      // Doubles the buffer up to budget + 1: with budget 100 and a file first seen at 10 bytes the
      // sizes run 11, 22, 44, 88, 101.
      bytes.resize(std::min<std::uint64_t>(budget + 1, std::uint64_t(bytes.size()) * 2));
    }
    // Reads at an explicit offset, so the descriptor's own position, shared with its duplicates,
    // neither matters nor moves.
    const ssize_t n = ::pread(file.fd(), bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OcrError::io(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > budget) return OcrError::image("source grew beyond budget");
  bytes.resize(got);
  return bytes;
}

}  // namespace tessaro_lib::ocr
