// Clauses combined by occurrence: must, should (with an optional minimum) and must-not.
#pragma once

#include <utility>
#include <vector>

#include "lumbra/src/query/query.h"
#include "lumbra/src/query/term_query.h"

namespace lumbra::query {

// Turns a list of clauses into one matcher per segment. The query builds a weight from each
// clause's query, and the combined weight merges their scorers into a union, intersection or
// exclusion. Scored top searches take pruned walks where the clauses allow it and otherwise fall
// back to the merged scorer. Clauses that are all MustNot match nothing.
enum class Occur : uint8_t { Should = 0, Must = 1, MustNot = 2 };

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, QueryPtr>;
  explicit BooleanQuery(std::vector<Clause> clauses, uint64_t minimum_should_match = 0)
      : clauses_(std::move(clauses)), minimum_(minimum_should_match) {}
  // Every query a Should clause.
  static BooleanQuery union_of(std::vector<QueryPtr> queries);
  static BooleanQuery with_minimum_number_should_match(std::vector<QueryPtr> queries, uint64_t minimum);

  QueryPtr clone() const override;
  std::string debug() const override;
  LResult<WeightPtr> weight(const EnableScoring& mode) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override;
  const std::vector<Clause>& clauses() const { return clauses_; }
  uint64_t minimum_number_should_match() const { return minimum_; }

 private:
  std::vector<Clause> clauses_;
  uint64_t minimum_;
};

class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, WeightPtr>> weights, uint64_t minimum, bool scoring)
      : weights_(std::move(weights)), minimum_(minimum), scoring_(scoring) {}

  // Either a pure union of frequency-reading term scorers (prunable) or one scorer.
  struct Specialized {
    // Read only while other is null; filled when two or more optional term scorers are all that is
    // left to match.
    std::vector<std::unique_ptr<TermScorer>> term_union;
    ScorerPtr other;
  };

  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  LResult<void> for_each(const SegmentView& reader, const DocCallback& cb) const override;
  LResult<void> for_each_no_score(const SegmentView& reader, const BatchCallback& cb) const override;
  LResult<void> for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const override;
  LResult<void> for_each_pruning_in(DocRange range, Score threshold, const SegmentView& reader,
                                    const PruningCallback& cb) const override;
  // Up to eight term clauses, all Must or all Should with no minimum, keep their scorers from one
  // segment to the next.
  LResult<void> for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                          const SegmentStart& start, const PruningCallback& cb) const override;
  bool segment_hints(std::span<const std::shared_ptr<const SegmentView>> segments, std::span<Score> out) const override;

  // All-documents Should clauses count towards the minimum: a minimum of 3 with one of them leaves
  // 2 for the rest, and too few remaining clauses give an empty scorer.
  LResult<Specialized> complex_scorer(const SegmentView& reader, float boost, bool sum_scores) const;

 private:
  // The one clause a scored search prunes as that clause alone, or null.
  const Weight* sole_scored_clause() const {
    // A lone MustNot is left out because it matches nothing by itself.
    return weights_.size() == 1 && weights_[0].first != Occur::MustNot && scoring_ ? weights_[0].second.get() : nullptr;
  }
  std::vector<std::pair<Occur, WeightPtr>> weights_;
  // At 0, Should clauses beside a Must only add to the score; without a Must, a document still
  // needs one of them.
  uint64_t minimum_;
  bool scoring_;
};

}  // namespace lumbra::query
