// Blocks of prefix-compressed keys: the writer side (key entries, values, block framing) and the
// reader side (entry by entry, block by block).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/base/io_error.h"
#include "lumbra/base/write.h"
#include "lumbra/sorted/block_reader.h"
#include "lumbra/sorted/value.h"

namespace lumbra::sorted {

inline constexpr size_t BLOCK_LEN = 4000;
inline constexpr size_t COMPRESSION_THRESHOLD = 2048;

// Output buffered in 8192-byte chunks, counting every byte written through it.
class CountingBufferedWriter final : public Write {
 public:
  explicit CountingBufferedWriter(Write& inner) : inner_(&inner) { buf_.reserve(8192); }
  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  uint64_t written_bytes() const { return written_; }

 private:
  Write* inner_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

class DeltaWriter {
 public:
  DeltaWriter(Write& out, ValueKind kind);

  void write_suffix(size_t keep, std::span<const uint8_t> suffix);
  ValueWriter& values() { return values_; }
  size_t block_bytes() const { return block_.size(); }
  // Writes the current block; nothing (no range) when it holds no key.
  IoResult<std::optional<ByteRange>> flush_block();

  CountingBufferedWriter& output() { return out_; }

 private:
  CountingBufferedWriter out_;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> compressed_;
  ValueWriter values_;
};

class DeltaReader {
 public:
  DeltaReader(BlockReader blocks, ValueKind kind) : blocks_(std::move(blocks)), values_(kind) {}
  // An empty reader.
  explicit DeltaReader(ValueKind kind = ValueKind::None) : values_(kind) {}

  // Moves to the next key entry, reading the next block when this one is used up.
  IoResult<bool> advance();
  size_t keep() const { return keep_; }
  std::span<const uint8_t> suffix() const { return suffix_; }
  size_t index_in_block() const { return idx_; }
  // Value of the current entry; its presence was checked by advance().
  ByteRange range_value() const { return values_.range(idx_); }
  const BlockAddr& block_addr_value() const { return values_.block_addr(idx_); }

 private:
  BlockReader blocks_;
  ValueReader values_;
  std::span<const uint8_t> block_;
  size_t pos_ = 0;
  size_t idx_ = 0;
  size_t keep_ = 0;
  std::span<const uint8_t> suffix_;
  bool started_ = false;
};

// Rebuilds whole keys from the entries.
class SSTableReader {
 public:
  explicit SSTableReader(DeltaReader delta) : delta_(std::move(delta)) { key_.reserve(50); }
  IoResult<bool> advance();
  std::span<const uint8_t> key() const { return key_; }
  ByteRange range_value() const { return delta_.range_value(); }
  const BlockAddr& block_addr_value() const { return delta_.block_addr_value(); }

 private:
  DeltaReader delta_;
  std::vector<uint8_t> key_;
};

}  // namespace lumbra::sorted
