// The read interface of a stored file (FileHandle) and cheap views onto byte ranges of one
// (FileSlice). Narrowing never reads; only read_bytes does.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"

namespace lumbra {

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug() const = 0;
  // The bytes [start, end) of the file.
  virtual IoResult<OwnedBytes> read_bytes(uint64_t start, uint64_t end) const = 0;
  virtual std::future<IoResult<OwnedBytes>> read_bytes_async(uint64_t start, uint64_t end) const;
  // A hint that [start, end) will not be read again soon: a file mapping hands its pages back
  // (the file keeps them); other handles ignore it.
  virtual void drop_pages(uint64_t /*start*/, uint64_t /*end*/) const {}
};

// OwnedBytes as a file: read_bytes returns sub-views.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t len() const override { return bytes_.len(); }
  std::string debug() const override { return bytes_.debug(); }
  IoResult<OwnedBytes> read_bytes(uint64_t start, uint64_t end) const override;
  const OwnedBytes& bytes() const { return bytes_; }

 private:
  OwnedBytes bytes_;
};

class FileSlice {
 public:
  // The empty slice.
  FileSlice();
  static FileSlice empty() { return FileSlice(); }
  // Asks the handle for its length once; range [0, len).
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  explicit FileSlice(OwnedBytes bytes);
  FileSlice(std::shared_ptr<const FileHandle> handle, uint64_t start, uint64_t end)
      : handle_(std::move(handle)), start_(start), end_(end) {}

  uint64_t len() const { return end_ > start_ ? end_ - start_ : 0; }
  bool is_empty() const { return len() == 0; }

  // Narrowing, relative to this slice. Bound violations throw InternalFault with
  // "assertion failed: start <= orig_range.end", "... end >= start" or "... end <= orig_range.end".
  FileSlice slice(uint64_t start, uint64_t end) const;
  FileSlice slice_from(uint64_t from) const;
  FileSlice slice_to(uint64_t to) const { return slice(0, to); }
  FileSlice slice_from_end(uint64_t n) const;
  std::pair<FileSlice, FileSlice> split(uint64_t left_len) const { return {slice_to(left_len), slice_from(left_len)}; }
  std::pair<FileSlice, FileSlice> split_from_end(uint64_t right_len) const;

  IoResult<OwnedBytes> read_bytes() const;
  // Fails with InvalidInput "end of requested range exceeds the fileslice length (E > L)" before reading.
  IoResult<OwnedBytes> read_bytes_slice(uint64_t start, uint64_t end) const;
  std::future<IoResult<OwnedBytes>> read_bytes_slice_async(uint64_t start, uint64_t end) const;
  // The handle's hint for [start, end) of this slice; out-of-range parts are left alone.
  void drop_pages(uint64_t start, uint64_t end) const;

  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }
  const std::shared_ptr<const FileHandle>& handle() const { return handle_; }
  // "FileSlice(<handle debug>, start..end)"
  std::string debug() const;

 private:
  std::shared_ptr<const FileHandle> handle_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

}  // namespace lumbra
