/*
 * Gathers deletions in a pending list and freezes them into a block only when a cursor runs past
 * the last one. That cursor links the new block behind its own, and later cursors follow the link.
 * The newest block owns the queue while the queue refers to it weakly, so blocks live only as long
 * as something before them, a cursor or an earlier block, holds them. One shared byte count
 * follows queuing, freezing and freeing.
 */
#include "lumbra/src/index/delete_queue.h"

#include <mutex>

namespace lumbra::index {

namespace {
detail::BlockTerms summarize(const std::vector<DeleteOperation>& ops) {
  detail::BlockTerms t;
  for (const DeleteOperation& op : ops) {
    t.max_opstamp = std::max(t.max_opstamp, op.opstamp);
    // The highest opstamp is still gathered once the ranges are given up, as rest_of_block
    // compares it either way.
    if (!t.all_terms) continue;
    if (!op.term) {
      t.all_terms = false;
      continue;
    }
    const std::span<const uint8_t> key = op.term->serialized_value_bytes();
    auto r = std::find_if(t.ranges.begin(), t.ranges.end(), [&](const auto& x) { return x.field == op.term->field(); });
    if (r == t.ranges.end()) {
      if (t.ranges.size() == detail::BlockTerms::kMaxFields) {
        t.all_terms = false;
        continue;
      }
      t.ranges.push_back({op.term->field(), {key.begin(), key.end()}, {key.begin(), key.end()}});
      continue;
    }
    if (detail::key_less(key, r->min)) r->min.assign(key.begin(), key.end());
    if (detail::key_less(r->max, key)) r->max.assign(key.begin(), key.end());
  }
  // Partial ranges would leave some operations out, and a segment could be passed by wrongly.
  if (!t.all_terms) t.ranges.clear();
  return t;
}

uint64_t term_bytes(const DeleteOperation& op) { return op.term ? op.term->serialized_term().capacity() : 0; }

// Under the queue's lock; `ops` held `was_held` of the queue's count while they were pending.
std::shared_ptr<detail::DeleteBlock> make_block(std::vector<DeleteOperation> ops, std::shared_ptr<detail::DeleteQueueInner> q,
                                                uint64_t was_held = 0) {
  auto b = std::make_shared<detail::DeleteBlock>();
  // Frozen for good: the room left by the vector's doubling is given back.
  ops.shrink_to_fit();
  b->weight = ops.capacity() * sizeof(DeleteOperation);
  for (const DeleteOperation& op : ops) b->weight += term_bytes(op);
  b->held = q->held;
  // Swaps the pending share for the block's weight, which its destructor takes off again: 1000
  // held and a weight of 700 lower the count by 300. The branch keeps the unsigned difference from
  // wrapping.
  if (b->weight >= was_held) b->held->fetch_add(b->weight - was_held, std::memory_order_relaxed);
  else b->held->fetch_sub(was_held - b->weight, std::memory_order_relaxed);
  b->terms = summarize(ops);
  b->operations = std::make_shared<const std::vector<DeleteOperation>>(std::move(ops));
  b->next = std::move(q);
  return b;
}
}  // namespace

DeleteQueue::DeleteQueue() : inner_(std::make_shared<detail::DeleteQueueInner>()) {}

void DeleteQueue::push(DeleteOperation op) {
  if (op.term) op.key_hash = detail::key_hash(op.term->serialized_value_bytes());
  const uint64_t term = term_bytes(op);
  std::unique_lock lk(inner_->mu);
  const size_t room = inner_->pending.capacity();
  inner_->pending.push_back(std::move(op));
  // Counts new room, not used slots: growing from 4 to 8 slots adds four operations plus the term,
  // a push into spare room only the term.
  const uint64_t grown = (inner_->pending.capacity() - room) * sizeof(DeleteOperation) + term;
  inner_->pending_held += grown;
  inner_->held->fetch_add(grown, std::memory_order_relaxed);
}

uint64_t DeleteQueue::held_bytes() const { return inner_->held->load(std::memory_order_relaxed); }

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lk(inner_->mu);
    if (auto b = inner_->last_block.lock()) {
      const size_t n = b->operations->size();
      return DeleteCursor(std::move(b), n);
    }
  }
  std::unique_lock lk(inner_->mu);
  // Looked up again, since another thread may have made a block between the two locks.
  auto b = inner_->last_block.lock();
  if (!b) {
    // An empty block serves as the starting point; the cursor keeps it alive.
    b = make_block({}, inner_);
    inner_->last_block = b;
  }
  const size_t n = b->operations->size();
  return DeleteCursor(std::move(b), n);
}

bool DeleteCursor::load_next_block() {
  std::shared_ptr<detail::DeleteBlock> succ;
  {
    std::shared_lock lk(block_->next_mu);
    if (auto* s = std::get_if<std::shared_ptr<detail::DeleteBlock>>(&block_->next)) succ = *s;
  }
  if (!succ) {
    std::unique_lock lk(block_->next_mu);
    // Another cursor may have linked the successor while this one waited for the lock.
    if (auto* s = std::get_if<std::shared_ptr<detail::DeleteBlock>>(&block_->next)) {
      succ = *s;
    } else {
      auto q = std::get<std::shared_ptr<detail::DeleteQueueInner>>(block_->next);
      {
        // The queue's lock is taken inside the block's; keep that order wherever both are needed.
        std::unique_lock qlk(q->mu);
        // The cursor stays at the end of its block, so a later call picks up what is pushed
        // meanwhile.
        if (q->pending.empty()) return false;
        std::vector<DeleteOperation> ops = std::move(q->pending);
        q->pending = {};
        succ = make_block(std::move(ops), q, q->pending_held);
        q->pending_held = 0;
        q->last_block = succ;
      }
      block_->next = succ;
    }
  }
  // Comes after the locks are released, as it may free the old block and the mutex inside it.
  block_ = std::move(succ);
  pos_ = 0;
  // A frozen block is never empty, but a chain of them is followed the same way.
  return load_next();
}

void DeleteCursor::skip_to(Opstamp target) {
  // Relies on ascending stamps: with 3, 5, 8 and target 5 it stops on 5.
  for (const DeleteOperation* op = get(); op && op->opstamp < target; op = get()) advance();
}

const detail::BlockTerms* DeleteCursor::rest_of_block(Opstamp target) {
  if (!load_next() || block_->terms.max_opstamp > target) return nullptr;
  return &block_->terms;
}

void DeleteCursor::skip_rest_of_block() {
  // At the end of a block, load_next moves on first and the whole next block is skipped.
  if (load_next()) pos_ = block_->operations->size();
}

}  // namespace lumbra::index
