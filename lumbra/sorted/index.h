// The block index of a sorted string table: which block may hold a key, which block holds an
// ordinal, and where each block lies. Written as version 3 (a transducer from shortened block keys
// to block numbers plus block addresses fitted by straight lines); version 2 is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "lumbra/automata/fst.h"
#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"
#include "lumbra/base/write.h"
#include "lumbra/sorted/value.h"

namespace lumbra::sorted {

inline constexpr size_t BLOCKS_PER_GROUP = 128;
inline constexpr size_t GROUP_META_LEN = 36;

// Length of the longest common prefix of two byte strings.
size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Shortens `left` (a block's last key) into a separator that is still smaller than `right`.
void shorten_key(std::vector<uint8_t>& left, std::span<const uint8_t> right);

class IndexBuilder {
 public:
  void add_block(std::span<const uint8_t> last_key, ByteRange range, uint64_t first_ordinal);
  void shorten_block_last_key(std::span<const uint8_t> next_key);
  size_t len() const { return entries_.size(); }
  const std::vector<std::pair<std::vector<uint8_t>, BlockAddr>>& entries() const { return entries_; }
  // Version 3 index body; returns the transducer's length (0 and nothing written below 2 blocks).
  IoResult<uint64_t> serialize(Write& out) const;

 private:
  std::vector<std::pair<std::vector<uint8_t>, BlockAddr>> entries_;
};

// Encodes block addresses in groups of 128.
class BlockAddrStoreWriter {
 public:
  IoResult<void> add_block_addr(const BlockAddr& a);
  IoResult<void> flush_block_addr_block();
  const std::vector<uint8_t>& metas() const { return metas_; }
  const std::vector<uint8_t>& addresses() const { return data_; }

 private:
  std::vector<BlockAddr> pending_;
  std::vector<uint8_t> metas_;
  std::vector<uint8_t> data_;
};

struct GroupMeta {
  uint64_t offset = 0;
  uint64_t ref_start = 0;
  uint64_t ref_ordinal = 0;
  uint32_t range_slope = 0;
  uint32_t ordinal_slope = 0;
  uint8_t ordinal_bits = 0;
  uint8_t range_bits = 0;
  uint16_t num_blocks_minus_one = 0;
};

GroupMeta decode_group_meta(const uint8_t* p);
// Block `pos` of a group, or nothing when the group's bytes cannot hold it.
std::optional<BlockAddr> deserialize_block_addr(const GroupMeta& meta, std::span<const uint8_t> data, size_t pos);

class SSTableIndex {
 public:
  // A table of fewer than two blocks: one block from 0 to the index offset.
  static SSTableIndex empty(uint64_t index_offset);
  // `region` is the index without its trailing transducer length.
  static IoResult<SSTableIndex> load_v3(OwnedBytes region, uint64_t fst_len);
  static IoResult<SSTableIndex> load_v2(OwnedBytes region);

  // First block whose index key is >= key.
  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  std::optional<BlockAddr> get_block_with_key(std::span<const uint8_t> key) const;
  // Last block whose first ordinal is <= ordinal.
  uint64_t locate_with_ord(uint64_t ordinal) const;
  std::optional<BlockAddr> get_block(uint64_t block) const;

 private:
  struct V2 {
    std::vector<std::pair<std::vector<uint8_t>, BlockAddr>> entries;
  };
  struct V3 {
    automata::Fst fst;
    OwnedBytes metas;
    OwnedBytes addresses;
    size_t num_groups() const { return metas.size() / GROUP_META_LEN; }
  };
  struct Empty {
    BlockAddr block;
  };
  explicit SSTableIndex(std::variant<Empty, V2, V3> v) : v_(std::move(v)) {}
  static std::optional<BlockAddr> v3_block(const V3& v, uint64_t block);
  static std::pair<uint64_t, std::optional<BlockAddr>> v3_binary_search_ord(const V3& v, uint64_t ordinal);
  std::variant<Empty, V2, V3> v_;
};

}  // namespace lumbra::sorted
