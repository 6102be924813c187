#include "lumbra/src/index/delete_queue.h"

#include <mutex>

namespace lumbra::index {

namespace {
detail::BlockTerms summarize(const std::vector<DeleteOperation>& ops) {
  detail::BlockTerms t;
  for (const DeleteOperation& op : ops) {
    t.max_opstamp = std::max(t.max_opstamp, op.opstamp);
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
  if (!t.all_terms) t.ranges.clear();
  return t;
}

std::shared_ptr<detail::DeleteBlock> make_block(std::vector<DeleteOperation> ops, std::shared_ptr<detail::DeleteQueueInner> q) {
  auto b = std::make_shared<detail::DeleteBlock>();
  b->terms = summarize(ops);
  b->operations = std::make_shared<const std::vector<DeleteOperation>>(std::move(ops));
  b->next = std::move(q);
  return b;
}
}  // namespace

DeleteQueue::DeleteQueue() : inner_(std::make_shared<detail::DeleteQueueInner>()) {}

void DeleteQueue::push(DeleteOperation op) {
  if (op.term) op.key_hash = detail::key_hash(op.term->serialized_value_bytes());
  std::unique_lock lk(inner_->mu);
  inner_->pending.push_back(std::move(op));
}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lk(inner_->mu);
    if (auto b = inner_->last_block.lock()) {
      const size_t n = b->operations->size();
      return DeleteCursor(std::move(b), n);
    }
  }
  std::unique_lock lk(inner_->mu);
  auto b = inner_->last_block.lock();
  if (!b) {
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
    if (auto* s = std::get_if<std::shared_ptr<detail::DeleteBlock>>(&block_->next)) {
      succ = *s;
    } else {
      auto q = std::get<std::shared_ptr<detail::DeleteQueueInner>>(block_->next);
      {
        std::unique_lock qlk(q->mu);
        if (q->pending.empty()) return false;
        std::vector<DeleteOperation> ops = std::move(q->pending);
        q->pending = {};
        succ = make_block(std::move(ops), q);
        q->last_block = succ;
      }
      block_->next = succ;
    }
  }
  block_ = std::move(succ);
  pos_ = 0;
  // A frozen block is never empty, but a chain of them is followed the same way.
  return load_next();
}

void DeleteCursor::skip_to(Opstamp target) {
  for (const DeleteOperation* op = get(); op && op->opstamp < target; op = get()) advance();
}

const detail::BlockTerms* DeleteCursor::rest_of_block(Opstamp target) {
  if (!load_next() || block_->terms.max_opstamp > target) return nullptr;
  return &block_->terms;
}

void DeleteCursor::skip_rest_of_block() {
  if (load_next()) pos_ = block_->operations->size();
}

}  // namespace lumbra::index
