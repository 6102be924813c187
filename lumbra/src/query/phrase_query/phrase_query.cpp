#include "lumbra/src/query/phrase_query/phrase_query.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/stored_term_postings.h"
#include "lumbra/src/query/term_query.h"

namespace lumbra::query {
namespace {

struct Member {
  std::unique_ptr<TermPostings> postings;
  uint32_t alignment;
  uint32_t slot;  // the term's place in the phrase, for its spare cursor
  // The same cursor where it is the stored one: its positions are then read by a direct call.
  StoredTermPostings* stored = nullptr;
};

class PhraseScorer final : public Scorer {
 public:
  // settle: stand on the first matching document; otherwise stay on the first shared one, for callers
  // that drive the candidates themselves.
  // buffers, when set, lends its position lists and takes them back at the end.
  PhraseScorer(std::vector<Member> members, std::optional<Bm25Weight> bm25, fieldnorm::FieldNormReader norms,
               uint32_t slop, uint32_t num_docs, bool settle, std::shared_ptr<SpareCursor[]> spares,
               std::shared_ptr<Spare<PositionBuffers>> buffers)
      : m_(std::move(members)), bm25_(std::move(bm25)), norms_(std::move(norms)), slop_(slop),
        buffer_spare_(std::move(buffers)), buf_(taken(buffer_spare_)), spares_(std::move(spares)) {
    start(num_docs, settle);
  }

  ~PhraseScorer() override {
    if (buffer_spare_) buffer_spare_->give(std::move(buf_));
    leave();
    if (spares_)
      for (auto& m : m_)
        if (m.postings) spares_[m.slot].give(std::move(m.postings));
  }
  PhraseScorer(const PhraseScorer&) = delete;
  PhraseScorer& operator=(const PhraseScorer&) = delete;

  // Moved to another segment of the same search, every term's entry there given (none absent): the
  // cursors reopened in place, the position lists and weight kept, so that a walk over several
  // segments sets up its scorer once. The members stand as a new scorer's would.
  LResult<void> move_to(const SegmentView& reader, const std::vector<std::pair<uint64_t, Term>>& terms,
                        std::span<const SegmentTerm* const> entries, fieldnorm::FieldNormReader norms) {
    leave();
    // Back in the terms' order first: the sort below is stable, as a new scorer's is.
    for (size_t i = 1; i < m_.size(); ++i)
      for (size_t j = i; j > 0 && m_[j].slot < m_[j - 1].slot; --j) std::swap(m_[j], m_[j - 1]);
    for (Member& m : m_) {
      LUMBRA_TRY_ASSIGN(m.postings, reader.postings_of(terms[m.slot].second, *entries[m.slot],
                                                       RecordOption::WithFreqsAndPositions, m.postings));
      if (!m.postings) return fail(LumbraError::internal("a phrase term's entry and its postings disagree"));
    }
    norms_ = std::move(norms);
    phrase_count_ = 0;
    start(norms_.num_docs(), false);
    return {};
  }

  // The intersection alone: the next document that every term contains.
  DocId next_candidate() { return align(m_[0].postings->advance()); }

  // Score the current shared document could reach at best: the phrase occurs at most as often as
  // its least frequent term, and the score grows with the count. Null when no bound holds (no
  // scoring, or a weight whose scores fall as the count grows).
  std::optional<Score> score_bound() const {
    if (!bm25_ || !bound_holds_) return std::nullopt;
    // With a slop and three terms or more the narrowed list can outgrow its terms; only the last
    // term's frequency bounds the count there.
    uint32_t tf = m_.back().postings->term_freq();
    if (slop_ == 0 || m_.size() == 2)
      for (size_t i = 0; i + 1 < m_.size(); ++i) tf = std::min(tf, m_[i].postings->term_freq());
    // Headroom for rounding: the exact score is monotone in the count, its float form nearly so.
    return bm25_->score(norms_.fieldnorm_id(doc()), tf) * 1.0001f;
  }
  bool matches() { return phrase_match(); }

  DocId advance() override {
    for (;;) {
      DocId d = align(m_[0].postings->advance());
      if (d == TERMINATED || phrase_match()) return d;
    }
  }
  DocId seek(DocId target) override {
    if (doc() >= target) return doc();
    DocId d = align(target);
    if (d == TERMINATED || phrase_match()) return d;
    return advance();
  }
  // A broken walk has ended: its first member may still stand on a document.
  DocId doc() const override { return broken_ ? TERMINATED : m_[0].postings->doc(); }
  uint32_t size_hint() const override { return inter_hint() / (10 * static_cast<uint32_t>(m_.size())); }
  uint64_t cost() const override { return uint64_t{inter_hint()} * 10 * m_.size(); }
  Score score() override {
    if (!bm25_) return 1.0f;
    return bm25_->score(norms_.fieldnorm_id(doc()), phrase_count_);
  }
  const IoError* read_error() const override {
    if (broken_) [[unlikely]]
      return &*broken_;
    for (const auto& m : m_)
      if (const IoError* e = m.postings->read_error()) return e;
    return nullptr;
  }
  uint32_t phrase_count() const { return phrase_count_; }
  uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(doc()); }

 private:
  // The members of this segment: the rarest term first, the bound, and the first shared document.
  void start(uint32_t num_docs, bool settle) {
    for (auto& m : m_) m.stored = is_stored(*m.postings) ? static_cast<StoredTermPostings*>(m.postings.get()) : nullptr;
    // Stable, without the buffer std::stable_sort takes: a few terms, once per segment.
    for (size_t i = 1; i < m_.size(); ++i)
      for (size_t j = i; j > 0 && m_[j].postings->doc_freq() < m_[j - 1].postings->doc_freq(); --j) std::swap(m_[j], m_[j - 1]);
    num_docs_ = num_docs;
    // Positions are read per frequency, so a term frequency bounds the count only where frequencies
    // are decoded; a negative boost turns the bound around.
    bound_holds_ = bm25_ && bm25_->score(0, 1) >= 0.0f;
    for (const auto& m : m_) bound_holds_ = bound_holds_ && m.postings->reads_freqs();
    DocId d = align(m_[0].postings->doc());
    if (settle && d != TERMINATED && !phrase_match()) advance();
  }
  // The expected size of the terms' intersection, worked out when asked: the pruned walks never ask.
  uint32_t inter_hint() const {
    if (num_docs_ == 0) return 0;
    double e = m_[0].postings->doc_freq(), smallest = e, factor = 1.3;
    for (size_t i = 1; i < m_.size(); ++i) {
      factor = std::max(factor - 0.1, 1.0);
      double size = m_[i].postings->doc_freq();
      e = e * (size / num_docs_) * factor;
      smallest = std::min(smallest, size);
    }
    return static_cast<uint32_t>(std::clamp(std::min(std::round(e), smallest), 0.0, 4294967295.0));
  }
  // Done with this segment: the last blocks its cursors decoded go to the segment's view.
  void leave() {
    for (auto& m : m_)
      if (m.postings && is_stored(*m.postings)) static_cast<StoredTermPostings&>(*m.postings).keep_decoded_tail();
  }
  [[gnu::noinline]] DocId moved_backwards() {
    if (!broken_) broken_ = invalid_data("Corrupted postings: a cursor moved backwards");
    return TERMINATED;
  }
  // Moves every member to the first shared document at or after the candidate. Kept in line: the
  // walks call it for every candidate, and out of line it cost a phrase search 3 % more instructions.
  [[gnu::always_inline]] DocId align(DocId candidate) {
    for (;;) {
      const DocId first = m_[0].postings->seek(candidate);
      if (first < candidate) [[unlikely]]
        return moved_backwards();
      candidate = first;
      if (candidate == TERMINATED) return candidate;
      bool all = true;
      for (size_t i = 1; i < m_.size(); ++i) {
        DocId d = m_[i].postings->seek(candidate);
        if (d != candidate) {
          // A cursor that answers a document before the one sought is damaged: followed, the
          // members would hand the same candidates back and forth for ever.
          if (d < candidate) [[unlikely]]
            return moved_backwards();
          candidate = d;
          all = false;
          break;
        }
      }
      if (all) return candidate;
    }
  }
  void read(size_t i, UnsetVector<uint32_t>& out) {
    out.clear();
    if (m_[i].stored) m_[i].stored->append_positions(m_[i].alignment, out);
    else m_[i].postings->append_positions(m_[i].alignment, out);
  }

  // First index at or after `from` whose value is >= v, by doubling steps then halving.
  static size_t gallop(const UnsetVector<uint32_t>& xs, size_t from, uint32_t v) {
    size_t lo = from, step = 1, hi = from;
    while (hi < xs.size() && xs[hi] < v) {
      lo = hi + 1;
      hi += step;
      step *= 2;
    }
    hi = std::min(hi, xs.size());
    return static_cast<size_t>(std::lower_bound(xs.begin() + static_cast<std::ptrdiff_t>(lo),
                                                xs.begin() + static_cast<std::ptrdiff_t>(hi), v) -
                               xs.begin());
  }

  // Values present in both lists (each list is strictly increasing). With update, l keeps them.
  static size_t intersect_exact(UnsetVector<uint32_t>& l, const UnsetVector<uint32_t>& r, bool update) {
    size_t n = 0;
    // A list much shorter than the other probes it instead of walking it.
    if (l.size() * 4 < r.size()) {
      size_t j = 0;
      for (size_t i = 0; i < l.size() && j < r.size(); ++i) {
        j = gallop(r, j, l[i]);
        if (j < r.size() && r[j] == l[i]) {
          if (update) l[n] = l[i];
          ++n, ++j;
        }
      }
    } else if (r.size() * 4 < l.size()) {
      size_t i = 0;
      for (size_t j = 0; j < r.size() && i < l.size(); ++j) {
        i = gallop(l, i, r[j]);
        if (i < l.size() && l[i] == r[j]) {
          if (update) l[n] = l[i];
          ++n, ++i;
        }
      }
    } else {
      size_t i = 0, j = 0;
      while (i < l.size() && j < r.size()) {
        const uint32_t a = l[i], b = r[j];
        if (a == b) {
          if (update) l[n] = a;
          ++n;
        }
        i += a <= b;
        j += b <= a;
      }
    }
    if (update) l.resize(n);
    return n;
  }

  void record(uint32_t p, uint32_t x) {
    if (!buffer_.empty() && buffer_.back() == p) {
      right_slops_.back() = static_cast<uint8_t>(std::min<uint32_t>(right_slops_.back(), x));
    } else {
      buffer_.push_back(p);
      right_slops_.push_back(static_cast<uint8_t>(x));
    }
  }

  // Intersection within the slop, carrying each position's distance so far.
  uint32_t carrying(bool update) {
    auto& L = left_;
    auto& LS = left_slops_;
    const auto& R = right_;
    auto ls = [&](size_t k) -> uint32_t { return k < LS.size() ? LS[k] : 0; };
    if (L.empty() || R.empty()) {
      if (update) L.clear(), LS.clear();
      return 0;
    }
    buffer_.clear();
    right_slops_.clear();
    size_t i = 0, j = 0;
    uint32_t count = 0;
    while (i < L.size() && j < R.size()) {
      uint32_t d0 = ls(i), l = L[i], r = R[j];
      uint32_t d;
      if (l < r) {
        d = r - l + d0;
        if (d > slop_) {
          ++i;
          continue;
        }
        if (update) {
          record(l, d);
          uint32_t last = d;
          for (size_t k = i + 1; k < L.size() && L[k] <= r; ++k) {
            last = (r - L[k]) + d0;
            record(L[k], last);
          }
          record(r, last);
        }
      } else {
        d = l - r + d0;
        if (d > slop_) {
          ++j;
          continue;
        }
        if (update) {
          record(r, d);
          uint32_t last = d;
          for (size_t k = j + 1; k < R.size() && R[k] <= l; ++k) {
            last = (l - R[k]) + d0;
            record(R[k], last);
          }
          record(l, last);
        }
      }
      ++count, ++i, ++j;
    }
    if (update) {
      for (size_t k = i; k < L.size(); ++k) {
        uint32_t dd = (L[k] > R.back() ? L[k] - R.back() : R.back() - L[k]) + ls(k);
        if (dd <= slop_) record(L[k], dd);
      }
      for (size_t k = j; k < R.size(); ++k) {
        uint32_t lastd = LS.empty() ? 0 : LS.back();
        uint32_t dd = (R[k] > L.back() ? R[k] - L.back() : L.back() - R[k]) + lastd;
        if (dd <= slop_) record(R[k], dd);
      }
      std::swap(L, buffer_);
      std::swap(LS, right_slops_);
    }
    return count;
  }

  uint32_t two_term_slop_count() {
    size_t i = 0, j = 0;
    uint32_t n = 0;
    while (i < left_.size() && j < right_.size()) {
      uint32_t l = left_[i], r = right_[j];
      if (l < r ? r - l > slop_ : l - r > slop_) {
        (l < r ? i : j)++;
        continue;
      }
      ++n;
      do ++i;
      while (i < left_.size() && left_[i] <= r);
      ++j;
    }
    return n;
  }

  bool slop_exists() const {
    size_t i = 0, j = 0;
    while (i < left_.size() && j < right_.size()) {
      uint32_t l = left_[i], r = right_[j];
      if ((l < r ? r - l : l - r) <= slop_) return true;
      (l < r ? i : j)++;
    }
    return false;
  }

  bool phrase_match() {
    // Room for the positions on the first match only: a search over many segments builds a scorer
    // in each, and in later ones the bound passes over most documents without matching them.
    if (left_.capacity() == 0)
      for (auto* v : {&left_, &right_, &buffer_}) v->reserve(100);
    read(0, left_);
    if (slop_ != 0) left_slops_.clear();
    for (size_t t = 1; t + 1 < m_.size(); ++t) {
      read(t, right_);
      if (slop_ == 0) intersect_exact(left_, right_, true);
      else carrying(true);
      if (left_.empty()) {
        phrase_count_ = 0;
        return false;
      }
    }
    read(m_.size() - 1, right_);
    if (!bm25_) {
      if (slop_ == 0) return intersect_exact(left_, right_, false) > 0;
      return slop_exists();
    }
    if (slop_ == 0) phrase_count_ = static_cast<uint32_t>(intersect_exact(left_, right_, false));
    else if (m_.size() == 2) phrase_count_ = two_term_slop_count();
    else phrase_count_ = carrying(false);
    return phrase_count_ > 0;
  }

  std::vector<Member> m_;
  std::optional<Bm25Weight> bm25_;
  fieldnorm::FieldNormReader norms_;
  uint32_t slop_;
  uint32_t num_docs_ = 0;
  std::optional<IoError> broken_;
  uint32_t phrase_count_ = 0;
  bool bound_holds_ = false;
  // The lists another segment's scorer left, emptied, or new ones.
  static std::unique_ptr<PositionBuffers> taken(const std::shared_ptr<Spare<PositionBuffers>>& spare) {
    std::unique_ptr<PositionBuffers> b = spare ? spare->take() : nullptr;
    if (!b) return std::make_unique<PositionBuffers>();
    for (auto* v : {&b->left, &b->right, &b->buffer}) v->clear();
    b->left_slops.clear();
    b->right_slops.clear();
    return b;
  }
  std::shared_ptr<Spare<PositionBuffers>> buffer_spare_;
  std::unique_ptr<PositionBuffers> buf_;
  UnsetVector<uint32_t>& left_ = buf_->left;
  UnsetVector<uint32_t>& right_ = buf_->right;
  UnsetVector<uint32_t>& buffer_ = buf_->buffer;
  std::vector<uint8_t>& left_slops_ = buf_->left_slops;
  std::vector<uint8_t>& right_slops_ = buf_->right_slops;
  std::shared_ptr<SpareCursor[]> spares_;
};

// Makes the segment's scorer through make (on the heap or in the caller's slot); false where a term
// is absent from the segment.
template <class Make>
LResult<bool> build(const std::vector<std::pair<uint64_t, Term>>& terms, const std::optional<Bm25Weight>& bm25,
                    uint32_t slop, const std::vector<SegmentTerms>& entries, const SegmentView& reader, float boost,
                    const std::shared_ptr<SpareCursor[]>& spares, const std::shared_ptr<Spare<PositionBuffers>>& buffers,
                    bool settle, bool lend, Make&& make) {
  // lend: the scorer ends within the weight's call, so it reads the weight's tables and spare
  // cursors without counting references to them.
  std::optional<Bm25Weight> scaled;
  if (bm25) scaled = lend ? bm25->borrowed().boost_by(boost) : bm25->boost_by(boost);
  std::optional<fieldnorm::FieldNormReader> norms;
  if (scaled) {
    LUMBRA_TRY_ASSIGN(norms, reader.fieldnorms(terms.front().second.field()));
  }
  if (!norms) norms = fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
  uint64_t max_offset = terms.back().first;
  std::vector<Member> members;
  members.reserve(terms.size());
  // A term absent from the segment: the cursors opened so far go back for the next segment.
  auto none = [&] {
    if (spares)
      for (auto& m : members) spares[m.slot].give(std::move(m.postings));
    return false;
  };
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto& [offset, term] = terms[i];
    // The statistics pass's entry, where there is one: the term is not looked up again.
    const SegmentTerm* entry = i < entries.size() ? entries[i].find(reader.id()) : nullptr;
    if (entry && !entry->doc_freq) return none();
    std::unique_ptr<TermPostings> spare = spares ? spares[i].take() : nullptr;
    auto opened = entry ? reader.postings_of(term, *entry, RecordOption::WithFreqsAndPositions, spare)
                        : reader.postings_reusing(term, RecordOption::WithFreqsAndPositions, spare);
    if (spare) spares[i].give(std::move(spare));
    LUMBRA_TRY_ASSIGN(std::unique_ptr<TermPostings> p, std::move(opened));
    if (!p) return none();
    members.push_back(Member{std::move(p), static_cast<uint32_t>(max_offset - offset), static_cast<uint32_t>(i)});
  }
  uint32_t num_docs = norms->num_docs();
  const std::shared_ptr<SpareCursor[]> kept = lend ? unowned(spares) : spares;
  make(std::move(members), std::move(scaled), std::move(*norms), slop, num_docs, settle, kept,
       lend ? unowned(buffers) : buffers);
  return true;
}

auto on_heap(std::unique_ptr<PhraseScorer>& out) {
  return [&out](auto&&... args) { out = std::make_unique<PhraseScorer>(std::forward<decltype(args)>(args)...); };
}

}  // namespace

PhraseQuery::PhraseQuery(std::vector<std::pair<uint64_t, Term>> terms, uint32_t slop)
    : terms_(std::move(terms)), slop_(slop) {
  if (terms_.size() < 2) throw std::logic_error("A phrase query is required to have strictly more than one term.");
  std::stable_sort(terms_.begin(), terms_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  field_ = terms_.front().second.field();
  for (const auto& [o, t] : terms_)
    if (t.field() != field_) throw std::logic_error("All terms from a phrase query must belong to the same field");
}

PhraseQuery PhraseQuery::of_terms(std::vector<Term> terms, uint32_t slop) {
  std::vector<std::pair<uint64_t, Term>> pairs;
  for (size_t i = 0; i < terms.size(); ++i) pairs.emplace_back(i, std::move(terms[i]));
  return PhraseQuery(std::move(pairs), slop);
}

std::string PhraseQuery::debug() const {
  std::string s = "PhraseQuery { field: Field(" + std::to_string(field_) + "), phrase_terms: [";
  for (size_t i = 0; i < terms_.size(); ++i)
    s += (i ? ", (" : "(") + std::to_string(terms_[i].first) + ", " + terms_[i].second.debug() + ")";
  return s + "], slop: " + std::to_string(slop_) + " }";
}

LResult<WeightPtr> PhraseQuery::weight(const EnableScoring& mode) const {
  const FieldEntry& entry = mode.schema->get_field_entry(field_);
  Type t = entry.field_type().value_type();
  auto rec = entry.index_record_option();
  if ((t != Type::Str && t != Type::Json) || rec != RecordOption::WithFreqsAndPositions)
    return fail(LumbraError::schema_error("Applied phrase query on field " + quote_text(entry.name()) +
                                          ", which does not have positions indexed"));
  std::optional<Bm25Weight> bm25;
  std::vector<SegmentTerms> entries;
  if (mode.is_scoring_enabled()) {
    std::vector<Term> ts;
    for (const auto& [o, term] : terms_) ts.push_back(term);
    entries.resize(ts.size());
    // A phrase's walk bounds no blocks: its terms are kept without their last blocks' pairs.
    LUMBRA_TRY_ASSIGN(bm25, Bm25Weight::for_terms(*mode.statistics, ts, entries, false));
  }
  return WeightPtr(std::make_unique<PhraseWeight>(terms_, std::move(bm25), slop_, std::move(entries)));
}

LResult<ScorerPtr> PhraseWeight::scorer(const SegmentView& reader, float boost) const {
  std::unique_ptr<PhraseScorer> s;
  LUMBRA_TRY_ASSIGN(bool found, build(terms_, bm25_, slop_, entries_, reader, boost, spares_, buffers_, true, false, on_heap(s)));
  if (!found) return ScorerPtr(std::make_unique<EmptyScorer>());
  return ScorerPtr(std::move(s));
}

namespace {
// A shared document whose best possible score cannot beat the threshold is dropped before its
// positions are read; any other document goes through the match as usual.
LResult<void> walk_pruned(PhraseScorer& s, Score threshold, const PruningCallback& cb) {
  for (DocId d = s.doc(); d != TERMINATED; d = s.next_candidate()) {
    std::optional<Score> bound = s.score_bound();
    if (bound && *bound <= threshold) continue;
    if (!s.matches()) continue;
    Score sc = s.score();
    if (sc > threshold) threshold = cb(d, sc);
  }
  return walk_status(s);
}
}  // namespace

LResult<void> PhraseWeight::for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const {
  // On the stack: the walk ends within this call.
  std::optional<PhraseScorer> s;
  LUMBRA_TRY_ASSIGN(bool found, build(terms_, bm25_, slop_, entries_, reader, 1.0f, spares_, buffers_, false, true,
                                      [&s](auto&&... args) { s.emplace(std::forward<decltype(args)>(args)...); }));
  if (!found) return {};
  return walk_pruned(*s, threshold, cb);
}

LResult<void> PhraseWeight::for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                                      const SegmentStart& start, const PruningCallback& cb) const {
  if (!bm25_ || entries_.size() != terms_.size() || terms_.size() > kMovedTerms)
    return Weight::for_each_pruning_segments(segments, start, cb);
  // One scorer for all the segments, moved from one to the next (see PhraseScorer::move_to).
  std::optional<PhraseScorer> s;
  std::array<const SegmentTerm*, kMovedTerms> entries;
  for (size_t k = 0; k < segments.size(); ++k) {
    const Score threshold = start(k);
    const SegmentView& reader = *segments[k];
    bool absent = false, unknown = false;
    for (size_t i = 0; i < terms_.size(); ++i) {
      entries[i] = entries_[i].find(reader.id());
      if (!entries[i]) unknown = true;
      else if (!entries[i]->doc_freq) absent = true;
    }
    // A term missing from the segment: no phrase there, and the scorer waits for the next one.
    if (absent) continue;
    if (!s || unknown) {
      // Made anew where the search's entries do not cover the segment, as a segment alone would be.
      s.reset();
      if (unknown) {
        LUMBRA_TRY(for_each_pruning(threshold, reader, cb));
        continue;
      }
      LUMBRA_TRY_ASSIGN(bool found, build(terms_, bm25_, slop_, entries_, reader, 1.0f, spares_, buffers_, false, true,
                                          [&s](auto&&... args) { s.emplace(std::forward<decltype(args)>(args)...); }));
      if (!found) continue;
    } else {
      LUMBRA_TRY_ASSIGN(std::optional<fieldnorm::FieldNormReader> norms, reader.fieldnorms(terms_.front().second.field()));
      if (!norms) norms = fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
      LUMBRA_TRY(s->move_to(reader, terms_, std::span<const SegmentTerm* const>(entries.data(), terms_.size()),
                            std::move(*norms)));
    }
    LUMBRA_TRY(walk_pruned(*s, threshold, cb));
  }
  return {};
}

LResult<Explanation> PhraseWeight::explain(const SegmentView& reader, DocId doc) const {
  std::unique_ptr<PhraseScorer> s;
  LUMBRA_TRY_ASSIGN(bool found, build(terms_, bm25_, slop_, entries_, reader, 1.0f, spares_, buffers_, true, true, on_heap(s)));
  if (!found) return fail(does_not_match(doc));
  const bool at = s->seek(doc) == doc;
  LUMBRA_TRY(walk_status(*s));
  if (!at) return fail(does_not_match(doc));
  Explanation e("Phrase Scorer", s->score());
  if (bm25_) e.add_detail(bm25_->explain(s->fieldnorm_id(), s->phrase_count()));
  return e;
}

}  // namespace lumbra::query
