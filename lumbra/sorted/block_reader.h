// Reads the blocks of a sorted string table one at a time, decompressing them when flagged.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"

namespace lumbra::sorted {

// Decompressed blocks larger than this are refused: sizes come from the file and are checked
// before anything is allocated.
inline constexpr size_t MAX_BLOCK_CONTENT = 64u << 20;

class BlockReader {
 public:
  BlockReader() = default;
  explicit BlockReader(OwnedBytes bytes) { slices_.push_back(std::move(bytes)); }
  explicit BlockReader(std::deque<OwnedBytes> slices) : slices_(std::move(slices)) {}

  // Reads the next block into the block buffer; false at the end or at an end marker.
  IoResult<bool> read_block();
  // The current block's (decompressed) content.
  std::span<const uint8_t> buffer() const { return block_; }

 private:
  std::deque<OwnedBytes> slices_;
  std::vector<uint8_t> decompressed_;
  OwnedBytes current_;
  std::span<const uint8_t> block_;
};

// Decompresses one Zstandard frame, with the declared or discovered size capped.
IoResult<void> zstd_decompress(std::span<const uint8_t> frame, std::vector<uint8_t>& out);

}  // namespace lumbra::sorted
