/*
 * Lets a test intercept chosen directory operations while the rest run on a real directory. The
 * constructor clones the given directory, each operation goes to that clone, and subclasses reach
 * it through inner() to finish a call they have intercepted.
 */
#pragma once

#include <memory>

#include "lumbra/src/directory/directory.h"

namespace lumbra::testing {

// Hands every call to the directory it wraps; a test overrides the calls it watches or holds.
class ForwardingDirectory : public Directory {
 public:
  // Works on its own clone, so the caller's object may go away first.
  explicit ForwardingDirectory(const Directory& inner) : inner_(inner.box_clone()) {}
  std::string debug() const override { return inner_->debug(); }
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(const Path& p) const override {
    return inner_->get_file_handle(p);
  }
  // Goes straight to the wrapped object, so overriding get_file_handle does not affect open_read;
  // a test must override each call it watches.
  Result<FileSlice, OpenReadError> open_read(const Path& p) const override { return inner_->open_read(p); }
  Result<void, DeleteError> remove(const Path& p) const override { return inner_->remove(p); }
  Result<bool, OpenReadError> exists(const Path& p) const override { return inner_->exists(p); }
  Result<WritePtr, OpenWriteError> open_write(const Path& p) const override { return inner_->open_write(p); }
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& p) const override { return inner_->atomic_read(p); }
  IoResult<void> atomic_write(const Path& p, std::span<const uint8_t> b) const override {
    return inner_->atomic_write(p, b);
  }
  IoResult<void> sync_directory() const override { return inner_->sync_directory(); }
  Result<DirectoryLock, LockError> acquire_lock(const Lock& l) const override { return inner_->acquire_lock(l); }
  LResult<WatchHandle> watch(WatchCallback cb) const override { return inner_->watch(std::move(cb)); }

 protected:
  const Directory& inner() const { return *inner_; }

 private:
  // Sole ownership makes the wrapper non-copyable.
  std::unique_ptr<Directory> inner_;
};

}  // namespace lumbra::testing
