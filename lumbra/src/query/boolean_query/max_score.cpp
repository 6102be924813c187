#include "lumbra/src/query/boolean_query/max_score.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "lumbra/base/fault.h"
#include "lumbra/src/query/boolean_query/walk_counts.h"
#include "lumbra/src/query/stored_term_postings.h"

namespace lumbra::query {
namespace {

// How the loops move a term's cursor and score it, through its postings as P: any postings, or
// the stored cursor when every term has one, so that the calls per document inline. Both score a
// document with the same operations.
template <class P>
struct Through {
  static P& of(TermScorer* t) { return static_cast<P&>(t->postings()); }
  static const P& of(const TermScorer* t) { return static_cast<const P&>(t->postings()); }
  static DocId seek(TermScorer* t, DocId d) { return of(t).seek(d); }
  static DocId advance(TermScorer* t) { return of(t).advance(); }
  static Score score_at(const TermScorer* t, DocId d) { return t->score_of(d, of(t).term_freq()); }
  static uint32_t term_freq(const TermScorer* t) { return of(t).term_freq(); }
};
using AnyPostings = Through<TermPostings>;
using StoredPostings = Through<StoredTermPostings>;

bool all_stored(std::span<TermScorer* const> ts) {
  return std::all_of(ts.begin(), ts.end(), [](const TermScorer* t) { return is_stored(t->postings()); });
}

// One clause of the union: a term, or a conjunction of terms that moves by its lead (the fewest
// documents) and sums its scores as the plain intersection does.
template <class Ops>
struct Clause {
  TermScorer* const* terms;  // terms[0] leads
  uint32_t n;
  size_t order;        // place among the clauses handed in: a document's scores are summed in it
  DocId doc;           // the clause's document, kept here: the loops read it often
  // Bound of the clause's scores within the current window. No default: the walk's list of clauses
  // is left unset until each is made.
  Score bound;
  // Per member: the last document of the block whose bound was read, and that bound. A window
  // ends where one member's block ends, so most members' blocks hold into the next window: their
  // skip data is not asked again.
  int64_t* block_ends;  // -1: none read yet
  Score* block_bounds;
  // A conjunction of one field's terms (the windows of a word): a document's length is read once,
  // and its frequency's part once for each run of equal frequencies. The scores stay the same.
  bool same_lengths;

  DocId align(DocId candidate) const {
    for (;;) {
      candidate = Ops::seek(terms[0], candidate);
      if (candidate == TERMINATED) return candidate;
      uint32_t i = 1;
      for (; i < n; ++i) {
        const DocId d = Ops::seek(terms[i], candidate);
        if (d != candidate) {
          candidate = d;
          break;
        }
      }
      if (i == n) return candidate;
    }
  }
  DocId seek(DocId target) const { return n == 1 ? Ops::seek(terms[0], target) : align(target); }
  DocId advance() const { return n == 1 ? Ops::advance(terms[0]) : align(Ops::advance(terms[0])); }
  [[gnu::always_inline]] Score score_at(DocId d) const {
    if (n == 1) return Ops::score_at(terms[0], d);
    if (same_lengths) return score_alike(d);
    const Score s = Ops::score_at(terms[0], d) + Ops::score_at(terms[1], d);
    Score rest = 0.0f;
    for (uint32_t i = 2; i < n; ++i) rest += Ops::score_at(terms[i], d);
    return s + rest;
  }
  // As score_at sums the members' scores, each its part times its weight.
  [[gnu::always_inline]] Score score_alike(DocId d) const {
    const uint8_t id = terms[0]->fieldnorm_id_of(d);
    uint32_t tf = Ops::term_freq(terms[0]);
    float part = terms[0]->tf_part_of(id, tf);
    auto member = [&](uint32_t i) {
      const uint32_t f = Ops::term_freq(terms[i]);
      if (f != tf) {
        tf = f;
        part = terms[0]->tf_part_of(id, tf);
      }
      return part * terms[i]->weight();
    };
    const Score s = part * terms[0]->weight() + member(1);
    Score rest = 0.0f;
    for (uint32_t i = 2; i < n; ++i) rest += member(i);
    return s + rest;
  }
  // Skip data only: the last document of the window that starts at target, for every member.
  DocId window_end(DocId target) const {
    DocId end = TERMINATED - 1;
    for (uint32_t i = 0; i < n; ++i) {
      if (static_cast<int64_t>(target) > block_ends[i]) {
        terms[i]->shallow_seek(target);
        block_ends[i] = terms[i]->last_doc_in_block();
        block_bounds[i] = terms[i]->block_max_score();
      }
      end = std::min(end, static_cast<DocId>(block_ends[i]));
    }
    return end;
  }
  Score block_bound() const {
    Score b = 0.0f;
    for (uint32_t i = 0; i < n; ++i) b += block_bounds[i];
    return b;
  }
};

// The walk's clauses, in room the walk holds: those still walked lead, in the order the walk puts them.
template <class T>
class WalkList {
 public:
  explicit WalkList(T* at) : at_(at) {}
  size_t size() const { return n_; }
  T& operator[](size_t i) { return at_[i]; }
  T* begin() { return at_; }
  T* end() { return at_ + n_; }
  // The next entry, written in place and kept by keep_next.
  T& next() { return at_[n_]; }
  void keep_next() { ++n_; }
  template <class Pred>
  void erase_if(Pred pred) {
    n_ = static_cast<size_t>(std::remove_if(at_, at_ + n_, pred) - at_);
  }

 private:
  T* at_;
  size_t n_ = 0;
};

// The walk's lists: in place for a few scorers, since a search sets them up in every segment
// (vectors cost more than a small segment's walk), on the heap past them. Left unset: the walk
// writes each entry before it reads it.
template <class Clause>
class WalkRoom {
 public:
  static constexpr size_t kInPlace = 16;
  // A union of `clauses` clauses over `scorers` scorers (never fewer).
  WalkRoom(size_t clauses, size_t scorers) {
    if (scorers > kInPlace) [[unlikely]] {
      heap_ = std::make_unique<Heap>(Heap{std::vector<Clause>(clauses), std::vector<int64_t>(scorers),
                                          std::vector<Score>(scorers), std::vector<Score>(clauses),
                                          std::vector<Score>(clauses + 1)});
      of_clauses = heap_->clauses.data();
      block_ends = heap_->block_ends.data();
      block_bounds = heap_->block_bounds.data();
      part = heap_->part.data();
      below = heap_->below.data();
    }
  }
  WalkRoom(const WalkRoom&) = delete;
  WalkRoom& operator=(const WalkRoom&) = delete;

 private:
  struct Heap {
    std::vector<Clause> clauses;
    std::vector<int64_t> block_ends;
    std::vector<Score> block_bounds, part, below;
  };
  std::array<Clause, kInPlace> own_clauses_;
  std::array<int64_t, kInPlace> own_block_ends_;
  std::array<Score, kInPlace> own_block_bounds_, own_part_;
  std::array<Score, kInPlace + 1> own_below_;
  std::unique_ptr<Heap> heap_;

 public:
  Clause* of_clauses = own_clauses_.data();
  int64_t* block_ends = own_block_ends_.data();
  Score* block_bounds = own_block_bounds_.data();
  Score* part = own_part_.data();
  Score* below = own_below_.data();
};

// Bounds are summed in another order than a document's score is: the margin keeps rounding from
// pruning a document that scores a hair above the threshold.
bool may_beat(Score bound, Score threshold) { return bound + bound * 1e-5f > threshold; }

// Stable, so that equal bounds keep clause order. A handful of clauses: insertion sort.
template <class Ops>
void sort_by_bound(WalkList<Clause<Ops>>& cs) {
  for (size_t i = 1; i < cs.size(); ++i) {
    Clause<Ops> c = cs[i];
    size_t j = i;
    for (; j > 0 && cs[j - 1].bound > c.bound; --j) cs[j] = cs[j - 1];
    cs[j] = c;
  }
}

template <class Ops>
void union_walk(std::span<TermScorer* const> flat, std::span<const uint32_t> sizes, DocId last, Score threshold,
                const PruningCallback& cb);
template <class Ops>
void intersection_walk(std::span<TermScorer* const> ts, DocId last, Score threshold, const PruningCallback& cb);

}  // namespace

// Documents are taken in windows over which every clause's block bound holds (a conjunction's is
// the sum of its members'). In each window the clauses of lowest bound whose bounds together
// cannot beat the threshold are not walked: they are only looked up (by seek) for the documents
// the other clauses bring, and only while the document can still beat the threshold. A window
// where no clause is needed is skipped on skip data alone.
void max_score_union(std::span<TermScorer* const> flat, std::span<const uint32_t> sizes, DocId last, Score threshold,
                     const PruningCallback& cb) {
  if (sizes.size() > kMaxUnionClauses) internal_fault("pruned union of more than 64 clauses");
  if (all_stored(flat)) union_walk<StoredPostings>(flat, sizes, last, threshold, cb);
  else union_walk<AnyPostings>(flat, sizes, last, threshold, cb);
}

void max_score_intersection(std::span<TermScorer*> ts, DocId last, Score threshold, const PruningCallback& cb) {
  // Fewest documents first, stable, without the buffer std::stable_sort takes: a handful of
  // clauses, once per segment.
  for (size_t i = 1; i < ts.size(); ++i)
    for (size_t j = i; j > 0 && ts[j]->cost() < ts[j - 1]->cost(); --j) std::swap(ts[j], ts[j - 1]);
  if (all_stored(ts)) intersection_walk<StoredPostings>(ts, last, threshold, cb);
  else intersection_walk<AnyPostings>(ts, last, threshold, cb);
}

namespace {

// A window's documents up to end for a clause of one term that alone is walked, read from the
// term's decoded block. `rest` bounds the other clauses' scores together; complete takes each
// document that may beat the threshold with them, and may raise the threshold so far that the term
// is no longer needed (below the same sum that union_walk checks). Leaves the term past what it read.
// Whether the window is done; false, with nothing read, when the block is not at hand.
template <class Ops, class Complete>
bool walk_in_block(Clause<Ops>& c, DocId end, Score rest, const Score& threshold, Score* part,
                   Complete& complete) {
  TermScorer* t = c.terms[0];
  const TermPostings::BlockRest block = Ops::of(t).block_rest();
  if (block.len == 0 || !block.freqs || block.docs[0] != c.doc) return false;
  const uint64_t bit = uint64_t{1} << c.order;
  bool needed = true;
  size_t i = 0;
  while (i < block.len && block.docs[i] <= end) {
    const DocId d = block.docs[i];
    const Score s = t->score_of(d, block.freqs[i]);
    ++i;
    LUMBRA_WALK_COUNT(candidates);
    LUMBRA_WALK_COUNT_CLAUSE(c.order);
    if (!may_beat(s + rest, threshold)) continue;
    part[c.order] = s;
    const Score at = threshold;
    complete(d, s, bit);
    if (threshold != at && !may_beat(rest + c.bound, threshold)) {
      needed = false;
      break;
    }
  }
  if (i > 0) c.doc = i < block.len ? Ops::seek(t, block.docs[i]) : Ops::seek(t, block.docs[i - 1] + 1);
  return !needed || c.doc > end;
}

template <class Ops>
void union_walk(std::span<TermScorer* const> flat, std::span<const uint32_t> sizes, DocId last, Score threshold,
                const PruningCallback& cb) {
  using Clause = lumbra::query::Clause<Ops>;
  WalkRoom<Clause> room(sizes.size(), flat.size());
  WalkList<Clause> cs(room.of_clauses);
  int64_t* const block_ends = room.block_ends;
  Score* const block_bounds = room.block_bounds;
  std::fill_n(block_ends, flat.size(), int64_t{-1});
  size_t first = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0 || first + sizes[i] > flat.size()) internal_fault("pruned union clause sizes do not match its scorers");
    // Made in its place in the list, kept if it has a document.
    Clause& c = cs.next();
    c = Clause{flat.data() + first, sizes[i], i, TERMINATED, 0.0f, block_ends + first, block_bounds + first,
               sizes[i] > 1};
    for (uint32_t k = 1; k < c.n; ++k) c.same_lengths = c.same_lengths && c.terms[k]->reads_lengths_as(*c.terms[0]);
    first += sizes[i];
    c.doc = c.n == 1 ? c.terms[0]->doc() : c.align(c.terms[0]->doc());
    if (c.doc != TERMINATED) cs.keep_next();
  }
  if (first != flat.size()) internal_fault("pruned union clause sizes do not match its scorers");
  // The scores of the document at hand by clause, and which clauses hold it (a bit each).
  Score* const part = room.part;
  // below[i]: the summed bounds of cs[0, i), lowest bounds first.
  Score* const below = room.below;
  below[0] = 0.0f;
  DocId start = 0;  // every document before it is decided
  for (;;) {
    cs.erase_if([](const Clause& c) { return c.doc == TERMINATED; });
    DocId lo = TERMINATED;
    for (const Clause& c : cs) lo = std::min(lo, c.doc);
    if (lo > last) return;
    start = std::max(start, lo);
    DocId end = last;
    for (Clause& c : cs) end = std::min(end, c.window_end(std::max(start, c.doc)));
    for (Clause& c : cs) c.bound = c.doc > end ? 0.0f : c.block_bound();
    sort_by_bound(cs);
    for (size_t i = 0; i < cs.size(); ++i) below[i + 1] = below[i] + cs[i].bound;
    // Clauses [0, ne) cannot lift a document above the threshold on their own.
    size_t ne = 0;
    while (ne < cs.size() && !may_beat(below[ne + 1], threshold)) ++ne;
    LUMBRA_WALK_COUNT(windows);
    if (ne == cs.size()) LUMBRA_WALK_COUNT(skipped);
    if (ne < cs.size()) {
      for (size_t i = ne; i < cs.size(); ++i)
        if (cs[i].doc < start) cs[i].doc = cs[i].seek(start);
      // Document d, scored by the walked clauses (sum, has): the others are looked up while it can
      // still beat the threshold, and a complete score goes to the callback.
      // A document's clauses all scored: summed in clause order, as the unpruned union sums (the
      // same document, the same score), and handed on if it beats the threshold.
      auto finish = [&](DocId d, uint64_t has) [[gnu::always_inline]] {
        Score score = 0.0f;
        for (uint64_t m = has; m; m &= m - 1) score += part[static_cast<size_t>(__builtin_ctzll(m))];
        LUMBRA_WALK_COUNT(completed);
        if (score > threshold) {
          LUMBRA_WALK_COUNT(handed);
          threshold = cb(d, score);
          while (ne < cs.size() && !may_beat(below[ne + 1], threshold)) ++ne;
        }
      };
      auto complete = [&](DocId d, Score sum, uint64_t has) {
        for (size_t i = ne; i-- > 0;) {
          if (!may_beat(sum + below[i + 1], threshold)) return;
          Clause& c = cs[i];
          LUMBRA_WALK_COUNT(lookups);
          if (c.doc < d) c.doc = c.seek(d);
          if (c.doc == d) {
            const Score s = c.score_at(d);
            part[c.order] = s;
            has |= uint64_t{1} << c.order;
            sum += s;
          }
        }
        finish(d, has);
      };
      for (;;) {
        // One term left to walk, the common case once the threshold has risen: the window lies
        // within its decoded block, so its documents are scored there in place, and only those that
        // may beat the threshold with the others' bounds go on to be completed.
        if (ne + 1 == cs.size() && cs[ne].n == 1 && walk_in_block(cs[ne], end, below[ne], threshold, part, complete))
          break;
        const size_t lead = ne;
        DocId d = cs[ne].doc;
        for (size_t i = ne + 1; i < cs.size(); ++i) d = std::min(d, cs[i].doc);
        if (d > end) break;
        Score sum = 0.0f;
        uint64_t has = 0;
        LUMBRA_WALK_COUNT(candidates);
        for (size_t i = ne; i < cs.size(); ++i)
          if (cs[i].doc == d) {
            LUMBRA_WALK_COUNT_CLAUSE(cs[i].order);
            const Score s = cs[i].score_at(d);
            part[cs[i].order] = s;
            has |= uint64_t{1} << cs[i].order;
            sum += s;
          }
        // Every clause walked (none to look up): finished here, without a call per document.
        if (ne == 0) finish(d, has);
        else complete(d, sum, has);
        // Only the clauses that brought candidates move on: one looked up at d stays there until
        // a later candidate seeks it, since stepping it to its next document (often one no
        // candidate asks for) would only be undone by that seek.
        for (size_t i = lead; i < cs.size(); ++i)
          if (cs[i].doc == d) cs[i].doc = cs[i].advance();
        if (ne == cs.size()) break;
      }
    }
    if (end >= last) return;
    start = end + 1;
  }
}

// The lead (fewest documents) brings candidates and the others are sought, as in the plain
// intersection; a stretch where the current blocks' bounds together cannot beat the threshold is
// passed over on skip data.
template <class Ops>
void intersection_walk(std::span<TermScorer* const> ts, DocId last, Score threshold, const PruningCallback& cb) {
  TermScorer& lead = *ts.front();
  DocId doc = lead.doc();
  DocId end = 0;         // last document of the stretch whose bound was checked
  bool checked = false;  // whether doc lies in that stretch, checked against this threshold
  while (doc <= last) {
    if (!checked || doc > end) {
      Score bound = 0.0f;
      end = TERMINATED - 1;
      for (auto& t : ts) {
        t->shallow_seek(doc);
        const DocId last = t->last_doc_in_block();
        // A last, partial block without a bound of its own: its term's bound spares scoring it all.
        bound += last == TERMINATED && !t->bounds_last_block() ? t->max_score() : t->block_max_score();
        end = std::min(end, last);
      }
      if (!may_beat(bound, threshold)) {
        if (end >= last) return;
        doc = Ops::seek(&lead, end + 1);
        checked = false;
        continue;
      }
      checked = true;
    }
    DocId candidate = doc;
    for (size_t i = 1; i < ts.size(); ++i) {
      const DocId d = Ops::seek(ts[i], doc);
      if (d != doc) {
        candidate = d;
        break;
      }
    }
    if (candidate != doc) {
      doc = Ops::seek(&lead, candidate);
      continue;
    }
    LUMBRA_WALK_COUNT(intersection);
    // The plain intersection's order of summing.
    Score score = Ops::score_at(ts[0], doc) + Ops::score_at(ts[1], doc);
    Score rest = 0.0f;
    for (size_t i = 2; i < ts.size(); ++i) rest += Ops::score_at(ts[i], doc);
    score = score + rest;
    if (score > threshold) {
      const Score before = threshold;
      threshold = cb(doc, score);
      // No score beats an infinite threshold: a collector that has all it needs says so.
      if (threshold == std::numeric_limits<Score>::infinity()) return;
      if (threshold != before) checked = false;
    }
    doc = Ops::advance(&lead);
  }
}

}  // namespace
}  // namespace lumbra::query
