/*
 * Presents a byte range of a file as a value that can be narrowed again and again without reading.
 * Slices share one handle and hold absolute offsets into it, so a nested slice goes to the handle
 * directly and not through its parent. Bytes are fetched only by the read methods. A bad range is
 * a programming error when slicing, which throws, but an InvalidInput result when reading.
 */
#include "lumbra/base/file_slice.h"

#include <algorithm>

#include "lumbra/base/fault.h"

namespace lumbra {

std::future<IoResult<OwnedBytes>> FileHandle::read_bytes_async(uint64_t start, uint64_t end) const {
  std::promise<IoResult<OwnedBytes>> p;
  // The read runs here on the calling thread, so the future is already ready when returned, with
  // any error inside its result.
  p.set_value(read_bytes(start, end));
  return p.get_future();
}

IoResult<OwnedBytes> OwnedBytesHandle::read_bytes(uint64_t start, uint64_t end) const {
  if (start > end || end > bytes_.len()) {
    return fail(IoError(IoErrorKind::InvalidInput, "range " + std::to_string(start) + ".." + std::to_string(end) +
                                                       " out of bounds for " + std::to_string(bytes_.len()) +
                                                       " bytes"));
  }
  return bytes_.slice(start, end);
}

// Backed by an empty in-memory handle rather than a null one, so a default slice can be measured
// and read like others.
FileSlice::FileSlice() : FileSlice(OwnedBytes()) {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : handle_(std::move(handle)) {
  // Covers the file up to its current length. The handle must not be null, as it is used at once.
  end_ = handle_->len();
}

FileSlice::FileSlice(OwnedBytes bytes) : FileSlice(std::make_shared<const OwnedBytesHandle>(std::move(bytes))) {}

FileSlice FileSlice::slice(uint64_t start, uint64_t end) const {
  const uint64_t l = len();
  if (start > l) internal_fault("assertion failed: start <= orig_range.end");
  if (end < start) internal_fault("assertion failed: end >= start");
  if (end > l) internal_fault("assertion failed: end <= orig_range.end");
  // Arguments are relative to this slice: slice(10, 20) of a slice starting at 100 covers 110..120
  // of the file.
  return FileSlice(handle_, start_ + start, start_ + end);
}

FileSlice FileSlice::slice_from(uint64_t from) const {
  if (from > len()) internal_fault("assertion failed: start <= orig_range.end");
  return FileSlice(handle_, start_ + from, end_);
}

FileSlice FileSlice::slice_from_end(uint64_t n) const {
  // Tested before the subtraction below, which is unsigned and would wrap to a huge offset.
  if (n > len()) internal_fault("assertion failed: start <= orig_range.end");
  return slice_from(len() - n);
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(uint64_t right_len) const {
  if (right_len > len()) internal_fault("assertion failed: start <= orig_range.end");
  return split(len() - right_len);
}

IoResult<OwnedBytes> FileSlice::read_bytes() const { return handle_->read_bytes(start_, end_); }

IoResult<OwnedBytes> FileSlice::read_bytes_slice(uint64_t start, uint64_t end) const {
  // Checked against this slice and not left to the handle, which knows only the whole file and
  // could return bytes that lie beyond the slice.
  if (end > len()) {
    return fail(IoError(IoErrorKind::InvalidInput, "end of requested range exceeds the fileslice length (" +
                                                       std::to_string(end) + " > " + std::to_string(len()) + ")"));
  }
  if (start > end) {
    return fail(IoError(IoErrorKind::InvalidInput, "start of requested range is after its end"));
  }
  return handle_->read_bytes(start_ + start, start_ + end);
}

std::future<IoResult<OwnedBytes>> FileSlice::read_bytes_slice_async(uint64_t start, uint64_t end) const {
  // A bad range also arrives through the future, so the caller has one place to look for errors.
  if (end > len() || start > end) {
    std::promise<IoResult<OwnedBytes>> p;
    p.set_value(fail(IoError(IoErrorKind::InvalidInput, "`to` exceeds the fileslice length")));
    return p.get_future();
  }
  return handle_->read_bytes_async(start_ + start, start_ + end);
}

std::string FileSlice::debug() const {
  return "FileSlice(" + handle_->debug() + ", " + std::to_string(start_) + ".." + std::to_string(end_) + ")";
}

void FileSlice::drop_pages(uint64_t start, uint64_t end) const {
  // An end past the slice is clamped instead of refused, and a range that is then empty or
  // reversed does nothing.
  end = std::min(end, len());
  if (handle_ && start < end) handle_->drop_pages(start_ + start, start_ + end);
}

}  // namespace lumbra
