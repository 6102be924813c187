// Composite files: one byte stream per (field, idx) written back to back, then a table
// (VInt count; per entry VInt start delta, u32 field, VInt idx) and the table's u32 length.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lumbra/src/directory/directory.h"

namespace lumbra {

struct FileAddr {
  uint32_t field = 0;
  uint64_t idx = 0;
  friend bool operator==(const FileAddr&, const FileAddr&) = default;
};

struct FileAddrHash {
  size_t operator()(const FileAddr& a) const { return std::hash<uint64_t>()((uint64_t{a.field} << 40) ^ a.idx); }
};

class CompositeWrite {
 public:
  explicit CompositeWrite(WritePtr out) : out_(std::move(out)), counting_(*out_) {}
  // Everything written until the next stream belongs to this one. Opening an address twice is
  // a programming error (InternalFault).
  Write& for_field(uint32_t field) { return for_field_with_idx(field, 0); }
  Write& for_field_with_idx(uint32_t field, uint64_t idx);
  // Writes field's whole stream.
  IoResult<void> write_part(uint32_t field, std::span<const uint8_t> bytes);
  uint64_t written_bytes() const { return counting_.written_bytes(); }
  IoResult<void> close() &&;

 private:
  WritePtr out_;
  CountingWriter counting_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  static IoResult<CompositeFile> open(const FileSlice& body);
  static CompositeFile empty() { return CompositeFile(); }
  std::optional<FileSlice> open_read(uint32_t field) const { return open_read_with_idx(field, 0); }
  std::optional<FileSlice> open_read_with_idx(uint32_t field, uint64_t idx) const;
  size_t num_parts() const { return index_.size(); }
  const FileSlice& data() const { return data_; }

 private:
  FileSlice data_;
  std::unordered_map<FileAddr, std::pair<uint64_t, uint64_t>, FileAddrHash> index_;
};

}  // namespace lumbra
