/*
 * Opens a file by path and returns its first bytes or a ZIP source over it, with a guard that
 * closes the descriptor on early returns until the ZIP path hands it to the reader.
 */
#include "preview/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "preview/preview.h"
#include "scanner/parsers/zip.h"
#include "support/regular_file.h"

namespace tessaro_lib::preview {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

support::Result<std::string> read_head(const std::string& path, std::size_t limit) {
  Fd f{support::open_regular_file(path)};  // a FIFO in a file's place would wait
  if (f.fd < 0) return support::err(kReadFailed);
  std::string out(limit, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so it repeats until the limit or the end of the
  // file; an interrupted call is retried.
  while (got < limit) {
    const ssize_t n = ::read(f.fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::err(kReadFailed);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

support::Result<std::shared_ptr<scanner::parsers::zip::Source>> open_zip_source(const std::string& path) {
  Fd f{support::open_regular_file(path)};  // a FIFO in a file's place would wait
  if (f.fd < 0) return support::err(kReadFailed);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return support::err(kReadFailed);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // After release the guard holds -1 and no longer closes the descriptor the reader was given.
  return scanner::parsers::zip::file_source(scanner::parsers::BoundedSourceReader(f.release(), size));
}

}  // namespace tessaro_lib::preview
