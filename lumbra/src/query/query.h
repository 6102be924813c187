// Query -> weight (once per search) -> scorer (once per segment).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lumbra/src/common/error.h"
#include "lumbra/src/query/bm25.h"
#include "lumbra/src/query/docset.h"
#include "lumbra/src/query/explanation.h"
#include "lumbra/src/query/segment.h"
#include "lumbra/src/schema/schema.h"

namespace lumbra::query {

}  // namespace lumbra::query
namespace lumbra::core {
class SegmentSearcher;
}  // namespace lumbra::core
namespace lumbra::query {

// Scoring mode of one search. Enabled: statistics come from the provider.
struct EnableScoring {
  const Schema* schema = nullptr;
  const core::SegmentSearcher* searcher = nullptr;
  const StatisticsProvider* statistics = nullptr;  // set only when scoring is enabled

  static EnableScoring enabled(const Schema& schema, const StatisticsProvider& stats, const core::SegmentSearcher* searcher = nullptr) {
    return {&schema, searcher, &stats};
  }
  static EnableScoring disabled(const Schema& schema, const core::SegmentSearcher* searcher = nullptr) {
    return {&schema, searcher, nullptr};
  }
  bool is_scoring_enabled() const { return statistics != nullptr; }
};

using DocCallback = std::function<void(DocId, Score)>;
using BatchCallback = std::function<void(std::span<const DocId>)>;
using PruningCallback = std::function<Score(DocId, Score)>;
using SegmentStart = std::function<Score(size_t)>;

// The documents [begin, end) of a segment: a part of one segment's walk.
struct DocRange {
  DocId begin = 0;
  DocId end = TERMINATED;
  bool whole() const { return begin == 0 && end == TERMINATED; }
  // The last document in it; a range to the segment's end stops where the walks stop anyway.
  DocId last() const { return end == 0 ? 0 : end - 1; }
};

LumbraError does_not_match(DocId doc);
// A read failure a walk met, as the search's error.
LResult<void> read_failure(const IoError& e);
// What a walk over s ends with: the read failure it met, if any, as the search's error. In line and
// on the static type: a final scorer's check is then a direct call, once per walk of a segment.
template <class D>
LResult<void> walk_status(const D& s) {
  if (const IoError* e = s.read_error()) [[unlikely]]
    return read_failure(*e);
  return {};
}

class Weight {
 public:
  virtual ~Weight() = default;
  virtual LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const = 0;
  // A scorer that ends before this weight does (within one of its own walks): it may borrow the
  // weight's tables instead of counting references to them.
  virtual LResult<ScorerPtr> scorer_within(const SegmentView& reader, float boost) const { return scorer(reader, boost); }
  virtual LResult<Explanation> explain(const SegmentView& reader, DocId doc) const = 0;
  virtual LResult<uint32_t> count(const SegmentView& reader) const;
  virtual LResult<void> for_each(const SegmentView& reader, const DocCallback& cb) const;
  virtual LResult<void> for_each_no_score(const SegmentView& reader, const BatchCallback& cb) const;
  virtual LResult<void> for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const;
  // The pruned walk over the documents of `range` only, as the whole walk finds them there (the
  // same documents and scores). Weights that know no faster way walk their scorer from its start.
  virtual LResult<void> for_each_pruning_in(DocRange range, Score threshold, const SegmentView& reader,
                                            const PruningCallback& cb) const;
  // The pruned walks of several segments one after another, as for_each_pruning of each in turn:
  // start(k) is called before segment k is walked and gives the threshold it starts from (what the
  // earlier segments left). A weight whose scorers can be moved from one segment to the next keeps
  // their set-up here instead of making them again in every segment.
  virtual LResult<void> for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                                  const SegmentStart& start, const PruningCallback& cb) const;
  // Which segments a top-k walk should take first: for each, about the best score this weight may
  // give there (from what the search's statistics pass found), or the lowest score where it matches
  // nothing. The segment likeliest to hold the best documents, walked first, raises the threshold
  // the others start from. Only an order: the answer is the same in any. False: no hint.
  virtual bool segment_hints(std::span<const std::shared_ptr<const SegmentView>> /*segments*/,
                             std::span<Score> /*out*/) const {
    return false;
  }
};

using WeightPtr = std::unique_ptr<Weight>;

// Default loops, shared by weights that override only part of them.
void for_each_scorer(Scorer& s, const DocCallback& cb);
void for_each_no_score_scorer(DocSet& s, const BatchCallback& cb);
void for_each_pruning_scorer(Scorer& s, Score threshold, const PruningCallback& cb);
void for_each_pruning_scorer_in(Scorer& s, DocRange range, Score threshold, const PruningCallback& cb);

class Query {
 public:
  virtual ~Query() = default;
  virtual std::unique_ptr<Query> clone() const = 0;
  virtual std::string debug() const = 0;
  virtual LResult<WeightPtr> weight(const EnableScoring& mode) const = 0;
  // Calls the visitor for each term searched, with whether its positions are needed.
  virtual void query_terms(const std::function<void(const Term&, bool)>& /*visitor*/) const {}
};

using QueryPtr = std::unique_ptr<Query>;

}  // namespace lumbra::query
