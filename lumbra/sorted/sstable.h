// Sorted string tables: byte-string keys in strictly increasing order, each with an ordinal
// (0, 1, 2 ...) and a value of the table's kind, in prefix-compressed blocks with a block index.
//
// File: blocks, u32 0 end marker, block index, u64 index transducer length, u64 index offset,
// u64 number of terms, u32 version (3).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lumbra/automata/stream.h"
#include "lumbra/base/file_slice.h"
#include "lumbra/base/io_error.h"
#include "lumbra/base/write.h"
#include "lumbra/sorted/delta.h"
#include "lumbra/sorted/index.h"
#include "lumbra/sorted/value.h"

namespace lumbra::sorted {

inline constexpr uint32_t SSTABLE_VERSION = 3;
inline constexpr size_t FOOTER_LEN = 20;

using KeyBound = automata::KeyBound;

class SSTableWriter {
 public:
  // Writes nothing until the first block is full; `out` must outlive the writer.
  SSTableWriter(Write& out, ValueKind kind);

  // Keys must strictly increase (a caller error otherwise: the process stops with a fault).
  IoResult<void> insert(std::span<const uint8_t> key);
  IoResult<void> insert_range(std::span<const uint8_t> key, ByteRange value);
  IoResult<void> insert_block_addr(std::span<const uint8_t> key, const BlockAddr& value);
  // Last block, end marker, index and footer; flushes the output. Returns the bytes written.
  IoResult<uint64_t> finish();

  uint64_t num_terms() const { return num_terms_; }

 private:
  void insert_key(std::span<const uint8_t> key);
  IoResult<void> after_value();
  IoResult<void> flush_and_index();

  DeltaWriter delta_;
  IndexBuilder index_;
  std::vector<uint8_t> previous_key_;
  uint64_t first_ordinal_of_block_ = 0;
  uint64_t num_terms_ = 0;
  size_t block_len_ = BLOCK_LEN;
};

// Builds a value-less table in memory from keys already sorted and unique.
IoResult<std::vector<uint8_t>> write_keys(std::span<const std::vector<uint8_t>> keys);

// Result of a key lookup: the key's own ordinal, or the ordinal it would take.
struct TermOrdHit {
  enum class Kind : uint8_t { Exact, Next };
  Kind kind;
  uint64_t ordinal;
  static TermOrdHit exact(uint64_t o) { return {Kind::Exact, o}; }
  static TermOrdHit next(uint64_t o) { return {Kind::Next, o}; }
  bool operator==(const TermOrdHit&) const = default;
};

struct OrdBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  uint64_t value = 0;
  static OrdBound included(uint64_t v) { return {Kind::Included, v}; }
  static OrdBound excluded(uint64_t v) { return {Kind::Excluded, v}; }
  static OrdBound unbounded() { return {}; }
  bool operator==(const OrdBound&) const = default;
};

// The bounds of all keys starting with `prefix`.
std::pair<KeyBound, KeyBound> prefix_range(std::span<const uint8_t> prefix);

class Dictionary;

// Keys of a key range with their ordinals and values, in order.
class Streamer {
 public:
  IoResult<bool> advance();
  std::span<const uint8_t> key() const { return reader_.key(); }
  uint64_t term_ord() const { return ord_; }
  ByteRange range_value() const { return reader_.range_value(); }

 private:
  friend class Dictionary;
  Streamer(SSTableReader reader, uint64_t first_ord, KeyBound lower, KeyBound upper)
      : reader_(std::move(reader)), next_ord_(first_ord), lower_(std::move(lower)), upper_(std::move(upper)) {}
  SSTableReader reader_;
  uint64_t next_ord_;
  uint64_t ord_ = 0;
  KeyBound lower_;
  KeyBound upper_;
  bool done_ = false;
};

// An opened table (the column store's dictionaries and column directories).
class Dictionary {
 public:
  // Footer, version check and block index. Damaged indexes report InvalidData "SSTable corruption".
  static IoResult<Dictionary> open(const FileSlice& file, ValueKind kind);
  static IoResult<Dictionary> open_from_bytes(OwnedBytes bytes, ValueKind kind);
  // A dictionary without keys.
  static Dictionary empty(ValueKind kind);

  uint64_t num_terms() const { return num_terms_; }
  ValueKind value_kind() const { return kind_; }
  const SSTableIndex& index() const { return index_; }

  IoResult<TermOrdHit> find_term_ordinal(std::span<const uint8_t> key) const;
  // The key of an ordinal, decoding only the block that holds it; false past the last ordinal.
  IoResult<bool> ord_to_term(uint64_t ordinal, std::vector<uint8_t>& out) const;
  // Ordinal of a key within a block, scanning entries without rebuilding keys.
  static IoResult<TermOrdHit> scan_block_for_key(std::span<const uint8_t> key, DeltaReader& block);
  IoResult<std::pair<OrdBound, OrdBound>> key_bounds_to_ordinal_bounds(const KeyBound& lower,
                                                                       const KeyBound& upper) const;
  // Reads the blocks that may hold the range (and, with a limit, no further than the block holding
  // the limit-th key past the first block's start). Keys outside the bounds are the caller's to drop.
  IoResult<DeltaReader> delta_reader_for_key_range(const KeyBound& lower, const KeyBound& upper,
                                                   std::optional<uint64_t> limit) const;
  // Keys within the bounds with their ordinals.
  IoResult<Streamer> range_stream(const KeyBound& lower, const KeyBound& upper) const;
  // All keys in order, ordinals from 0.
  IoResult<Streamer> stream() const { return range_stream(KeyBound::unbounded(), KeyBound::unbounded()); }

 private:
  Dictionary(FileSlice blocks, SSTableIndex index, uint64_t num_terms, ValueKind kind)
      : blocks_(std::move(blocks)), index_(std::move(index)), num_terms_(num_terms), kind_(kind) {}
  IoResult<OwnedBytes> read_range(uint64_t start, uint64_t end) const;

  FileSlice blocks_;
  SSTableIndex index_;
  uint64_t num_terms_;
  ValueKind kind_;
};

}  // namespace lumbra::sorted
