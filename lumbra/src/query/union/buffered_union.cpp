/*
 * Merges several scorers into one ascending stream of documents by draining them a window at a
 * time. A refill starts the window at the lowest document that any scorer stands on, sets a bit
 * per match and adds up scores; advancing then pops bits from low to high. A score slot is nonzero
 * only while its bit is set, so whatever drops a bit must zero its slot too.
 */
#include "lumbra/src/query/union/buffered_union.h"

#include <algorithm>
#include <cmath>

namespace lumbra::query {

BufferedUnionScorer::BufferedUnionScorer(std::vector<ScorerPtr> scorers, bool sum_scores, uint32_t num_docs)
    : sum_(sum_scores), scores_(HORIZON, 0.0f) {
  if (num_docs > 0) {
    // Estimates the union as if clauses matched independently, with each hint cut to 0.8 of its
    // size. Two clauses of 500 in 1000 documents give a miss of 0.6 * 0.6 = 0.36, so a hint of
    // 640.
    double miss = 1.0;
    for (const auto& s : scorers)
      if (s->doc() != TERMINATED) miss *= 1.0 - 0.8 * double(s->size_hint()) / num_docs;
    double e = std::round((1.0 - miss) * num_docs);
    size_hint_ = static_cast<uint32_t>(std::clamp(std::min(e, double(num_docs)), 0.0, 4294967295.0));
  }
  for (auto& s : scorers) {
    if (s->doc() != TERMINATED) docsets_.push_back(std::move(s));
    else keep_if_failed(s, failed_);
  }
  // Leaves the scorer on its first document; with no live scorer, doc_ keeps its initial
  // TERMINATED.
  if (refill()) advance();
}

bool BufferedUnionScorer::refill() {
  if (docsets_.empty()) return false;
  DocId min_doc = TERMINATED;
  for (const auto& s : docsets_) min_doc = std::min(min_doc, s->doc());
  offset_ = min_doc;
  cursor_ = 0;
  DocId end = offset_ + HORIZON;
  for (size_t i = 0; i < docsets_.size();) {
    Scorer& s = *docsets_[i];
    // Stops each scorer on its first document at or past the window's end, which is where a later
    // refill picks it up.
    for (DocId d = s.doc(); d < end; d = s.advance()) {
      uint32_t delta = d - offset_;
      bits_[delta / 64] |= uint64_t{1} << (delta % 64);
      if (sum_) scores_[delta] += s.score();
    }
    if (s.doc() == TERMINATED) {
      // Erased in place: the others keep their clause order, the order their scores are summed
      // in, so a document scores the same to the bit here and in the pruned union.
      keep_if_failed(docsets_[i], failed_);
      docsets_.erase(docsets_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return true;
}

bool BufferedUnionScorer::advance_buffered() {
  while (cursor_ < bits_.size()) {
    uint64_t& w = bits_[cursor_];
    if (w) {
      unsigned low = static_cast<unsigned>(__builtin_ctzll(w));
      w &= w - 1;
      uint32_t delta = static_cast<uint32_t>(cursor_ * 64 + low);
      doc_ = offset_ + delta;
      score_ = scores_[delta];
      scores_[delta] = 0.0f;
      return true;
    }
    ++cursor_;
  }
  return false;
}

DocId BufferedUnionScorer::advance() {
  if (advance_buffered()) return doc_;
  if (!refill()) {
    doc_ = TERMINATED;
    return doc_;
  }
  // Cannot come up empty: the window starts at a live scorer's document, so bit 0 is set.
  advance_buffered();
  return doc_;
}

// Needed before refilling early, because refill only ORs bits and adds to scores, and leftovers
// would leak into the new window.
void BufferedUnionScorer::clear_window() {
  for (size_t w = cursor_; w < bits_.size(); ++w) {
    while (bits_[w]) {
      unsigned low = static_cast<unsigned>(__builtin_ctzll(bits_[w]));
      bits_[w] &= bits_[w] - 1;
      scores_[w * 64 + low] = 0.0f;
    }
  }
  cursor_ = bits_.size();
}

DocId BufferedUnionScorer::seek(DocId target) {
  if (doc_ >= target) return doc_;
  // Cannot wrap: target is past doc_, which is never below offset_.
  uint64_t gap = uint64_t{target} - offset_;
  if (gap < HORIZON) {
    size_t word = gap / 64;
    for (size_t w = cursor_; w < word; ++w) {
      while (bits_[w]) {
        unsigned low = static_cast<unsigned>(__builtin_ctzll(bits_[w]));
        bits_[w] &= bits_[w] - 1;
        scores_[w * 64 + low] = 0.0f;
      }
    }
    cursor_ = std::max(cursor_, word);
    // Masks the bits under target in its word. With offset_ 100 and target 230, gap is 130: word
    // 2, bit 2, so bits 0 and 1 are dropped.
    uint64_t below = (uint64_t{1} << (gap % 64)) - 1;
    uint64_t drop = bits_[cursor_] & below;
    while (drop) {
      unsigned low = static_cast<unsigned>(__builtin_ctzll(drop));
      drop &= drop - 1;
      scores_[cursor_ * 64 + low] = 0.0f;
    }
    bits_[cursor_] &= ~below;
    return advance();
  }
  clear_window();
  for (size_t i = 0; i < docsets_.size();) {
    if (docsets_[i]->seek(target) == TERMINATED) {
      keep_if_failed(docsets_[i], failed_);
      docsets_[i] = std::move(docsets_.back());
      docsets_.pop_back();
    } else {
      ++i;
    }
  }
  if (!refill()) {
    doc_ = TERMINATED;
    return doc_;
  }
  advance_buffered();
  return doc_;
}

}  // namespace lumbra::query
