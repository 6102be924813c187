/*
 * Supplies the default walks for a weight that brings little more than a scorer. Each per-segment
 * walk makes a scorer at boost 1, runs it to its end and then asks walk_status how it went. The
 * loops themselves return nothing, so a read failure shows up only in that last check, after the
 * callback may already have received documents.
 */
#include "lumbra/src/query/query.h"

#include <array>

namespace lumbra::query {

LumbraError does_not_match(DocId doc) {
  return LumbraError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

LResult<void> read_failure(const IoError& e) { return fail(LumbraError(e)); }

void for_each_scorer(Scorer& s, const DocCallback& cb) {
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) cb(d, s.score());
}

void for_each_no_score_scorer(DocSet& s, const BatchCallback& cb) {
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buf;
  for (;;) {
    // A batch shorter than the buffer ends the walk, so the callback gets one last empty batch
    // when the documents fill the buffers exactly or there are none.
    size_t n = s.fill_buffer(buf);
    cb(std::span<const DocId>(buf.data(), n));
    if (n < COLLECT_BLOCK_BUFFER_LEN) break;
  }
}

void for_each_pruning_scorer(Scorer& s, Score threshold, const PruningCallback& cb) {
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) {
    Score sc = s.score();
    // The test is strict: at a threshold of 2.0 a score of 2.0 is dropped, while 2.5 reaches the
    // callback, whose answer is the threshold from then on.
    if (sc > threshold) threshold = cb(d, sc);
  }
}

void for_each_pruning_scorer_in(Scorer& s, DocRange range, Score threshold, const PruningCallback& cb) {
  if (range.begin >= range.end) return;
  DocId d = s.doc();
  // Seeks only forwards; a scorer already past the start of the range keeps its place.
  if (d < range.begin) d = s.seek(range.begin);
  for (; d < range.end && d != TERMINATED; d = s.advance()) {
    Score sc = s.score();
    if (sc > threshold) threshold = cb(d, sc);
  }
}

LResult<uint32_t> Weight::count(const SegmentView& reader) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  const AliveBitSet* alive = reader.alive_bitset();
  const uint32_t n = alive ? s->count(*alive) : s->count_including_deleted();
  // A count cut short by a read failure is discarded here in favour of the error.
  LUMBRA_TRY(walk_status(*s));
  return n;
}

LResult<void> Weight::for_each(const SegmentView& reader, const DocCallback& cb) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  for_each_scorer(*s, cb);
  return walk_status(*s);
}

LResult<void> Weight::for_each_no_score(const SegmentView& reader, const BatchCallback& cb) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  for_each_no_score_scorer(*s, cb);
  return walk_status(*s);
}

LResult<void> Weight::for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  for_each_pruning_scorer(*s, threshold, cb);
  return walk_status(*s);
}

LResult<void> Weight::for_each_pruning_in(DocRange range, Score threshold, const SegmentView& reader,
                                          const PruningCallback& cb) const {
  if (range.whole()) return for_each_pruning(threshold, reader, cb);
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  for_each_pruning_scorer_in(*s, range, threshold, cb);
  return walk_status(*s);
}

LResult<void> Weight::for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                                const SegmentStart& start, const PruningCallback& cb) const {
  for (size_t k = 0; k < segments.size(); ++k) {
    const Score threshold = start(k);
    // An error ends the whole walk, and start is not called for the later segments.
    LUMBRA_TRY(for_each_pruning(threshold, *segments[k], cb));
  }
  return {};
}

}  // namespace lumbra::query
