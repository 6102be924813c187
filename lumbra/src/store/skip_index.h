// The document store's layered skip index: checkpoints (doc range, byte range) packed by eight
// into checkpoint blocks; each higher layer has one checkpoint per block of the layer below.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"

namespace lumbra {

struct StoreCheckpoint {
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;
  bool follows(const StoreCheckpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  friend bool operator==(const StoreCheckpoint&, const StoreCheckpoint&) = default;
};

inline constexpr size_t kCheckpointsPerBlock = 8;

void encode_checkpoint_block(const std::vector<StoreCheckpoint>& cps, std::vector<uint8_t>& out);
// Decodes the block at `pos` of `bytes`, advancing pos.
IoResult<std::vector<StoreCheckpoint>> decode_checkpoint_block(std::span<const uint8_t> bytes, size_t& pos);

class SkipIndexBuilder {
 public:
  // Checkpoints must follow one another (a programming error otherwise).
  void insert(StoreCheckpoint cp);
  void serialize_into(std::vector<uint8_t>& out) &&;

 private:
  struct Layer {
    std::vector<uint8_t> buffer;
    std::vector<StoreCheckpoint> pending;
  };
  std::vector<Layer> layers_;  // finest first
};

class SkipIndex {
 public:
  SkipIndex() = default;
  static IoResult<SkipIndex> open(OwnedBytes bytes);
  // The finest-layer checkpoint holding doc, or none.
  std::optional<StoreCheckpoint> seek(uint32_t doc) const;
  // The finest layer's checkpoints, in order; decoding stops at a damaged block.
  std::vector<StoreCheckpoint> checkpoints() const;
  size_t num_layers() const { return layers_.size(); }

 private:
  std::vector<OwnedBytes> layers_;  // coarsest first
};

}  // namespace lumbra
