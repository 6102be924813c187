// The file-system directory: reads from shared read-only memory maps of whole files (mapped once
// while any view is alive), writes through buffered plain files, atomic replacement by temporary
// file and rename, and flock() lock files (exclusive between processes and between holders in
// one process).
#pragma once

#include <memory>

#include "lumbra/src/directory/directory.h"

namespace lumbra {

struct CacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t entries = 0;  // names in the map cache, live or not yet swept
};

class MmapDirectory final : public Directory {
 public:
  static Result<MmapDirectory, OpenDirectoryError> open(const Path& directory);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(const Path& path) const override;
  Result<void, DeleteError> remove(const Path& path) const override;
  Result<bool, OpenReadError> exists(const Path& path) const override;
  Result<WritePtr, OpenWriteError> open_write(const Path& path) const override;
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const override;
  IoResult<void> atomic_write(const Path& path, std::span<const uint8_t> bytes) const override;
  // Waits for the syncs of the files written so far (terminate() leaves them to threads of the
  // directory), then fsyncs the directory so that creations, renames and deletions are durable.
  // Once a file's sync failed, this fails.
  IoResult<void> sync_directory() const override;
  Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  LResult<WatchHandle> watch(WatchCallback cb) const override;
  // Mapped files written to since they were mapped, and mappings whose read faulted; each is
  // answered once.
  std::vector<Path> take_changed_files() const override;
  // The writes to watched files made so far are taken in now instead of as the watch thread gets
  // to them (microseconds later): for a check that must see a write it has just made.
  static void read_change_events();
  using Directory::drop_resident_pages;
  void drop_resident_pages(const std::function<bool(const Path&)>& keep) const override;
  std::optional<uint64_t> resident_bytes(const std::function<bool(const Path&)>& of) const override;

  const Path& root() const;
  CacheCounters cache_counters() const;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Reads of a mapped file that faulted (the file was cut under its mapping, or the disk failed the
// read) and were given zeros instead of ending the process; the checks of the files find the damage.
std::uint64_t mapped_read_faults();
// Mappings currently registered for that (every live one: the registry grows as needed).
std::size_t guarded_mappings();

// CRC-32 of the file's lines without their terminators.
IoResult<uint32_t> meta_file_checksum(const Path& path);

}  // namespace lumbra
