// Reading directories and the identity of entries without following links: the walk, the
// directory count and the admission of scanned files go through this interface, so that tests
// can refuse opens, repeat entry errors and make entries vanish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tessaro_lib::platform {

enum class EntryKind : uint8_t { Regular, Directory, Symlink, Other };

// An operating-system failure: the errno value and its text.
struct OsError {
  int code = 0;
  std::string message;
};
OsError os_error(int code);

struct DirEntry {
  std::string name;  // raw bytes of the name; never "." or ".."
  EntryKind kind = EntryKind::Other;
};

// Metadata of a path read without following a final symbolic link.
struct EntryStat {
  EntryKind kind = EntryKind::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_sec = 0;
  int64_t modified_nsec = 0;
  std::optional<int64_t> birth_sec;  // absent when the file system keeps no birth time
  int64_t changed_sec = 0;
  int64_t accessed_sec = 0;
  // A directory's subdirectories as its link count gives them; absent where the file system
  // does not keep that count.
  std::optional<uint64_t> subdirectories;
  // Whether it is the root of a mount; absent where the system does not say.
  std::optional<bool> mount_root;
};

// Whether a folder listed in a folder of `parent_device` is another mount. A btrfs subvolume has
// a device of its own but is no mount: its folders are the user's like any other.
inline bool is_another_mount(const EntryStat& st, uint64_t parent_device) {
  return st.mount_root ? *st.mount_root : st.device != parent_device;
}

// The identity of a path opened component by component without following any link.
struct FileIdentity {
  std::string final_path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// One open directory. Entries come in the order the file system gives them.
class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  // The device of the directory itself (a subdirectory on another device is a mount point).
  virtual uint64_t device() const = 0;
  // An entry's metadata, read relative to this directory without following a final link: it
  // works at any depth and spares the lookup of the whole path.
  virtual std::variant<EntryStat, OsError> stat_entry(const std::string& name) = 0;
  // The next entry, an error reading it, or none at the end.
  virtual std::optional<std::variant<DirEntry, OsError>> next() = 0;
  // A subdirectory opened relative to this directory, as stat_entry reads entries, so that a deep
  // tree is not looked up from its root again for every folder; none when the platform has no
  // such open (the caller opens the whole path then).
  virtual std::optional<std::variant<std::unique_ptr<DirectoryListing>, OsError>> open_subdirectory(
      const std::string& name) {
    (void)name;
    return std::nullopt;
  }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::variant<std::unique_ptr<DirectoryListing>, OsError> open_directory(const std::string& path) = 0;
  virtual std::variant<EntryStat, OsError> stat_no_follow(const std::string& path) = 0;
  // Every ancestor, outermost first, then the path itself is opened without following links
  // (O_PATH); a link or an entry of the wrong kind on the way is "unsupported directory entry".
  virtual std::variant<FileIdentity, OsError> read_identity(const std::string& path, bool is_directory) = 0;
  // Opens the path for reading and closes it at once; never follows a final link and never
  // blocks on a FIFO or device.
  virtual std::optional<OsError> open_for_reading(const std::string& path) = 0;
};

std::shared_ptr<FileSystem> linux_file_system();

// Whether `path`, not found, may only be on a volume that is away: the nearest directory of its
// path that is there (below `root`) is empty and on another device than `device`, the one the file
// was seen on. That is how a drive's mount point inside a managed folder reads once the drive is
// unplugged; a folder emptied on the drive itself, or a mount point removed, proves the file gone.
bool on_away_volume(FileSystem& fs, const std::string& path, const std::string& root, uint64_t device);

}  // namespace tessaro_lib::platform
