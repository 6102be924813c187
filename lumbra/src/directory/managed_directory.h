// The directory the whole engine works through: records every file it creates in
// ".managed.json", adds and checks footers, and deletes managed files the index no longer uses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "lumbra/src/directory/directory.h"

namespace lumbra {

struct GarbageCollectionResult {
  std::vector<Path> deleted_files;
  std::vector<Path> failed_to_delete_files;
};

// Names beginning with '.' (lock files, ".managed.json", temporaries) are never managed.
bool is_managed_name(const Path& path);
// Garbage collection deletes only flat names of the index directory.
bool is_flat_file_name(const Path& path);

class ManagedDirectory final : public Directory {
 public:
  static LResult<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) = default;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(const Path& path) const override;
  Result<FileSlice, OpenReadError> open_read(const Path& path) const override;
  Result<void, DeleteError> remove(const Path& path) const override;
  Result<bool, OpenReadError> exists(const Path& path) const override;
  Result<WritePtr, OpenWriteError> open_write(const Path& path) const override;
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const override;
  IoResult<void> atomic_write(const Path& path, std::span<const uint8_t> bytes) const override;
  IoResult<void> sync_directory() const override;
  IoResult<void> register_files(const std::vector<Path>& paths) const override;
  using Directory::drop_resident_pages;
  void drop_resident_pages(const std::function<bool(const Path&)>& keep) const override;
  std::optional<uint64_t> resident_bytes(const std::function<bool(const Path&)>& of) const override;
  Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  LResult<WatchHandle> watch(WatchCallback cb) const override;

  // living_files is called with the meta lock held and returns the names of the files still in
  // use (hashed plain strings: an index of thousands of segments has tens of thousands of them).
  using LivingFiles = std::unordered_set<std::string>;
  LResult<GarbageCollectionResult> garbage_collect(const std::function<LivingFiles()>& living_files) const;

  std::vector<Path> managed_paths() const;
  // Every file written to since it was opened for reading is checked against its footer again
  // before anything reads on; one that fails stays failed (the index must be rebuilt). Cheap when
  // nothing changed: one look at the inner directory's change watch.
  Result<void, OpenReadError> verify_changed_files() const;
  const Directory& inner() const { return *directory_; }

 private:
  struct MetaInformation {
    mutable std::shared_mutex mu;
    // Each name with the change that listed it.
    std::unordered_map<std::string, uint64_t> managed_paths;
    uint64_t changes = 0;  // under mu: one more at each change of managed_paths
    // One save of the list at a time, outside mu: threads that change it meanwhile wait for the
    // save in flight, then one of them saves what they all changed.
    std::mutex save_mu;
    std::atomic<uint64_t> saved{0};  // written under save_mu: the changes the file on disk holds
    std::mutex damage_mu;
    std::optional<OpenReadError> damage;  // the first changed file that failed its check
    std::atomic<bool> damaged{false};
  };
  ManagedDirectory(std::unique_ptr<Directory> d, std::shared_ptr<MetaInformation> m)
      : directory_(std::move(d)), meta_(std::move(m)) {}
  IoResult<void> register_file(const Path& path) const;
  // Saves the list unless a save since change `change` already holds it.
  IoResult<void> save_managed(uint64_t change) const;

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace lumbra
