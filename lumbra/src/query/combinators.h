// Intersection, exclusion, required-plus-optional and minimum-match disjunction of scorers.
#pragma once

#include <optional>
#include <vector>

#include "lumbra/src/query/docset.h"

namespace lumbra::query {

// Cheapest doc set leads; the others are probed. Scores are summed.
class Intersection final : public Scorer {
 public:
  Intersection(std::vector<ScorerPtr> scorers, uint32_t num_docs);
  DocId advance() override { return align(lead().advance()); }
  DocId seek(DocId target) override;
  DocId doc() const override { return scorers_.front()->doc(); }
  uint32_t size_hint() const override { return size_hint_; }
  uint64_t cost() const override { return scorers_.front()->cost(); }
  const IoError* read_error() const override { return first_read_error(scorers_); }
  Score score() override;
  // Cheapest first, the order scores are summed in; a walk that drives them itself takes them,
  // leaving the intersection unusable.
  const std::vector<ScorerPtr>& scorers() const { return scorers_; }
  std::vector<ScorerPtr> release_scorers() { return std::move(scorers_); }

 private:
  Scorer& lead() { return *scorers_.front(); }
  DocId align(DocId candidate);
  std::vector<ScorerPtr> scorers_;
  uint32_t size_hint_ = 0;
};

// Zero scorers: empty; one: itself; more: an intersection.
ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers, uint32_t num_docs);

// Documents of the underlying scorer that no excluded scorer matches.
class Exclusion final : public Scorer {
 public:
  Exclusion(ScorerPtr underlying, std::vector<ScorerPtr> excluded);
  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return underlying_->doc(); }
  uint32_t size_hint() const override { return underlying_->size_hint(); }
  uint64_t cost() const override { return underlying_->cost(); }
  const IoError* read_error() const override;
  Score score() override { return underlying_->score(); }

 private:
  bool excluded(DocId d);
  DocId skip_excluded(DocId d);
  ScorerPtr underlying_;
  std::vector<ScorerPtr> excluded_;
};

// Matches the required scorer; adds the optional scorer's score where it also matches.
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(ScorerPtr required, ScorerPtr optional)
      : req_(std::move(required)), opt_(std::move(optional)) {}
  DocId advance() override {
    cache_.reset();
    return req_->advance();
  }
  DocId seek(DocId target) override {
    if (req_->doc() >= target) return req_->doc();
    cache_.reset();
    return req_->seek(target);
  }
  DocId doc() const override { return req_->doc(); }
  uint32_t size_hint() const override { return req_->size_hint(); }
  uint64_t cost() const override { return req_->cost(); }
  const IoError* read_error() const override;
  Score score() override;

 private:
  ScorerPtr req_, opt_;
  std::optional<Score> cache_;
};

// Documents matched by at least `minimum` of the scorers.
class Disjunction final : public Scorer {
 public:
  Disjunction(std::vector<ScorerPtr> scorers, size_t minimum, bool sum_scores);
  DocId advance() override { return find_next(); }
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return size_hint_; }
  const IoError* read_error() const override { return failed_ ? failed_->read_error() : first_read_error(scorers_); }
  Score score() override { return score_; }

 private:
  DocId find_next();
  std::vector<ScorerPtr> scorers_;
  ScorerPtr failed_;  // see keep_if_failed
  size_t minimum_;
  bool sum_;
  DocId doc_ = TERMINATED;
  Score score_ = 0.0f;
  uint32_t size_hint_ = 0;
};

}  // namespace lumbra::query
