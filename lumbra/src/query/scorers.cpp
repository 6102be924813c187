/*
 * Steps through the ids 0 to max_doc - 1 of a segment, deleted ones included, at score 1, and
 * applies boost factors on top. A weight opens a scorer per segment; AllWeight's count and
 * for_each variants answer from the segment without a boost. Boosts reach scorers as a multiplied
 * argument, but explanations are multiplied on the way back up.
 */
#include "lumbra/src/query/scorers.h"

#include <charconv>
#include <cmath>

namespace lumbra::query {

DocId AllScorer::advance() {
  if (doc_ == TERMINATED) return doc_;
  doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
  return doc_;
}

DocId AllScorer::seek(DocId target) {
  doc_ = target < max_doc_ ? target : TERMINATED;
  return doc_;
}

std::pair<bool, DocId> AllScorer::seek_exact(DocId target) {
  // Without this guard, a finished scorer asked for TERMINATED would report the end marker as a
  // match.
  if (target >= TERMINATED) return {false, target};
  if (doc_ < target) seek(target);
  return {doc_ == target, doc_};
}

size_t AllScorer::fill_buffer(BatchBuffer buffer) {
  if (doc_ == TERMINATED) return 0;
  // Strictly less, so a full batch leaves doc_ on a real document. With exactly one buffer's worth
  // left, the tail loop below fills the buffer and ends the scorer.
  if (doc_ + COLLECT_BLOCK_BUFFER_LEN < max_doc_) {
    for (size_t i = 0; i < COLLECT_BLOCK_BUFFER_LEN; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += COLLECT_BLOCK_BUFFER_LEN;
    return COLLECT_BLOCK_BUFFER_LEN;
  }
  size_t n = 0;
  for (DocId d = doc_; d < max_doc_; ++d) buffer[n++] = d;
  doc_ = TERMINATED;
  return n;
}

uint32_t AllScorer::count(const AliveBitSet& alive) {
  if (doc_ == TERMINATED) return 0;
  uint32_t n = 0;
  for (DocId d = doc_; d < max_doc_; ++d)
    if (alive.is_alive(d)) ++n;
  doc_ = TERMINATED;
  return n;
}

uint32_t AllScorer::count_including_deleted() {
  if (doc_ == TERMINATED) return 0;
  uint32_t n = max_doc_ - doc_;
  doc_ = TERMINATED;
  return n;
}

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[128];
  // to_chars writes no terminating zero, so the length comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

LResult<WeightPtr> AllQuery::weight(const EnableScoring&) const { return WeightPtr(std::make_unique<AllWeight>()); }

LResult<ScorerPtr> AllWeight::scorer(const SegmentView& reader, float boost) const {
  ScorerPtr s = std::make_unique<AllScorer>(0, reader.max_doc());
  // At boost 1 the bare scorer is returned, so its kind() still reads All.
  if (boost != 1.0f) s = std::make_unique<BoostScorer>(std::move(s), boost);
  return s;
}

LResult<Explanation> AllWeight::explain(const SegmentView& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return fail(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

LResult<uint32_t> AllWeight::count(const SegmentView& reader) const {
  if (const AliveBitSet* alive = reader.alive_bitset()) return AllScorer(0, reader.max_doc()).count(*alive);
  return reader.max_doc();
}

LResult<void> AllWeight::for_each(const SegmentView& reader, const DocCallback& cb) const {
  for (DocId d = 0; d < reader.max_doc(); ++d) cb(d, 1.0f);
  return {};
}

LResult<void> AllWeight::for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const {
  // The callback returns the next threshold. Ties are skipped: from 0.5, a callback returning 1
  // gets no further documents.
  for (DocId d = 0; d < reader.max_doc(); ++d)
    if (threshold < 1.0f) threshold = cb(d, 1.0f);
  return {};
}

LResult<WeightPtr> BoostQuery::weight(const EnableScoring& mode) const {
  LUMBRA_TRY_ASSIGN(WeightPtr inner, query_->weight(mode));
  if (!mode.is_scoring_enabled()) return inner;
  return WeightPtr(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

LResult<Explanation> BoostWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(Explanation inner, inner_->explain(reader, doc));
  // The inner value is read before the move below.
  Explanation e("Boost x" + float_text(boost_) + " of ...", inner.value() * boost_);
  e.add_detail(std::move(inner));
  return e;
}

}  // namespace lumbra::query
