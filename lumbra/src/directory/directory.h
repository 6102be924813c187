// The storage interface every engine byte goes through: a flat namespace of files addressed by
// relative names, read as FileSlices, written through writers that must be terminated.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumbra/base/file_slice.h"
#include "lumbra/base/write.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/common/future_result.h"
#include "lumbra/src/directory/error.h"

namespace lumbra {

using Path = std::filesystem::path;

// The writer of one new file. terminate() hands on everything, finishes the file (the managed
// directory appends the footer) and makes it durable, at once or by the directory's next
// sync_directory(); a second terminate is an InternalFault.
class FileWriter : public Write {
 public:
  virtual IoResult<void> terminate() = 0;
};

// An 8,192-byte buffer over a FileWriter. Dropping it without terminate hands on the buffered
// bytes (ignoring errors) and finishes nothing.
class BufferedWriter final : public FileWriter {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit BufferedWriter(std::unique_ptr<FileWriter> inner, size_t capacity = kCapacity);
  ~BufferedWriter() override;
  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  IoResult<void> terminate() override;
  size_t buffered() const { return buf_.size(); }
  // The inner writer; the buffer must be empty (InternalFault "buffer should be empty").
  std::unique_ptr<FileWriter> into_inner();

 private:
  IoResult<void> flush_buffer();
  std::unique_ptr<FileWriter> inner_;
  std::vector<uint8_t> buf_;
  size_t cap_;
};

using WritePtr = std::unique_ptr<BufferedWriter>;

struct Lock {
  Path filepath;
  bool is_blocking = false;
};
// ".lumbra-writer.lock" (non-blocking) and ".lumbra-meta.lock" (blocking).
const Lock& index_writer_lock();
const Lock& meta_lock();

// A held lock; destroying it releases the lock.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};
using DirectoryLock = std::unique_ptr<HeldLock>;

using WatchCallback = std::function<void()>;
// The callback stays registered while this handle lives.
using WatchHandle = std::shared_ptr<WatchCallback>;

class WatchEventRouter {
 public:
  WatchHandle subscribe(WatchCallback cb);
  // Calls every live callback on a new "watch-callbacks" thread; returns at once.
  FutureResult<void> broadcast();
  size_t num_entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<WatchCallback>> callbacks_;
};

class Directory {
 public:
  virtual ~Directory() = default;
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug() const = 0;
  virtual Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(const Path& path) const = 0;
  virtual Result<FileSlice, OpenReadError> open_read(const Path& path) const;
  virtual Result<void, DeleteError> remove(const Path& path) const = 0;
  virtual Result<bool, OpenReadError> exists(const Path& path) const = 0;
  virtual Result<WritePtr, OpenWriteError> open_write(const Path& path) const = 0;
  virtual Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const = 0;
  virtual IoResult<void> atomic_write(const Path& path, std::span<const uint8_t> bytes) const = 0;
  virtual IoResult<void> sync_directory() const = 0;
  // Files about to be written, announced together; a directory that keeps a list of the files it
  // manages lists them all with one save. Nothing to do for the others.
  virtual IoResult<void> register_files(const std::vector<Path>& paths) const {
    (void)paths;
    return {};
  }
  virtual Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const = 0;
  virtual LResult<WatchHandle> watch(WatchCallback cb) const = 0;
  // Files opened for reading that were written to since (an index file never changes once
  // written, so that is damage), each named once. A directory that cannot tell names none.
  virtual std::vector<Path> take_changed_files() const { return {}; }
  // Pages of read mappings that this process holds resident are given back to the page cache;
  // they are read again on the next access. The files `keep` names (when given) keep theirs.
  // Nothing to do for directories that do not map.
  void drop_resident_pages() const { drop_resident_pages(nullptr); }
  virtual void drop_resident_pages(const std::function<bool(const Path&)>& keep) const { (void)keep; }
  // Bytes of the mapped files `of` names that this process holds resident; none when the
  // directory does not map or the system cannot say.
  virtual std::optional<uint64_t> resident_bytes(const std::function<bool(const Path&)>& of) const {
    (void)of;
    return std::nullopt;
  }
};

}  // namespace lumbra
