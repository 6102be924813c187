// Streams sorted keys with 64-bit values into transducer bytes, sharing equal suffix nodes through
// a bounded cache, so memory stays bounded by the key length.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/automata/error.h"
#include "lumbra/automata/node.h"
#include "lumbra/base/write.h"

namespace lumbra::automata {

// Bounded cache of compiled nodes: buckets of most-recently-used cells. A bucket's cells keep only
// a hash tag and the address, so a lookup reads one cache line unless a tag matches; the node itself
// sits in a slot of its own, compared only on a tag match.
class Registry {
 public:
  Registry(size_t buckets, size_t cells_per_bucket);

  struct Lookup {
    bool found = false;
    uint64_t addr = 0;  // found: the shared node's address
    size_t cell = 0;    // not found: the cell to fill once the node is written
  };
  Lookup find(const BuilderNode& node);
  void fill(size_t cell, uint64_t addr) { hot()[cell].addr = addr; }

 private:
  static constexpr size_t INLINE_TRANS = 3;
  // Tag: the node's hash with its low byte replaced by the index of its slot within the bucket.
  struct Cell {
    uint64_t tag = 0;
    uint64_t addr = NONE_ADDRESS;
  };
  struct Out {
    uint64_t output;
    uint64_t addr;
  };
  // A node with up to INLINE_TRANS transitions fits one cache line; larger ones spill. Left
  // uninitialised on purpose: a slot is read only after a filled cell points at it, and untouched
  // pages then cost nothing for small dictionaries.
  struct alignas(64) Slot {
    uint64_t final_output;
    uint32_t ntrans;
    bool is_final;
    uint8_t inputs[INLINE_TRANS];
    Out outs[INLINE_TRANS];
  };
  Cell* hot() { return cells_.data() + hot_off_; }
  bool same(size_t slot, const BuilderNode& node) const;
  void store(size_t slot, const BuilderNode& node);

  size_t buckets_;
  size_t per_bucket_;
  std::vector<Cell> cells_;  // over-allocated so buckets start on a cache line
  size_t hot_off_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::vector<Transition>> spill_;  // by slot, made on the first node too large to inline
};

uint64_t registry_hash(const BuilderNode& node);

class FstBuilder {
 public:
  // Writes the header (version 2, type) to the sink, which must outlive the builder.
  static FstResult<FstBuilder> create(Write& sink, uint64_t type = 0);

  FstBuilder(FstBuilder&&) = default;
  FstBuilder& operator=(FstBuilder&&) = default;

  // Keys must strictly increase; a key error leaves the builder as it was.
  FstResult<void> insert(std::span<const uint8_t> key, uint64_t output);
  // Freezes the remaining nodes and writes the footer; returns the total bytes written.
  FstResult<uint64_t> finish();

  uint64_t len() const { return key_count_; }
  uint64_t bytes_written() const { return written_; }

 private:
  struct Pending {
    uint8_t input;
    uint64_t output;
  };
  struct Unfinished {
    BuilderNode node;
    std::optional<Pending> last;
  };
  FstBuilder(Write& sink);

  // Bytes go to the sink in chunks of about kPendingBytes; the builder's addresses count them as
  // written when they are made.
  static constexpr size_t kPendingBytes = 64 * 1024;
  IoResult<void> write(std::span<const uint8_t> b);
  IoResult<void> flush_pending();
  FstResult<void> freeze_deeper_than(size_t depth);
  void add_transition(Unfinished& u, uint64_t addr);
  FstResult<uint64_t> compile(const BuilderNode& node);
  void push_empty(bool is_final);

  Write* sink_;
  uint64_t written_ = 0;
  std::vector<Unfinished> stack_;
  size_t depth_ = 0;  // nodes of stack_ in use; the rest are kept for their storage
  Registry registry_;
  std::optional<std::vector<uint8_t>> last_key_;
  uint64_t last_addr_ = NONE_ADDRESS;
  uint64_t key_count_ = 0;
  std::vector<uint8_t> pending_;
};

// Builds a transducer in memory from keys already sorted and unique.
FstResult<std::vector<uint8_t>> build_fst(std::span<const std::pair<std::vector<uint8_t>, uint64_t>> items);

}  // namespace lumbra::automata
