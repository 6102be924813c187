// Building blocks: all-documents, empty, constant and boost scorers; the all and boost queries.
#pragma once

#include <string>

#include "lumbra/src/query/query.h"

namespace lumbra::query {

// Position over a run of consecutive ids, with no stored list behind it. Between calls doc_ is
// either below max_doc_ or TERMINATED; count_including_deleted relies on this when it subtracts,
// so each move must keep it. Both counts start at the current document and leave the scorer
// finished: at document 3 of 10, count_including_deleted gives 7, and a second call gives 0.
class AllScorer final : public Scorer {
 public:
  // A start at or past max_doc, as in a segment with no documents, begins already finished.
  AllScorer(DocId start, uint32_t max_doc) : doc_(start < max_doc ? start : TERMINATED), max_doc_(max_doc) {}
  ScorerKind kind() const override { return ScorerKind::All; }
  DocId advance() override;
  // Sets the position without comparing it with the current one, so the target should not lie
  // before doc().
  DocId seek(DocId target) override;
  std::pair<bool, DocId> seek_exact(DocId target) override;
  size_t fill_buffer(BatchBuffer buffer) override;
  DocId doc() const override { return doc_; }
  // Stays at max_doc_ however far the scorer has moved.
  uint32_t size_hint() const override { return max_doc_; }
  uint32_t count(const AliveBitSet& alive) override;
  uint32_t count_including_deleted() override;
  Score score() override { return 1.0f; }

 private:
  DocId doc_;
  uint32_t max_doc_;
};

// Stands at TERMINATED from the start and holds no state, so no call can change it.
class EmptyScorer final : public Scorer {
 public:
  ScorerKind kind() const override { return ScorerKind::Empty; }
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  std::pair<bool, DocId> seek_exact(DocId) override { return {false, TERMINATED}; }
  size_t fill_buffer(BatchBuffer) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count(const AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  Score score() override { return 0.0f; }
};

// Wraps a doc set (or scorer) and gives every document one score.
class ConstScorer final : public Scorer {
 public:
  // Takes ownership of docs, which must not be null: every call except score() goes through it. If
  // docs is itself a scorer, its own score is never asked for.
  ConstScorer(std::unique_ptr<DocSet> docs, Score score) : docs_(std::move(docs)), score_(score) {}
  DocId advance() override { return docs_->advance(); }
  DocId seek(DocId t) override { return docs_->seek(t); }
  std::pair<bool, DocId> seek_exact(DocId t) override { return docs_->seek_exact(t); }
  size_t fill_buffer(BatchBuffer b) override { return docs_->fill_buffer(b); }
  DocId doc() const override { return docs_->doc(); }
  uint32_t size_hint() const override { return docs_->size_hint(); }
  uint64_t cost() const override { return docs_->cost(); }
  uint32_t count(const AliveBitSet& a) override { return docs_->count(a); }
  uint32_t count_including_deleted() override { return docs_->count_including_deleted(); }
  // Forwarded so that a walk cut short by a failed read can be told from one that reached its end;
  // the inherited answer would not consult docs_.
  const IoError* read_error() const override { return docs_->read_error(); }
  Score score() override { return score_; }

 private:
  std::unique_ptr<DocSet> docs_;
  Score score_;
};

// Changes scores only: position, batches, counts, cost and read errors are those of the inner
// scorer, which it owns and which must not be null.
class BoostScorer final : public Scorer {
 public:
  BoostScorer(ScorerPtr inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  DocId advance() override { return inner_->advance(); }
  DocId seek(DocId t) override { return inner_->seek(t); }
  std::pair<bool, DocId> seek_exact(DocId t) override { return inner_->seek_exact(t); }
  size_t fill_buffer(BatchBuffer b) override { return inner_->fill_buffer(b); }
  DocId doc() const override { return inner_->doc(); }
  uint32_t size_hint() const override { return inner_->size_hint(); }
  uint64_t cost() const override { return inner_->cost(); }
  uint32_t count(const AliveBitSet& a) override { return inner_->count(a); }
  uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }
  const IoError* read_error() const override { return inner_->read_error(); }
  // Multiplied at each call, so wrappers stack: an inner score of 1.5 under boosts 2 and 3 gives
  // 9.
  Score score() override { return inner_->score() * boost_; }

 private:
  ScorerPtr inner_;
  float boost_;
};

// Shortest text that reads back as the same float, no exponent ("2", "0.5").
std::string float_text(float v);

// Has no fields, so a clone is simply a new object, and its weight is the same whether or not
// scoring is enabled.
class AllQuery final : public Query {
 public:
  QueryPtr clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug() const override { return "AllQuery"; }
  LResult<WeightPtr> weight(const EnableScoring& mode) const override;
};

class AllWeight final : public Weight {
 public:
  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  LResult<uint32_t> count(const SegmentView& reader) const override;
  LResult<void> for_each(const SegmentView& reader, const DocCallback& cb) const override;
  LResult<void> for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const override;
};

// Matches what the wrapped query matches. The factor matters only when scoring is enabled;
// otherwise weight() returns the inner weight with no layer around it.
class BoostQuery final : public Query {
 public:
  BoostQuery(QueryPtr query, float boost) : query_(std::move(query)), boost_(boost) {}
  QueryPtr clone() const override { return std::make_unique<BoostQuery>(query_->clone(), boost_); }
  // A boost of 2 over AllQuery reads "Boost(query=AllQuery, boost=2)".
  std::string debug() const override { return "Boost(query=" + query_->debug() + ", boost=" + float_text(boost_) + ")"; }
  LResult<WeightPtr> weight(const EnableScoring& mode) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override { query_->query_terms(v); }

 private:
  QueryPtr query_;
  float boost_;
};

// Folds its factor into the boost argument instead of wrapping the scorer. With nested weights of
// 2 and 3 over AllWeight, a caller's boost of 1 arrives there as 6, and a single BoostScorer
// applies it.
class BoostWeight final : public Weight {
 public:
  BoostWeight(WeightPtr inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override {
    return inner_->scorer(reader, boost * boost_);
  }
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  // Scales the boost just as scorer() does; the two must stay in step, or a document's score would
  // depend on which one opened the scorer.
  LResult<ScorerPtr> scorer_within(const SegmentView& reader, float boost) const override {
    return inner_->scorer_within(reader, boost * boost_);
  }
  // A factor changes no match, so the inner weight's own count, including any shortcut it has, is
  // used as it is.
  LResult<uint32_t> count(const SegmentView& reader) const override { return inner_->count(reader); }

 private:
  WeightPtr inner_;
  float boost_;
};

}  // namespace lumbra::query
