// Queued deletions, read by many cursors at their own pace. Operations are frozen into shared,
// immutable blocks linked forward; a block is freed once no cursor can reach it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/query/query.h"

namespace lumbra::index {

struct DeleteOperation {
  Opstamp opstamp = 0;
  // Built with scoring disabled; enumerates the documents this deletion removes in a segment.
  // Left empty for a term of an indexed field: the weight is made from `term` where it runs, so
  // the operations queued until a commit hold no more than their terms.
  std::shared_ptr<const query::Weight> target;
  // Set when `target` looks the term up in the field's term dictionary: a segment whose terms of
  // that field all sort before or after it holds nothing to remove, and is passed by unopened.
  std::optional<Term> term;
  // The hash of the term's key, taken once when queued: every segment's term filter is probed
  // with it, and a commit probes every segment.
  uint64_t key_hash = 0;
};

class DeleteQueue;

namespace detail {
struct DeleteQueueInner;
struct DeleteBlock;

// What the operations of a frozen block look up: per field the smallest and largest term key.
// A segment whose terms lie outside all of them passes the whole block by at once.
struct BlockTerms {
  static constexpr size_t kMaxFields = 4;
  Opstamp max_opstamp = 0;
  // Every operation carries a term, on at most kMaxFields fields.
  bool all_terms = true;
  struct Range {
    Field field;
    std::vector<uint8_t> min, max;
  };
  std::vector<Range> ranges;
};

// The hash the segments' term filters are built and probed with.
inline uint64_t key_hash(std::span<const uint8_t> key) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Term keys in the order of the term dictionaries: bytewise.
inline bool key_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}
}  // namespace detail

class DeleteCursor {
 public:
  // The operation under the cursor, without moving it.
  const DeleteOperation* get();
  bool advance();
  // Moves past every operation stamped below `target`.
  void skip_to(Opstamp target);
  // What the operations left in the current block look up, when none is stamped above `target`;
  // null otherwise and at the end of the queue.
  const detail::BlockTerms* rest_of_block(Opstamp target);
  void skip_rest_of_block();

 private:
  friend class DeleteQueue;
  explicit DeleteCursor(std::shared_ptr<detail::DeleteBlock> b, size_t pos) : block_(std::move(b)), pos_(pos) {}
  bool load_next();
  bool load_next_block();
  std::shared_ptr<detail::DeleteBlock> block_;
  size_t pos_ = 0;
};

class DeleteQueue {
 public:
  DeleteQueue();
  void push(DeleteOperation op);
  // Sees every operation not yet frozen into a block, and all later ones.
  DeleteCursor cursor() const;
  // The memory the operations a cursor may still reach hold: they are kept until every segment
  // written before them has applied them, at the commit, and grow with the documents replaced.
  uint64_t held_bytes() const;

 private:
  friend class DeleteCursor;
  explicit DeleteQueue(std::shared_ptr<detail::DeleteQueueInner> i) : inner_(std::move(i)) {}
  std::shared_ptr<detail::DeleteQueueInner> inner_;
};

namespace detail {
struct DeleteQueueInner {
  std::shared_mutex mu;
  std::vector<DeleteOperation> pending;
  std::weak_ptr<DeleteBlock> last_block;
  // Of the pending operations and of the blocks not freed yet; the blocks outlive the queue.
  std::shared_ptr<std::atomic<uint64_t>> held = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t pending_held = 0;
};

struct DeleteBlock {
  ~DeleteBlock() {
    if (held) held->fetch_sub(weight, std::memory_order_relaxed);
  }
  std::shared_ptr<std::atomic<uint64_t>> held;
  uint64_t weight = 0;
  std::shared_ptr<const std::vector<DeleteOperation>> operations;
  BlockTerms terms;
  std::shared_mutex next_mu;
  // Writer state (no successor yet) holds the queue; closed holds the successor.
  std::variant<std::shared_ptr<DeleteQueueInner>, std::shared_ptr<DeleteBlock>> next;
};
}  // namespace detail

// The common case inline: a commit walks every segment's cursor through the same operations.
inline bool DeleteCursor::load_next() { return pos_ < block_->operations->size() || load_next_block(); }

inline const DeleteOperation* DeleteCursor::get() {
  if (!load_next()) return nullptr;
  return &(*block_->operations)[pos_];
}

inline bool DeleteCursor::advance() {
  if (!load_next()) return false;
  ++pos_;
  return true;
}

}  // namespace lumbra::index
