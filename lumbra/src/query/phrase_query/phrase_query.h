// Terms of one field at fixed relative positions, optionally within a slop.
#pragma once

#include <utility>
#include <vector>

#include "lumbra/src/query/query.h"
#include "lumbra/src/query/term_query.h"

namespace lumbra::query {

// A phrase scorer's position lists, kept between the segments of a search (see Spare).
struct PositionBuffers {
  UnsetVector<uint32_t> left, right, buffer;
  std::vector<uint8_t> left_slops, right_slops;
};

class PhraseQuery final : public Query {
 public:
  // At least two terms, all of one field; pairs are (offset, term) and get sorted by offset.
  PhraseQuery(std::vector<std::pair<uint64_t, Term>> terms, uint32_t slop = 0);
  // Consecutive offsets from 0.
  static PhraseQuery of_terms(std::vector<Term> terms, uint32_t slop = 0);

  QueryPtr clone() const override { return std::make_unique<PhraseQuery>(terms_, slop_); }
  std::string debug() const override;
  LResult<WeightPtr> weight(const EnableScoring& mode) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override {
    for (const auto& [o, t] : terms_) v(t, true);
  }

 private:
  Field field_;
  std::vector<std::pair<uint64_t, Term>> terms_;
  uint32_t slop_;
};

class PhraseWeight final : public Weight {
 public:
  // entries: each term's entry in each segment of the search, from its statistics pass (may be empty).
  PhraseWeight(std::vector<std::pair<uint64_t, Term>> terms, std::optional<Bm25Weight> bm25, uint32_t slop,
               std::vector<SegmentTerms> entries = {})
      : terms_(std::move(terms)), bm25_(std::move(bm25)), slop_(slop), entries_(std::move(entries)) {}
  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  LResult<void> for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const override;
  LResult<void> for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                          const SegmentStart& start, const PruningCallback& cb) const override;

 private:
  // Phrases of up to this many terms keep one scorer over the segments of a walk.
  static constexpr size_t kMovedTerms = 16;
  std::vector<std::pair<uint64_t, Term>> terms_;
  std::optional<Bm25Weight> bm25_;
  uint32_t slop_;
  std::vector<SegmentTerms> entries_;
  // One kept cursor per term between the segments (see SpareCursor); scored searches only, as for
  // a term's weight.
  std::shared_ptr<SpareCursor[]> spares_ = bm25_ ? std::shared_ptr<SpareCursor[]>(new SpareCursor[terms_.size()]) : nullptr;
  std::shared_ptr<Spare<PositionBuffers>> buffers_ = bm25_ ? std::make_shared<Spare<PositionBuffers>>() : nullptr;
};

}  // namespace lumbra::query
