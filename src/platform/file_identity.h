// Opening a file below an open folder without leaving it (no link is followed on the way), and
// the identity of what was opened: device and inode of the file and the folder, their final
// paths, size, times and link count. Failures are the download codes of the phone services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::platform {

namespace file_code {
inline constexpr std::string_view kMissing = "DOWNLOAD_FILE_MISSING";
inline constexpr std::string_view kAccessDenied = "DOWNLOAD_ACCESS_DENIED";
inline constexpr std::string_view kBusy = "DOWNLOAD_FILE_BUSY";
inline constexpr std::string_view kNotFile = "DOWNLOAD_NOT_FILE";
inline constexpr std::string_view kOutsideScope = "DOWNLOAD_OUTSIDE_SCOPE";
inline constexpr std::string_view kIoFailed = "DOWNLOAD_IO_FAILED";
inline constexpr std::string_view kIdentityUnavailable = "DOWNLOAD_IDENTITY_UNAVAILABLE";
}  // namespace file_code

// ENOENT/ENOTDIR missing, EACCES/EPERM access denied, EBUSY/ETXTBSY/EWOULDBLOCK busy, ELOOP (a
// link on the way) not a file, EXDEV (a way out of the folder) outside the scope, else I/O failed.
std::string file_error_code(int errno_value);

struct NodeIdentity {
  std::string final_path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Creation time where the file system keeps one (0 elsewhere): a file replaced by a new one
  // that got the freed inode number again still differs here.
  std::int64_t born_ns = 0;
  bool operator==(const NodeIdentity&) const = default;
};

struct OpenedIdentity {
  NodeIdentity file;
  NodeIdentity directory;
  bool regular = false;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const OpenedIdentity&) const = default;
};

class FileIdentitySource {
 public:
  static constexpr const char* kManagedKind = "file_identity";
  // An open file or folder; closed when dropped.
  class Node {
   public:
    virtual ~Node() = default;
  };
  enum class OpenFor { Attributes, Reading };

  virtual ~FileIdentitySource() = default;
  // The folder itself, its last component not followed if it is a link.
  virtual support::Result<std::unique_ptr<Node>> open_directory(const std::string& path) = 0;
  // `relative` below `directory`: no link, no "..", no way out, never blocking (a FIFO opens at
  // once and is then no regular file).
  virtual support::Result<std::unique_ptr<Node>> open_below(Node& directory, const std::string& relative,
                                                           OpenFor mode) = 0;
  // Through the open nodes: what they are now.
  virtual support::Result<OpenedIdentity> identify(Node& file, Node& directory) = 0;
  // Up to `capacity` bytes from the file's current position; 0 at the end.
  virtual support::Result<std::size_t> read(Node& file, char* buffer, std::size_t capacity) = 0;
};

// openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS; without it (an old
// kernel) component by component with O_NOFOLLOW. Final paths from /proc/self/fd.
std::shared_ptr<FileIdentitySource> make_linux_file_identity_source();

}  // namespace tessaro_lib::platform
