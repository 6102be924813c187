/*
 * Builds compound scorers by moving child scorers forward in step on document id. Construction and
 * every move leave a combination on a match or at TERMINATED, so doc() can be read at once.
 * Intersection and exclusion stand where one leading child stands, while the disjunction keeps its
 * own position because its children have already moved past it.
 */
#include "lumbra/src/query/combinators.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lumbra/src/query/scorers.h"

namespace lumbra::query {

Intersection::Intersection(std::vector<ScorerPtr> scorers, uint32_t num_docs) : scorers_(std::move(scorers)) {
  std::stable_sort(scorers_.begin(), scorers_.end(), [](const ScorerPtr& a, const ScorerPtr& b) { return a->cost() < b->cost(); });
  if (num_docs > 0) {
    double e = scorers_.front()->size_hint();
    double smallest = e;
    double factor = 1.3;
    for (size_t i = 1; i < scorers_.size(); ++i) {
      // Each further clause scales the estimate by its share of the documents, softened by a
      // factor of 1.2, 1.1, then 1.0. With 1000 documents and hints 100, 200 and 500: 100 * 0.2 *
      // 1.2 = 24, then 24 * 0.5 * 1.1 = 13.2, stored as 13.
      factor = std::max(factor - 0.1, 1.0);
      double size = scorers_[i]->size_hint();
      e = e * (size / num_docs) * factor;
      smallest = std::min(smallest, size);
    }
    double r = std::min(std::round(e), smallest);
    size_hint_ = static_cast<uint32_t>(std::clamp(r, 0.0, 4294967295.0));
  }
  align(lead().doc());
}

// A child that overshoots sets a new candidate, and the round restarts from the lead. With the
// lead on 3, 9 and another on 7, 9: 3 gives 7, the lead moves to 9, both agree.
DocId Intersection::align(DocId candidate) {
  for (;;) {
    candidate = lead().seek(candidate);
    if (candidate == TERMINATED) return candidate;
    bool all = true;
    for (size_t i = 1; i < scorers_.size(); ++i) {
      DocId d = scorers_[i]->seek(candidate);
      if (d != candidate) {
        candidate = d;
        all = false;
        break;
      }
    }
    if (all) return candidate;
  }
}

DocId Intersection::seek(DocId target) {
  if (doc() >= target) return doc();
  return align(target);
}

Score Intersection::score() {
  Score s = scorers_[0]->score() + scorers_[1]->score();
  // Float sums depend on grouping: four scores give (a + b) + (c + d), which a walk that must
  // match these scores has to repeat.
  Score rest = 0.0f;
  for (size_t i = 2; i < scorers_.size(); ++i) rest += scorers_[i]->score();
  return s + rest;
}

ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers, uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  for (const auto& s : scorers)
    if (s->kind() == ScorerKind::Empty) return std::make_unique<EmptyScorer>();
  return std::make_unique<Intersection>(std::move(scorers), num_docs);
}

Exclusion::Exclusion(ScorerPtr underlying, std::vector<ScorerPtr> excluded)
    : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
  skip_excluded(underlying_->doc());
}

bool Exclusion::excluded(DocId d) {
  for (auto& ex : excluded_) {
    // Excluded scorers only move forward, so calls need non-decreasing documents; one already past
    // d cannot match it.
    if (ex->doc() > d) continue;
    if (ex->seek(d) == d) return true;
  }
  return false;
}

DocId Exclusion::skip_excluded(DocId d) {
  while (d != TERMINATED && excluded(d)) d = underlying_->advance();
  return d;
}

// An excluded scorer that failed ends early and lets its later documents through, so its error
// counts too.
const IoError* Exclusion::read_error() const {
  if (const IoError* e = underlying_->read_error()) return e;
  return first_read_error(excluded_);
}

DocId Exclusion::advance() { return skip_excluded(underlying_->advance()); }

DocId Exclusion::seek(DocId target) {
  if (doc() >= target) return doc();
  return skip_excluded(underlying_->seek(target));
}

const IoError* RequiredOptionalScorer::read_error() const {
  if (const IoError* e = req_->read_error()) return e;
  return opt_->read_error();
}

Score RequiredOptionalScorer::score() {
  if (cache_) return *cache_;
  DocId d = req_->doc();
  Score s = 0.0f + req_->score();
  // The optional scorer moves only when a score is asked for, so it may lag behind until then.
  if (opt_->doc() <= d && opt_->seek(d) == d) s += opt_->score();
  cache_ = s;
  return s;
}

Disjunction::Disjunction(std::vector<ScorerPtr> scorers, size_t minimum, bool sum_scores)
    : minimum_(minimum), sum_(sum_scores) {
  for (auto& s : scorers) {
    size_hint_ = std::max(size_hint_, s->size_hint());
    if (s->doc() != TERMINATED) scorers_.push_back(std::move(s));
    else keep_if_failed(s, failed_);
  }
  find_next();
}

// Takes the lowest current document, counting and moving on the children that stand there, until
// enough agree. With minimum 2 over {1, 4}, {4} and {2, 4}: 1 and 2 count one each, 4 counts
// three.
DocId Disjunction::find_next() {
  for (;;) {
    if (scorers_.size() < minimum_ || scorers_.empty()) {
      scorers_.clear();
      doc_ = TERMINATED;
      return doc_;
    }
    DocId d = TERMINATED;
    for (const auto& s : scorers_) d = std::min(d, s->doc());
    size_t n = 0;
    Score sum = 0.0f;
    for (size_t i = 0; i < scorers_.size();) {
      Scorer& s = *scorers_[i];
      if (s.doc() == d) {
        ++n;
        // Scored before advancing, since the child then stands on another document.
        if (sum_) sum += s.score();
        if (s.advance() == TERMINATED) {
          keep_if_failed(scorers_[i], failed_);
          scorers_.erase(scorers_.begin() + static_cast<ptrdiff_t>(i));
          continue;
        }
      }
      ++i;
    }
    if (n >= minimum_) {
      doc_ = d;
      score_ = sum;
      return doc_;
    }
  }
}

DocId Disjunction::seek(DocId target) {
  if (doc_ >= target) return doc_;
  for (size_t i = 0; i < scorers_.size();) {
    if (scorers_[i]->seek(target) == TERMINATED) {
      keep_if_failed(scorers_[i], failed_);
      scorers_.erase(scorers_.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return find_next();
}

}  // namespace lumbra::query
