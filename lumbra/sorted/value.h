// Per-block value encodings of a sorted string table: none, contiguous byte ranges, block addresses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumbra/base/io_error.h"

namespace lumbra::sorted {

enum class ValueKind : uint8_t { None, Range, BlockAddr };

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end > start ? end - start : 0; }
  bool operator==(const ByteRange&) const = default;
};

struct BlockAddr {
  ByteRange byte_range;
  uint64_t first_ordinal = 0;
  bool operator==(const BlockAddr&) const = default;
};

class ValueWriter {
 public:
  explicit ValueWriter(ValueKind kind) : kind_(kind) {}
  ValueKind kind() const { return kind_; }
  // Each range of a block must start where the previous one ended.
  void write_range(ByteRange r);
  void write_block_addr(const BlockAddr& a);
  // Appends this block's values and clears them.
  void serialize_block(std::vector<uint8_t>& out);

 private:
  ValueKind kind_;
  std::vector<uint64_t> boundaries_;
  std::vector<BlockAddr> addrs_;
};

class ValueReader {
 public:
  explicit ValueReader(ValueKind kind) : kind_(kind) {}
  ValueKind kind() const { return kind_; }
  // Decodes one block's values from the start of data; returns the bytes used.
  IoResult<size_t> load(std::span<const uint8_t> data);
  size_t len() const;
  ByteRange range(size_t i) const { return ranges_[i]; }
  const BlockAddr& block_addr(size_t i) const { return addrs_[i]; }

 private:
  ValueKind kind_;
  std::vector<ByteRange> ranges_;
  std::vector<BlockAddr> addrs_;
};

}  // namespace lumbra::sorted
