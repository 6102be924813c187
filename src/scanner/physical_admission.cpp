/*
 * Builds a snapshot of a file from fstat on a descriptor, plus the extension from its path, and
 * compares snapshots. verify_unchanged does this twice: the held descriptor must match the
 * expected snapshot, then a fresh open of the path must match the held one, which shows up a file
 * replaced under the same name.
 */
#include "scanner/physical_admission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/text.h"

namespace tessaro_lib::physical_admission {

namespace {
constexpr uint64_t kEpochDifferenceSecs = 11644473600ULL;
}

std::string snapshot_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // ".bashrc" has no extension; "a." gives an empty one as well.
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!support::text::is_valid_utf8(ext)) return "";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

support::Result<PhysicalSnapshot> snapshot_file(const std::string& path, int fd) {
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return support::err(std::strerror(errno));
  if (st.st_mtim.tv_sec < 0) return support::err("PHYSICAL_ADMISSION_MODIFIED_TIME_INVALID");
  PhysicalSnapshot s;
  s.extension = snapshot_extension(path);
  s.size = static_cast<uint64_t>(st.st_size);
  s.modified_at = st.st_mtim.tv_sec;
  // Negative times were refused above, so the cast cannot wrap. 1 s and 250 ns give
  // 116444736010000002: the nanoseconds are cut to whole 100-ns units.
  s.modified_filetime = (static_cast<uint64_t>(st.st_mtim.tv_sec) + kEpochDifferenceSecs) * 10'000'000ULL +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  s.volume_serial_number = static_cast<uint64_t>(st.st_dev);
  s.file_index = static_cast<uint64_t>(st.st_ino);
  return s;
}

support::Result<bool> verify_unchanged(int fd, const std::string& path, const PhysicalSnapshot& expected) {
  VX_TRY_ASSIGN(PhysicalSnapshot held, snapshot_file(path, fd));
  if (!(held == expected)) return false;
  // The identity is all that is needed of the path, so it is opened without read access.
  const int again = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (again < 0) return support::err(std::strerror(errno));
  auto fresh = snapshot_file(path, again);
  ::close(again);
  // A failed look at the path is an error, not "changed".
  if (!fresh.ok()) return std::move(fresh).take_error();
  return *fresh == held;
}

}  // namespace tessaro_lib::physical_admission
