// The document store of a segment (".store"): compressed blocks of stored documents, a layered
// skip index of checkpoints and a 28-byte footer (version u32, skip-index offset u64,
// compressor id u8, 15 reserved bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lumbra/base/bitset.h"
#include "lumbra/base/file_slice.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/directory/directory.h"
#include "lumbra/src/store/compressors.h"
#include "lumbra/src/store/skip_index.h"
#include "lumbra/src/store/stored_doc.h"

namespace lumbra {

inline constexpr size_t kDocStoreFooterSize = 28;
inline constexpr size_t kDefaultDocStoreBlockSize = 16384;
inline constexpr size_t kDefaultDocStoreCacheBlocks = 100;

struct StoreCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
};

class StoreReader {
 public:
  // cache_blocks 0 means every read decompresses its block.
  static IoResult<StoreReader> open(const FileSlice& store_file, size_t cache_blocks);

  LResult<StoredDoc> get(uint32_t doc) const;
  LResult<CompactDoc> get_compact(uint32_t doc) const;
  LResult<OwnedBytes> get_document_bytes(uint32_t doc) const;
  IoResult<OwnedBytes> read_block(const StoreCheckpoint& cp) const;
  std::vector<StoreCheckpoint> block_checkpoints() const { return inner_->skip.checkpoints(); }
  // Calls f for every document from 0 to the last one that alive (if given) keeps, in order;
  // f returns false to stop.
  void iter_raw(const AliveBitSet* alive, const std::function<bool(uint32_t, LResult<OwnedBytes>)>& f) const;

  Compressor compressor() const { return inner_->compressor; }
  uint32_t doc_store_version() const { return inner_->version; }
  const FileSlice& block_area() const { return inner_->blocks; }
  StoreCacheStats cache_stats() const;

 private:
  struct Inner {
    Compressor compressor = Compressor::Lz4;
    uint32_t version = 2;
    FileSlice blocks;
    SkipIndex skip;
    size_t cache_capacity = 0;
    mutable std::mutex mu;
    mutable std::list<std::pair<uint64_t, OwnedBytes>> lru;  // most recent first
    mutable std::unordered_map<uint64_t, std::list<std::pair<uint64_t, OwnedBytes>>::iterator> map;
    mutable StoreCacheStats stats;
  };
  LResult<OwnedBytes> doc_in_block(const OwnedBytes& block, uint32_t pos) const;
  std::shared_ptr<Inner> inner_;
};

class StoreWriter {
 public:
  StoreWriter(WritePtr out, Compressor compressor, size_t block_size, bool dedicated_thread);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;

  IoResult<void> store_document(const Schema& schema, const StoredDoc& doc);
  IoResult<void> store_document(const Schema& schema, const CompactDoc& doc);
  IoResult<void> store_bytes(std::span<const uint8_t> doc_bytes);
  // Appends a whole store's blocks unchanged (same compressor expected by the caller).
  IoResult<void> stack(const StoreReader& reader);
  IoResult<void> close() &&;
  // The open block's buffers, which the segment's memory budget covers.
  uint64_t mem_usage() const { return block_.capacity() + 4 * offsets_.capacity(); }

  class BlockCompressor;

 private:
  struct Channel;
  IoResult<void> check_flush_block();
  IoResult<void> finish_block();
  IoResult<void> send_failed();

  std::vector<uint8_t> block_;
  std::vector<uint32_t> offsets_;
  size_t block_size_;
  std::unique_ptr<BlockCompressor> compressor_;  // same-thread mode
  std::shared_ptr<Channel> channel_;              // dedicated-thread mode
  std::thread thread_;
  bool joined_ = false;
  std::vector<uint8_t> scratch_;
};

}  // namespace lumbra
