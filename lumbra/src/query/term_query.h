// A single term of one field, scored with BM25.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "lumbra/base/owned_bytes.h"
#include "lumbra/src/query/query.h"

namespace lumbra::query {

// One object kept between the segments of a search: a scorer hands it back here when it ends, and
// the next segment's scorer takes it again instead of allocating.
template <class T>
class Spare {
 public:
  Spare() = default;
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
  ~Spare() { delete kept_.load(std::memory_order_relaxed); }
  std::unique_ptr<T> take() { return std::unique_ptr<T>(kept_.exchange(nullptr)); }
  // Segments searched in parallel may give back two; one is kept.
  void give(std::unique_ptr<T> p) { delete kept_.exchange(p.release()); }

 private:
  std::atomic<T*> kept_{nullptr};
};

// A term's cursor (it holds its decoded blocks, two kilobytes). A kept cursor may still point into a
// segment that is gone (it borrowed that segment's bytes): it is only ever reopened, and reopening
// resets every field.
using SpareCursor = Spare<TermPostings>;

class TermScorer final : public Scorer {
 public:
  // own_average and shorter: how stored block bounds written under another average are read (see
  // BlockBounds); 0 and 1 when the segment's average is the search's. spare, when set, takes the
  // postings back at the end.
  // no_lengths: the segment keeps no lengths for the field (norms is a constant stand-in).
  TermScorer(std::unique_ptr<TermPostings> postings, fieldnorm::FieldNormReader norms, Bm25Weight weight,
             float own_average = 0.0f, float shorter = 1.0f, std::shared_ptr<SpareCursor> spare = nullptr,
             bool no_lengths = false)
      : postings_(std::move(postings)), norms_(std::move(norms)), weight_(std::move(weight)),
        bounds_{&weight_, own_average, shorter, no_lengths}, spare_(std::move(spare)) {}
  ~TermScorer() override {
    if (spare_ && postings_) spare_->give(std::move(postings_));
  }
  TermScorer(const TermScorer&) = delete;
  TermScorer& operator=(const TermScorer&) = delete;
  ScorerKind kind() const override { return ScorerKind::Term; }
  DocId advance() override { return postings_->advance(); }
  DocId seek(DocId target) override { return postings_->seek(target); }
  std::pair<bool, DocId> seek_exact(DocId target) override;
  DocId doc() const override { return postings_->doc(); }
  uint32_t size_hint() const override { return postings_->doc_freq(); }
  Score score() override { return weight_.score(fieldnorm_id(), term_freq()); }
  Score score_of(DocId d, uint32_t term_freq) const { return weight_.score(norms_.fieldnorm_id(d), term_freq); }
  float weight() const { return weight_.weight(); }
  // score_of in two steps, for terms that read lengths alike (reads_lengths_as): one reads a
  // document's length id and its frequency's part, and each multiplies that part by its weight.
  uint8_t fieldnorm_id_of(DocId d) const { return norms_.fieldnorm_id(d); }
  float tf_part_of(uint8_t fieldnorm_id, uint32_t term_freq) const { return weight_.tf_part(fieldnorm_id, term_freq); }
  // Whether o's tf_part_of gives this term's for every document: the same lengths, the same table.
  bool reads_lengths_as(const TermScorer& o) const {
    return norms_.reads_same(o.norms_) &&
           (&weight_.norm_cache() == &o.weight_.norm_cache() || weight_.norm_cache() == o.weight_.norm_cache());
  }
  // The parts of a block's documents that score_of multiplies by weight() (see Bm25Weight::tf_parts).
  size_t tf_parts(const TermPostings::BlockRest& rest, float* parts) const {
    return weight_.tf_parts(norms_, rest.docs, rest.freqs, rest.len, parts);
  }

  uint32_t term_freq() const { return postings_->term_freq(); }
  const IoError* read_error() const override { return postings_ ? postings_->read_error() : nullptr; }
  uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(doc()); }
  Explanation explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }
  bool reads_freqs() const { return postings_->reads_freqs(); }
  void shallow_seek(DocId target) { postings_->shallow_seek(target); }
  DocId last_doc_in_block() const { return postings_->last_doc_in_block(); }
  float block_max_score() { return postings_->block_max_score(norms_, bounds_); }
  bool bounds_last_block() const { return postings_->bounds_last_block(); }
  bool defers_last_pair() const { return postings_->defers_last_pair(); }
  void settle_last_pair_at(size_t index) { postings_->settle_last_pair_at(index, norms_, bounds_); }
  float max_score() const { return bounds_.no_lengths ? weight_.weight() : weight_.max_score(); }
  // A walk that ended before the last block never asked its bound, so its pair stays unknown and the
  // searcher never keeps the term: worked out here, once the walk is done with the cursor (a read
  // failure here is not the walk's). Later searches then look the term up nowhere.
  void settle_unasked_last_pair() {
    if (pair_known_ || !postings_ || !postings_->defers_last_pair() || postings_->read_error()) return;
    postings_->shallow_seek(TERMINATED - 1);
    if (postings_->defers_last_pair()) block_max_score();
  }
  TermPostings& postings() { return *postings_; }
  const TermPostings& postings() const { return *postings_; }
  // Moved to another segment of the same search (see TermWeight::scorer_moved_in): the cursor
  // reopened there and that segment's lengths and bounds; the weight and the spare stay.
  std::unique_ptr<TermPostings>& cursor_slot() { return postings_; }
  // The cursor is reopened in its slot (see SegmentView::reopen), then the scorer told its lengths.
  void moved_to(fieldnorm::FieldNormReader norms, float own_average, float shorter) {
    norms_ = std::move(norms);
    bounds_ = BlockBounds{&weight_, own_average, shorter, false};
    pair_known_ = false;
  }
  bool has_postings() const { return postings_ != nullptr; }
  // The cursor was opened with its last block's pair (its entry knew it): nothing to settle, and no
  // call to the cursor to find that out in every segment.
  void pair_known() { pair_known_ = true; }

 private:
  std::unique_ptr<TermPostings> postings_;
  fieldnorm::FieldNormReader norms_;
  Bm25Weight weight_;
  BlockBounds bounds_;  // points at weight_: not copied or moved
  std::shared_ptr<SpareCursor> spare_;
  bool pair_known_ = false;
};

// Pruned walk of one term: skips blocks whose bound cannot beat the threshold.
void block_wand_single_scorer(TermScorer& scorer, Score threshold, const PruningCallback& cb);

class TermQuery final : public Query {
 public:
  TermQuery(Term term, RecordOption option) : term_(std::move(term)), option_(option) {}
  QueryPtr clone() const override { return std::make_unique<TermQuery>(term_, option_); }
  std::string debug() const override { return "TermQuery(" + term_.debug() + ")"; }
  LResult<WeightPtr> weight(const EnableScoring& mode) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override { v(term_, false); }
  const Term& term() const { return term_; }

 private:
  Term term_;
  RecordOption option_;
};

class TermWeight final : public Weight {
 public:
  // entries: the term's entry in each segment of the search, from its statistics pass (may be empty).
  // field_freqs: whether the field keeps frequencies.
  TermWeight(Term term, RecordOption option, Bm25Weight bm25, bool scoring, SegmentTerms entries = {},
             bool field_freqs = true)
      : term_(std::move(term)),
        option_(option),
        bm25_(std::move(bm25)),
        scoring_(scoring),
        entries_(std::move(entries)),
        freqs_(field_freqs && has_freqs(option)) {}

  // Exactly one of the three is set: a term scorer, all documents, or (neither) nothing.
  struct Specialized {
    std::unique_ptr<TermScorer> term;
    std::unique_ptr<Scorer> all;
  };
  // What a term scorer of one segment is made of; postings unset when there is none.
  struct Parts {
    std::unique_ptr<TermPostings> postings;
    std::optional<fieldnorm::FieldNormReader> norms;
    float own_average = 0.0f;
    float shorter = 1.0f;
    bool no_lengths = false;
    std::unique_ptr<Scorer> all;
  };
  // Into out, which the caller keeps: moving these through a result costs more than the rest of them.
  LResult<void> scorer_parts(const SegmentView& reader, Parts& out) const;
  // lend: the term scorer borrows this weight's tables and spare cursor instead of counting
  // references to them, so it must end before this weight does (a pruned walk's own scorers).
  LResult<Specialized> specialized_scorer(const SegmentView& reader, float boost, bool lend = false) const;
  // scorer(), or with lend a scorer that borrows as specialized_scorer's does.
  LResult<ScorerPtr> scorer_lent(const SegmentView& reader, float boost, bool lend) const;
  // A scored search's scorer of this segment made in the caller's slot (no allocation), borrowing as
  // specialized_scorer's lend does: for a pruned walk within this weight's life. False, with the slot
  // left empty, where the segment lacks the term.
  LResult<bool> scorer_in(const SegmentView& reader, std::optional<TermScorer>& slot) const;
  // scorer_in for the next segment of a walk over several: a scorer already in the slot is moved
  // there, its cursor reopened in place (no spare taken or given back, no scorer made again). False,
  // with the slot kept as it was for a later segment, where the segment lacks the term.
  LResult<bool> scorer_moved_in(const SegmentView& reader, std::optional<TermScorer>& slot) const;
  // Whether its scorers may read frequencies (the field keeps them and the search asks for them),
  // known before any segment is opened.
  bool may_read_freqs() const { return freqs_; }

  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<ScorerPtr> scorer_within(const SegmentView& reader, float boost) const override {
    return scorer_lent(reader, boost, true);
  }
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  LResult<uint32_t> count(const SegmentView& reader) const override;
  LResult<void> for_each(const SegmentView& reader, const DocCallback& cb) const override;
  LResult<void> for_each_no_score(const SegmentView& reader, const BatchCallback& cb) const override;
  LResult<void> for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const override;
  LResult<void> for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                          const SegmentStart& start, const PruningCallback& cb) const override;
  bool segment_hints(std::span<const std::shared_ptr<const SegmentView>> segments, std::span<Score> out) const override;

 private:
  Term term_;
  RecordOption option_;
  Bm25Weight bm25_;
  bool scoring_;
  SegmentTerms entries_;
  bool freqs_;
  // The own average and shorter a segment's block bounds are read with (see BlockBounds), from the
  // segment's own average length of the field (none in an empty segment).
  std::pair<float, float> bounds_average(uint32_t max_doc, float own) const;
  // The term's postings in the segment, from the statistics pass's entry when there is one, reusing
  // the spare cursor.
  LResult<std::unique_ptr<TermPostings>> open_postings(const SegmentView& reader, const SegmentTerm* entry) const;
  // The spare cursor without a reference count (see specialized_scorer's lend).
  std::shared_ptr<SpareCursor> lent_spare() const { return unowned(spare_); }
  // Scored searches only: unscored weights can wait in the delete queue until a commit, and each
  // would keep its cursor.
  std::shared_ptr<SpareCursor> spare_ = scoring_ ? std::make_shared<SpareCursor>() : nullptr;
};

}  // namespace lumbra::query
