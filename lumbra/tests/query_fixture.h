// In-memory segments for the query tests: postings over vectors, cut into 128-document blocks with
// per-block score bounds, and a brute-force BM25 to compare against.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumbra/src/core/search.h"
#include "lumbra/src/query/segment.h"

namespace lumbra::testing {

using query::DocId;
using query::TERMINATED;

// Keeps two cursors: pos_ is the current document, skip_ the block whose bound is being asked for.
// skip_ may run ahead of pos_ through shallow_seek(), but follow() never lets it fall behind the
// block of pos_. The document list must ascend, since seeking is a binary search, and the
// frequencies and positions run parallel to it.
class MemPostings final : public query::TermPostings {
 public:
  MemPostings(std::vector<DocId> docs, std::vector<uint32_t> tfs, bool freqs,
              std::vector<std::vector<uint32_t>> positions = {})
      : docs_(std::move(docs)), tfs_(std::move(tfs)), freqs_(freqs), positions_(std::move(positions)) {}
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    follow();
    return doc();
  }
  DocId seek(DocId target) override {
    // A seek never moves backwards: a target at or before the current document leaves the cursor
    // where it is.
    if (doc() >= target) return doc();
    pos_ = static_cast<size_t>(std::lower_bound(docs_.begin() + static_cast<long>(pos_), docs_.end(), target) - docs_.begin());
    follow();
    return doc();
  }
  // Counts as 1 when frequencies are not read, and also once the cursor is past the end.
  uint32_t term_freq() const override { return freqs_ && pos_ < tfs_.size() ? tfs_[pos_] : 1; }
  uint32_t doc_freq() const override { return static_cast<uint32_t>(docs_.size()); }
  bool reads_freqs() const override { return freqs_; }
  // Moves the block cursor alone, so doc() is unchanged. With documents 0 to 299 the full blocks
  // end at 127 and 255: a target of 200 selects block 1, and 256 selects the tail, block 2. The
  // cached bound belongs to the block being left, so it is dropped.
  void shallow_seek(DocId target) override {
    while (skip_ < full() && docs_[skip_ * 128 + 127] < target) {
      ++skip_;
      cache_.reset();
    }
  }
  // The tail of fewer than 128 documents has no end of its own to report; TERMINATED makes its
  // bound hold for the rest of the list.
  DocId last_doc_in_block() const override { return skip_ < full() ? docs_[skip_ * 128 + 127] : TERMINATED; }
  float block_max_score(const fieldnorm::FieldNormReader& norms, const query::BlockBounds& bounds) override {
    const query::Bm25Weight& w = *bounds.weight;
    // The cache is tied to the block and not to the arguments, so one postings object must be
    // asked with the same norms and weight throughout.
    if (cache_) return *cache_;
    // The tail is scanned only once the document cursor is inside it. With 300 documents and skip_
    // at 2, pos_ = 10 gets the weight's overall maximum, while pos_ = 256 gets the best score of
    // 256 to 299. The overall maximum is not cached, so the tighter bound can replace it later. A
    // finished list of exactly 256 documents has nothing to scan and gives 0.
    bool decoded_tail = skip_ == full() && pos_ / 128 == skip_;
    if (skip_ < full() || decoded_tail) {
      float m = 0.0f;
      for (size_t i = skip_ * 128; i < std::min(docs_.size(), skip_ * 128 + 128); ++i)
        m = std::max(m, w.score(norms.fieldnorm_id(docs_[i]), freqs_ ? tfs_[i] : 1));
      cache_ = m;
      return m;
    }
    return w.max_score();
  }
  // Appends to out without clearing it, so the positions of several terms can be gathered in one
  // vector.
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) override {
    if (pos_ < positions_.size())
      for (uint32_t p : positions_[pos_]) out.push_back(p + offset);
  }
  // Blocks actually scored through block_max_score or decoded by moving the cursor.
  size_t skip_block() const { return skip_; }

 private:
  // Number of complete blocks, which is also the index of the tail: 300 / 128 = 2.
  size_t full() const { return docs_.size() / 128; }
  void follow() {
    if (pos_ / 128 > skip_) {
      skip_ = pos_ / 128;
      cache_.reset();
    }
  }
  std::vector<DocId> docs_;
  std::vector<uint32_t> tfs_;
  bool freqs_;
  std::vector<std::vector<uint32_t>> positions_;
  size_t pos_ = 0;
  size_t skip_ = 0;
  std::optional<float> cache_;
};

// One text field (id 0) per document, given as its tokens.
class MemSegment final : public query::SegmentView {
 public:
  // Builds the whole index up front. Documents are visited in rising id, so each posting list
  // comes out sorted as MemPostings needs it. The tokens "a", "b", "a" give a one entry with
  // frequency 2 and positions 0 and 2. Deleted documents are indexed too and count in the
  // frequencies and the token total.
  explicit MemSegment(std::vector<std::vector<std::string>> docs, std::vector<DocId> deleted = {}, bool freqs = true)
      : docs_(std::move(docs)), freqs_(freqs) {
    std::vector<uint8_t> ids;
    for (DocId d = 0; d < docs_.size(); ++d) {
      std::map<std::string, std::vector<uint32_t>> occ;
      for (uint32_t i = 0; i < docs_[d].size(); ++i) occ[docs_[d][i]].push_back(i);
      for (auto& [t, ps] : occ) {
        auto& p = postings_[t];
        p.first.push_back(d);
        p.second.push_back(static_cast<uint32_t>(ps.size()));
        positions_[t].push_back(ps);
      }
      tokens_ += docs_[d].size();
      ids.push_back(fieldnorm::fieldnorm_to_id(static_cast<uint32_t>(docs_[d].size())));
    }
    norms_bytes_ = OwnedBytes(std::move(ids));
    // With no deletions the bitset stays unset, and alive_bitset() returns null to say that all
    // documents are alive.
    if (!deleted.empty()) alive_ = AliveBitSet::for_test_from_deleted(deleted, max_doc());
    // Relies on each deleted id being listed once and lying below max_doc().
    num_docs_ = max_doc() - static_cast<uint32_t>(deleted.size());
  }
  uint32_t max_doc() const override { return static_cast<uint32_t>(docs_.size()); }
  uint32_t num_docs() const override { return num_docs_; }
  const AliveBitSet* alive_bitset() const override { return alive_ ? &*alive_ : nullptr; }
  LResult<std::optional<uint32_t>> doc_freq(const Term& term) const override {
    auto it = postings_.find(key(term));
    // A term the segment lacks is an empty optional and not an error; postings() likewise answers
    // with a null pointer.
    if (it == postings_.end()) return std::optional<uint32_t>();
    return std::optional<uint32_t>(static_cast<uint32_t>(it->second.first.size()));
  }
  LResult<uint64_t> total_num_tokens(Field) const override { return tokens_; }
  LResult<std::unique_ptr<query::TermPostings>> postings(const Term& term, RecordOption option) const override {
    auto it = postings_.find(key(term));
    if (it == postings_.end()) return std::unique_ptr<query::TermPostings>();
    // Frequencies are read only if both the segment has them and the caller asks for more than
    // Basic.
    bool f = freqs_ && option != RecordOption::Basic;
    std::vector<std::vector<uint32_t>> pos;
    if (option == RecordOption::WithFreqsAndPositions) pos = positions_.at(it->first);
    return std::unique_ptr<query::TermPostings>(
        std::make_unique<MemPostings>(it->second.first, it->second.second, f, std::move(pos)));
  }
  LResult<std::optional<fieldnorm::FieldNormReader>> fieldnorms(Field) const override {
    return std::optional<fieldnorm::FieldNormReader>(fieldnorm::FieldNormReader(norms_bytes_));
  }
  LResult<std::vector<std::unique_ptr<query::TermPostings>>> postings_matching(Field field, const query::LevenshteinDfa& dfa,
                                                                                RecordOption option,
                                                                                std::span<const uint8_t> prefix = {}) const override {
    // Tests each term in the map's key order, so the result order is fixed. The automaton runs
    // over the whole key, prefix included; an empty prefix lets each key through to it.
    std::vector<std::unique_ptr<query::TermPostings>> out;
    for (const auto& [key, p] : postings_)
      if (key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin()) && dfa.accepts(key))
        out.push_back(std::move(postings(Term::from_field_text(field, key), option).value()));
    return out;
  }
  const std::vector<std::vector<std::string>>& docs() const { return docs_; }
  bool is_alive(DocId d) const { return !alive_ || alive_->is_alive(d); }

 private:
  // The constructor indexes by token text, so lookups rely on a text term's value bytes being that
  // same text.
  static std::string key(const Term& t) {
    auto b = t.serialized_value_bytes();
    return std::string(b.begin(), b.end());
  }
  std::vector<std::vector<std::string>> docs_;
  bool freqs_;
  // Document ids and term frequencies, one pair of entries per document; positions_ uses the same
  // index.
  std::map<std::string, std::pair<std::vector<DocId>, std::vector<uint32_t>>> postings_;
  std::map<std::string, std::vector<std::vector<uint32_t>>> positions_;
  // Shared by every reader, as a segment's mapped lengths are.
  OwnedBytes norms_bytes_;
  uint64_t tokens_ = 0;
  uint32_t num_docs_ = 0;
  std::optional<AliveBitSet> alive_;
};

// "body" has to stay the first field added, because body() below builds its terms for field 0.
inline Schema body_schema() {
  SchemaBuilder b;
  TextOptions o;
  TextFieldIndexing idx;
  idx.record = RecordOption::WithFreqsAndPositions;
  o.set_indexing_options(idx);
  b.add_text_field("body", o);
  TextOptions stored_only;
  stored_only.stored = true;
  b.add_text_field("raw", stored_only);
  return std::move(b).build();
}

inline Term body(std::string_view w) { return Term::from_field_text(0, w); }

// Documents of random lengths over a small skewed vocabulary "w0".."w<vocab-1>".
inline std::vector<std::vector<std::string>> random_docs(std::mt19937& rng, size_t n, size_t vocab, size_t max_len) {
  std::vector<double> weights;
  // Weights fall as 1, 1/2, 1/3, so w0 is drawn about twice as often as w1. This gives both long
  // and short posting lists.
  for (size_t i = 0; i < vocab; ++i) weights.push_back(1.0 / double(i + 1));
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  // Both ends are included, so some documents are empty. Results of standard distributions vary
  // between library implementations, so a seed fixes the documents only within one of them.
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::vector<std::vector<std::string>> docs(n);
  for (auto& d : docs) {
    size_t l = len(rng);
    for (size_t i = 0; i < l; ++i) d.push_back("w" + std::to_string(word(rng)));
  }
  return docs;
}

inline core::SegmentSearcher searcher_of(std::vector<std::shared_ptr<MemSegment>> segs,
                                         core::Executor ex = core::Executor::single_thread()) {
  // The order of the vector is kept, and the tests use a segment's index in it as the first part
  // of a DocAddress.
  std::vector<std::shared_ptr<const query::SegmentView>> v(segs.begin(), segs.end());
  return core::SegmentSearcher(body_schema(), std::move(v), std::move(ex));
}

}  // namespace lumbra::testing
