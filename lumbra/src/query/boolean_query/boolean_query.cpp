#include "lumbra/src/query/boolean_query/boolean_query.h"

#include <algorithm>
#include <array>
#include <optional>
#include <typeinfo>

#include "lumbra/src/query/boolean_query/max_score.h"
#include "lumbra/src/query/combinators.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/union/buffered_union.h"

namespace lumbra::query {
namespace {

const char* occur_name(Occur o) {
  switch (o) {
    case Occur::Should: return "Should";
    case Occur::Must: return "Must";
    case Occur::MustNot: return "MustNot";
  }
  return "?";
}

using Specialized = BooleanWeight::Specialized;

Specialized other(ScorerPtr s) {
  Specialized r;
  r.other = std::move(s);
  return r;
}

ScorerPtr into_scorer(Specialized s, bool sum, uint32_t num_docs) {
  if (s.other) return std::move(s.other);
  std::vector<ScorerPtr> v;
  for (auto& t : s.term_union) v.push_back(std::move(t));
  return std::make_unique<BufferedUnionScorer>(std::move(v), sum, num_docs);
}

Specialized scorer_union(std::vector<ScorerPtr> scorers, bool sum, uint32_t num_docs) {
  if (scorers.size() == 1) return other(std::move(scorers.front()));
  bool all_terms = std::all_of(scorers.begin(), scorers.end(), [](const ScorerPtr& s) { return s->kind() == ScorerKind::Term; });
  if (all_terms) {
    bool freqs = std::all_of(scorers.begin(), scorers.end(),
                             [](const ScorerPtr& s) { return static_cast<const TermScorer&>(*s).reads_freqs(); });
    if (freqs) {
      Specialized r;
      for (auto& s : scorers) r.term_union.emplace_back(static_cast<TermScorer*>(s.release()));
      return r;
    }
  }
  return other(std::make_unique<BufferedUnionScorer>(std::move(scorers), sum, num_docs));
}

// Removes all-documents and empty scorers, returning how many of each there were; in place, since
// a search calls it per segment and most lists lose nothing.
std::pair<size_t, size_t> remove_all_and_empty(std::vector<ScorerPtr>& v) {
  size_t all = 0, empty = 0;
  std::erase_if(v, [&](const ScorerPtr& s) {
    if (s->kind() == ScorerKind::All) return ++all, true;
    if (s->kind() == ScorerKind::Empty) return ++empty, true;
    return false;
  });
  return {all, empty};
}

// Each clause's scorer, for the pruned walks: frequency-reading term scorers whose scores are never
// negative (bounds summed as maxima hold only then), with the clauses absent from the segment
// counted, not kept (with `stop_at_absent`, the first one ends the reading: a conjunction holding it
// matches nothing). With `conjunctions`, a clause may also be a conjunction of such terms, kept as
// its terms; sizes holds each clause's count of terms. plain is false when a clause is anything else.
struct PlainTerms {
  bool plain = true;
  size_t absent = 0;
  std::vector<std::unique_ptr<TermScorer>> terms;
  std::vector<uint32_t> sizes;
};

bool plain_term(const Scorer& s) {
  if (s.kind() != ScorerKind::Term) return false;
  const auto& t = static_cast<const TermScorer&>(s);
  return t.reads_freqs() && t.max_score() >= 0.0f;
}

LResult<PlainTerms> plain_terms(const std::vector<std::pair<Occur, WeightPtr>>& weights, const SegmentView& reader,
                                bool stop_at_absent, bool conjunctions = false) {
  PlainTerms out;
  auto not_plain = [] {
    PlainTerms none;
    none.plain = false;
    return none;
  };
  out.terms.reserve(weights.size());
  out.sizes.reserve(weights.size());
  for (const auto& [o, w] : weights) {
    // Scored within the pruned walk, inside the weight's life: a term, boosted or not, borrows the
    // weight's tables.
    LUMBRA_TRY_ASSIGN(ScorerPtr s, w->scorer_within(reader, 1.0f));
    if (s->kind() == ScorerKind::Empty) {
      ++out.absent;
      if (stop_at_absent) {
        out.terms.clear();
        out.sizes.clear();
        return out;
      }
      continue;
    }
    if (plain_term(*s)) {
      out.terms.emplace_back(static_cast<TermScorer*>(s.release()));
      out.sizes.push_back(1);
      continue;
    }
    auto* in = conjunctions ? dynamic_cast<Intersection*>(s.get()) : nullptr;
    if (!in || !std::all_of(in->scorers().begin(), in->scorers().end(), [](const ScorerPtr& m) { return plain_term(*m); }))
      return not_plain();
    // Cheapest first, as the intersection sums them.
    out.sizes.push_back(static_cast<uint32_t>(in->scorers().size()));
    for (ScorerPtr& m : in->release_scorers()) out.terms.emplace_back(static_cast<TermScorer*>(m.release()));
  }
  return out;
}

std::optional<ScorerPtr> intersect_with_all(std::vector<ScorerPtr> required, size_t all_count, uint32_t max_doc,
                                            uint32_t num_docs) {
  if (!required.empty()) return intersect_scorers(std::move(required), num_docs);
  if (all_count > 0) return ScorerPtr(std::make_unique<AllScorer>(0, max_doc));
  return std::nullopt;
}

}  // namespace

BooleanQuery BooleanQuery::union_of(std::vector<QueryPtr> queries) { return with_minimum_number_should_match(std::move(queries), 0); }

BooleanQuery BooleanQuery::with_minimum_number_should_match(std::vector<QueryPtr> queries, uint64_t minimum) {
  std::vector<Clause> c;
  for (auto& q : queries) c.emplace_back(Occur::Should, std::move(q));
  return BooleanQuery(std::move(c), minimum);
}

QueryPtr BooleanQuery::clone() const {
  std::vector<Clause> c;
  for (const auto& [o, q] : clauses_) c.emplace_back(o, q->clone());
  return std::make_unique<BooleanQuery>(std::move(c), minimum_);
}

std::string BooleanQuery::debug() const {
  std::string s = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < clauses_.size(); ++i) {
    if (i) s += ", ";
    s += std::string("(") + occur_name(clauses_[i].first) + ", " + clauses_[i].second->debug() + ")";
  }
  return s + "], minimum_number_should_match: " + std::to_string(minimum_) + " }";
}

void BooleanQuery::query_terms(const std::function<void(const Term&, bool)>& v) const {
  for (const auto& [o, q] : clauses_) q->query_terms(v);
}

LResult<WeightPtr> BooleanQuery::weight(const EnableScoring& mode) const {
  std::vector<std::pair<Occur, WeightPtr>> ws;
  for (const auto& [o, q] : clauses_) {
    LUMBRA_TRY_ASSIGN(WeightPtr w, q->weight(mode));
    ws.emplace_back(o, std::move(w));
  }
  return WeightPtr(std::make_unique<BooleanWeight>(std::move(ws), minimum_, mode.is_scoring_enabled()));
}

LResult<Specialized> BooleanWeight::complex_scorer(const SegmentView& reader, float boost, bool sum) const {
  std::vector<ScorerPtr> must, should, must_not;
  for (const auto& [o, w] : weights_) {
    LUMBRA_TRY_ASSIGN(ScorerPtr s, w->scorer(reader, boost));
    (o == Occur::Must ? must : o == Occur::Should ? should : must_not).push_back(std::move(s));
  }
  const uint32_t num_docs = reader.num_docs(), max_doc = reader.max_doc();
  auto empty = [] { return other(std::make_unique<EmptyScorer>()); };

  // Plain variables, not a structured binding: lambdas below capture them (clang 14 refuses that).
  const auto must_counts = remove_all_and_empty(must);
  const auto must_all = must_counts.first;
  if (must_counts.second > 0) return empty();
  size_t should_all = remove_all_and_empty(should).first;
  size_t exclude_all = remove_all_and_empty(must_not).first;
  if (exclude_all > 0) return empty();

  uint64_t eff_min = minimum_ > should_all ? minimum_ - should_all : 0;
  if (eff_min > should.size()) return empty();

  Specialized positive;
  auto required_only = [&](std::vector<ScorerPtr> req, size_t all_count) {
    auto r = intersect_with_all(std::move(req), all_count, max_doc, num_docs);
    return r ? other(std::move(*r)) : empty();
  };
  auto with_required_should = [&](Specialized sh) {
    auto req = intersect_with_all(std::move(must), must_all, max_doc, num_docs);
    if (!req) return sh;
    std::vector<ScorerPtr> both;
    both.push_back(std::move(*req));
    both.push_back(into_scorer(std::move(sh), sum, num_docs));
    return other(intersect_scorers(std::move(both), num_docs));
  };

  if (eff_min == 0 && should.empty()) {
    positive = required_only(std::move(must), must_all + should_all);
  } else if (eff_min == 0) {
    Specialized sh = scorer_union(std::move(should), sum, num_docs);
    auto req = intersect_with_all(std::move(must), must_all, max_doc, num_docs);
    if (req && scoring_) {
      positive = other(std::make_unique<RequiredOptionalScorer>(std::move(*req), into_scorer(std::move(sh), true, num_docs)));
    } else if (req) {
      positive = other(std::move(*req));
    } else if (should_all == 0) {
      positive = std::move(sh);
    } else if (!scoring_) {
      positive = other(std::make_unique<AllScorer>(0, max_doc));
    } else {
      std::vector<ScorerPtr> v;
      v.push_back(into_scorer(std::move(sh), sum, num_docs));
      v.push_back(std::make_unique<AllScorer>(0, max_doc));
      positive = other(std::make_unique<BufferedUnionScorer>(std::move(v), sum, num_docs));
    }
  } else if (eff_min == 1) {
    positive = with_required_should(scorer_union(std::move(should), sum, num_docs));
  } else if (eff_min == should.size()) {
    for (auto& s : should) must.push_back(std::move(s));
    positive = required_only(std::move(must), must_all + should_all);
  } else {
    positive = with_required_should(other(std::make_unique<Disjunction>(std::move(should), eff_min, sum)));
  }

  if (must_not.empty()) return positive;
  return other(std::make_unique<Exclusion>(into_scorer(std::move(positive), sum, num_docs), std::move(must_not)));
}

LResult<ScorerPtr> BooleanWeight::scorer(const SegmentView& reader, float boost) const {
  if (weights_.empty()) return ScorerPtr(std::make_unique<EmptyScorer>());
  if (weights_.size() == 1) {
    if (weights_[0].first == Occur::MustNot) return ScorerPtr(std::make_unique<EmptyScorer>());
    return weights_[0].second->scorer(reader, boost);
  }
  LUMBRA_TRY_ASSIGN(Specialized s, complex_scorer(reader, boost, scoring_));
  return into_scorer(std::move(s), scoring_, reader.num_docs());
}

LResult<Explanation> BooleanWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  const bool at = s->seek(doc) == doc;
  LUMBRA_TRY(walk_status(*s));
  if (!at) return fail(does_not_match(doc));
  if (!scoring_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation e("BooleanClause. sum of ...", s->score());
  for (const auto& [o, w] : weights_) {
    if (o == Occur::MustNot) continue;
    auto child = w->explain(reader, doc);
    if (child.ok()) e.add_detail(std::move(child).value());
  }
  return e;
}

LResult<void> BooleanWeight::for_each(const SegmentView& reader, const DocCallback& cb) const {
  LUMBRA_TRY_ASSIGN(Specialized s, complex_scorer(reader, 1.0f, true));
  ScorerPtr sc = into_scorer(std::move(s), true, reader.num_docs());
  for_each_scorer(*sc, cb);
  return walk_status(*sc);
}

LResult<void> BooleanWeight::for_each_no_score(const SegmentView& reader, const BatchCallback& cb) const {
  LUMBRA_TRY_ASSIGN(Specialized s, complex_scorer(reader, 1.0f, false));
  ScorerPtr sc = into_scorer(std::move(s), true, reader.num_docs());
  for_each_no_score_scorer(*sc, cb);
  return walk_status(*sc);
}

namespace {
// The pruned walk of plain terms (see PlainTerms) present in the segment: with required, their
// conjunction; else a union of clauses of sizes[i] terms each, where one clause left walks alone
// (it collects what the union would).
// Within `range` only: each term starts at the range's first document.
void walk_plain(std::span<TermScorer*> terms, std::span<const uint32_t> sizes, bool required, DocRange range,
                Score threshold, const PruningCallback& cb) {
  if (terms.empty() || range.begin >= range.end) return;
  if (!range.whole())
    for (TermScorer* t : terms)
      if (t->doc() < range.begin) t->seek(range.begin);
  if (terms.size() == 1) {
    if (range.whole()) block_wand_single_scorer(*terms.front(), threshold, cb);
    else for_each_pruning_scorer_in(*terms.front(), range, threshold, cb);
  } else if (!required && sizes.size() > 1) {
    max_score_union(terms, sizes, range.last(), threshold, cb);
  } else {
    max_score_intersection(terms, range.last(), threshold, cb);
  }
}

// The first read failure the walk's cursors met, as the search's error.
LResult<void> terms_status(std::span<TermScorer* const> terms) {
  for (const TermScorer* t : terms)
    if (t->read_error()) [[unlikely]]
      return walk_status(*t);
  return {};
}

// What plain_terms and walk_plain come to for a few term clauses, all required or all optional,
// with their scorers on the stack: no allocation per term in every segment. False, with nothing
// opened, where a clause is not a term that reads frequencies.
constexpr size_t kOnStack = 8;

// Whether walk_terms_on_stack may take these clauses: a few terms that may read frequencies.
bool few_terms(const std::vector<std::pair<Occur, WeightPtr>>& weights) {
  if (weights.size() > kOnStack) return false;
  for (const auto& [o, w] : weights)
    if (typeid(*w) != typeid(TermWeight) || !static_cast<const TermWeight&>(*w).may_read_freqs()) return false;
  return true;
}

using Slots = std::array<std::optional<TermScorer>, kOnStack>;

// Once the walks are done with them (see TermScorer::settle_unasked_last_pair).
void settle_slots(Slots& slots) {
  for (auto& s : slots)
    if (s) s->settle_unasked_last_pair();
}

// One segment's walk of the clauses, clause j's scorer in slots[j]: one left there by an earlier
// segment is moved to this one (see TermWeight::scorer_moved_in). False, with nothing walked, where
// a clause is not plain.
LResult<bool> walk_slots(const std::vector<std::pair<Occur, WeightPtr>>& weights, bool required, DocRange range,
                         Score threshold, const SegmentView& reader, const PruningCallback& cb, Slots& slots) {
  std::array<TermScorer*, kOnStack> terms;
  size_t n = 0;
  for (size_t j = 0; j < weights.size(); ++j) {
    LUMBRA_TRY_ASSIGN(bool found, static_cast<const TermWeight&>(*weights[j].second).scorer_moved_in(reader, slots[j]));
    // A conjunction that lacks a term matches nothing in this segment; a union leaves it out.
    if (!found) {
      if (required) return true;
      continue;
    }
    // Stored data can still say otherwise (a skip list too short for frequencies).
    if (!plain_term(*slots[j])) return false;
    terms[n++] = &*slots[j];
  }
  std::array<uint32_t, kOnStack> ones;
  ones.fill(1);
  walk_plain(std::span<TermScorer*>(terms.data(), n), std::span<const uint32_t>(ones.data(), n), required, range,
             threshold, cb);
  LUMBRA_TRY(terms_status(std::span<TermScorer* const>(terms.data(), n)));
  return true;
}

LResult<bool> walk_terms_on_stack(const std::vector<std::pair<Occur, WeightPtr>>& weights, bool required, DocRange range,
                                  Score threshold, const SegmentView& reader, const PruningCallback& cb) {
  if (!few_terms(weights)) return false;
  Slots slots;
  LUMBRA_TRY_ASSIGN(bool walked, walk_slots(weights, required, range, threshold, reader, cb, slots));
  settle_slots(slots);
  return walked;
}

// walk_terms_on_stack over several segments in order, the slots kept from one segment to the next.
// A segment whose stored data makes a term other than plain is walked by `one` alone.
LResult<void> walk_terms_over(const std::vector<std::pair<Occur, WeightPtr>>& weights, bool required,
                              std::span<const std::shared_ptr<const SegmentView>> segments, const SegmentStart& start,
                              const PruningCallback& cb, const BooleanWeight& one) {
  Slots slots;
  for (size_t k = 0; k < segments.size(); ++k) {
    const Score threshold = start(k);
    LUMBRA_TRY_ASSIGN(bool walked, walk_slots(weights, required, DocRange{}, threshold, *segments[k], cb, slots));
    if (!walked) LUMBRA_TRY(one.for_each_pruning_in(DocRange{}, threshold, *segments[k], cb));
  }
  settle_slots(slots);
  return {};
}
}  // namespace

LResult<void> BooleanWeight::for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                                       const SegmentStart& start, const PruningCallback& cb) const {
  if (const Weight* sole = sole_scored_clause()) return sole->for_each_pruning_segments(segments, start, cb);
  auto all_are = [&](Occur occur) {
    return std::all_of(weights_.begin(), weights_.end(), [&](const auto& w) { return w.first == occur; });
  };
  if (!weights_.empty() && scoring_ && minimum_ == 0 && (all_are(Occur::Must) || all_are(Occur::Should)) &&
      few_terms(weights_))
    return walk_terms_over(weights_, all_are(Occur::Must), segments, start, cb, *this);
  return Weight::for_each_pruning_segments(segments, start, cb);
}

bool BooleanWeight::segment_hints(std::span<const std::shared_ptr<const SegmentView>> segments,
                                  std::span<Score> out) const {
  // Only one clause's: the hints of several, summed, ranked their segments little better than their
  // order, for more than the walk saved.
  const Weight* sole = sole_scored_clause();
  return sole && sole->segment_hints(segments, out);
}

LResult<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const {
  // One clause, straight to its own walk (as for_each_pruning_in would take it): a one-word query
  // passes here in every segment.
  if (const Weight* sole = sole_scored_clause()) return sole->for_each_pruning(threshold, reader, cb);
  return for_each_pruning_in(DocRange{}, threshold, reader, cb);
}

LResult<void> BooleanWeight::for_each_pruning_in(DocRange range, Score threshold, const SegmentView& reader,
                                                 const PruningCallback& cb) const {
  // No clause matches nothing, as its scorer does (the walks below need a clause).
  if (weights_.empty() || range.begin >= range.end) return {};
  // One clause scores as that clause alone (see scorer()), so it prunes as that clause does: a
  // one-word query skips the blocks that cannot beat the threshold instead of scoring them all.
  if (const Weight* sole = sole_scored_clause()) return sole->for_each_pruning_in(range, threshold, reader, cb);
  auto all_are = [&](Occur occur) {
    return std::all_of(weights_.begin(), weights_.end(), [&](const auto& w) { return w.first == occur; });
  };
  if (scoring_ && minimum_ == 0 && (all_are(Occur::Must) || all_are(Occur::Should))) {
    LUMBRA_TRY_ASSIGN(bool walked, walk_terms_on_stack(weights_, all_are(Occur::Must), range, threshold, reader, cb));
    if (walked) return {};
  }
  const bool required = all_are(Occur::Must);
  if (scoring_ && minimum_ == 0 && (required || (weights_.size() <= kMaxUnionClauses && all_are(Occur::Should)))) {
    // Every clause required: a conjunction of plain terms skips blocks on their bounds; one absent
    // from the segment leaves nothing to match. Every clause optional: a union of plain terms and
    // conjunctions of them, built straight from its clauses in each segment (what the general path
    // below comes to for them, with less set-up); a clause absent from the segment drops out.
    LUMBRA_TRY_ASSIGN(PlainTerms p, plain_terms(weights_, reader, required, !required));
    if (p.plain) {
      if (required && p.absent > 0) return {};
      std::vector<TermScorer*> flat;
      flat.reserve(p.terms.size());
      for (auto& t : p.terms) flat.push_back(t.get());
      walk_plain(flat, p.sizes, required, range, threshold, cb);
      return terms_status(flat);
    }
  }
  LUMBRA_TRY_ASSIGN(Specialized s, complex_scorer(reader, 1.0f, true));
  if (!s.other) {
    // Bounds summed as maxima hold only for scores that are never negative: a negative boost walks it
    // all, as does a union too wide for the pruned loop.
    const bool bounded = s.term_union.size() <= kMaxUnionClauses && std::all_of(s.term_union.begin(), s.term_union.end(),
                                     [](const std::unique_ptr<TermScorer>& t) { return t->max_score() >= 0.0f; });
    if (bounded) {
      std::vector<TermScorer*> flat;
      flat.reserve(s.term_union.size());
      for (auto& t : s.term_union) flat.push_back(t.get());
      if (!range.whole())
        for (TermScorer* t : flat)
          if (t->doc() < range.begin) t->seek(range.begin);
      max_score_union(flat, std::vector<uint32_t>(flat.size(), 1), range.last(), threshold, cb);
      return terms_status(flat);
    }
    s.other = into_scorer(std::move(s), true, reader.num_docs());
  }
  for_each_pruning_scorer_in(*s.other, range, threshold, cb);
  return walk_status(*s.other);
}

}  // namespace lumbra::query
