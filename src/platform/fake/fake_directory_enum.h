// An in-memory tree for walk and admission tests, with injected faults: refused opens, entry
// errors that repeat at one position, and entries that vanish between listing and metadata.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/directory_enum.h"

namespace tessaro_lib::platform {

class FakeFileSystem final : public FileSystem {
 public:
  struct Node {
    EntryStat stat;
    std::vector<std::string> children;  // names in listing order (directories)
  };
  struct EntryFault {
    size_t position = 0;  // the entry index at which reading fails
    int code = 5;
    bool repeat = true;   // fails again on every later call instead of moving on
  };

  // Adds a directory (and its missing parents) or a file; names join the parent's listing. A
  // directory's mount_root is what the system says of it (nothing, by default).
  void add_dir(const std::string& path, uint64_t device = 1, std::optional<bool> mount_root = std::nullopt);
  void add_file(const std::string& path, uint64_t size = 0, int64_t mtime = 0);
  void add_special(const std::string& path, EntryKind kind);
  void refuse_open(const std::string& dir, int code) { refused_[dir] = code; }
  void fail_entry(const std::string& dir, EntryFault f) { entry_faults_[dir] = f; }
  // Listed in its directory, but gone when its metadata or identity is read.
  void vanish(const std::string& path) { vanished_[path] = true; }
  // Every access to the path (listing, metadata, open) fails with the errno.
  void fail_path(const std::string& path, int code) {
    std::lock_guard lk(mu_);
    failed_[path] = code;
  }
  void clear_fault(const std::string& path) {
    std::lock_guard lk(mu_);
    failed_.erase(path);
    refused_.erase(path);
  }
  // Drops the path and everything below it.
  void remove(const std::string& path);

  std::variant<std::unique_ptr<DirectoryListing>, OsError> open_directory(const std::string& path) override;
  std::variant<EntryStat, OsError> stat_no_follow(const std::string& path) override;
  std::variant<FileIdentity, OsError> read_identity(const std::string& path, bool is_directory) override;
  std::optional<OsError> open_for_reading(const std::string& path) override;
  int open_count() const;

 private:
  Node& ensure(const std::string& path, EntryKind kind);
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, int> refused_;
  std::map<std::string, EntryFault> entry_faults_;
  std::map<std::string, bool> vanished_;
  std::map<std::string, int> failed_;
  uint64_t next_inode_ = 100;
  int opens_ = 0;
};

}  // namespace tessaro_lib::platform
