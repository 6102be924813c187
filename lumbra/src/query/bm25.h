// BM25 for one term (or the summed idf of a phrase's terms) in one search.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/base/owned_bytes.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/fieldnorm/fieldnorm.h"
#include "lumbra/src/query/explanation.h"
#include "lumbra/src/query/segment_term.h"
#include "lumbra/src/schema/term.h"

namespace lumbra::query {

inline constexpr float K1 = fieldnorm::BM25_K1;
inline constexpr float B = fieldnorm::BM25_B;

float idf(uint64_t doc_freq, uint64_t doc_count);

// The length part of the score for every length id under an average length, and beside it the
// length-and-frequency part at frequency 1, which nearly every name term has: the walks then look
// that part up instead of dividing. It is tf_part's own expression, so the scores keep their bits.
struct NormTable {
  std::array<float, 256> norm;
  std::array<float, 256> once;  // 1 / (1 + norm[id])
  bool operator==(const NormTable&) const = default;
};

// Corpus statistics; the searcher sums them over its segments.
class StatisticsProvider {
 public:
  virtual ~StatisticsProvider() = default;
  virtual LResult<uint64_t> total_num_tokens(Field field) const = 0;
  virtual LResult<uint64_t> total_num_docs() const = 0;
  virtual LResult<uint64_t> doc_freq(const Term& term) const = 0;
  // As doc_freq, with the term's entry in each segment in `entries`, for the scorers; a provider
  // without segments of its own leaves it empty. bounds: the scorers bound blocks, so they want each
  // partial last block's pair (a phrase's do not).
  virtual LResult<uint64_t> doc_freq_entries(const Term& term, SegmentTerms& entries, bool /*bounds*/) const {
    entries.clear();
    return doc_freq(term);
  }
  // A field's norm table (see Bm25Weight::norm_table) under this average length, where the provider
  // keeps one: its totals never change, so neither does the table. Null: each weight builds its own.
  virtual std::shared_ptr<const NormTable> norm_table(Field, float /*average*/) const { return nullptr; }
};

class Bm25Weight {
 public:
  // With entries (one per term), each term's per-segment entries are kept there (bounds: as
  // StatisticsProvider::doc_freq_entries's).
  static LResult<Bm25Weight> for_terms(const StatisticsProvider& stats, const std::vector<Term>& terms,
                                       std::span<SegmentTerms> entries = {}, bool bounds = true);
  static Bm25Weight for_one_term(uint64_t n, uint64_t total, float average_fieldnorm);
  static Bm25Weight for_one_term_without_explain(uint64_t n, uint64_t total, float average_fieldnorm);
  static Bm25Weight make(Explanation idf_explain, float average_fieldnorm);
  // The norm table under an average length (512 divisions).
  static std::shared_ptr<const NormTable> norm_table(float average) { return build_cache(average); }

  Bm25Weight boost_by(float boost) const;
  // A copy that reads this weight's tables without holding them (no reference counts): use it
  // only while this weight lives.
  Bm25Weight borrowed() const {
    Bm25Weight b(idf_source_, idf_, weight_, unowned(norm_cache_), average_fieldnorm_);
    b.idf_n_ = idf_n_;
    b.idf_total_ = idf_total_;
    b.given_ = unowned(given_);
    return b;
  }
  float score(uint8_t fieldnorm_id, uint32_t term_freq) const { return tf_part(fieldnorm_id, term_freq) * weight_; }
  // The part of the score that length and frequency make (the score is it times weight()).
  float tf_part(uint8_t fieldnorm_id, uint32_t term_freq) const {
    if (term_freq == 1) return norm_cache_->once[fieldnorm_id];
    const float f = static_cast<float>(term_freq);
    return f / (f + norm_cache_->norm[fieldnorm_id]);
  }
  // tf_part of n decoded documents (at most a block's 128; null freqs: each 1) into parts, and the
  // index of the first largest; n when none is above -1 (only NaNs, from damaged lengths).
  size_t tf_parts(const fieldnorm::FieldNormReader& norms, const uint32_t* docs, const uint32_t* freqs, size_t n,
                  float* parts) const;
  // Frequency already as a float (block bounds carry frequencies beyond 32 bits' float range).
  float score_tf(uint8_t fieldnorm_id, float f) const { return (f / (f + norm_cache_->norm[fieldnorm_id])) * weight_; }
  // As score_tf under another average length (the norm cache's formula, worked out for one id).
  float score_tf_under(float average, uint8_t fieldnorm_id, float f) const {
    return tf_part_under(average, fieldnorm_id, f) * weight_;
  }
  // k1 * (1 - b + b * dl / avgdl) for a length id: the cached scores and the block bounds share it.
  static float norm_part(float average, uint8_t fieldnorm_id) { return fieldnorm::bm25_norm_part(average, fieldnorm_id); }
  // The part of any such score that length and frequency make: one term's documents rank by it.
  static float tf_part_under(float average, uint8_t fieldnorm_id, float f) {
    return f / (f + norm_part(average, fieldnorm_id));
  }
  float max_score() const;
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const std::array<float, 256>& norm_cache() const { return norm_cache_->norm; }
  const std::shared_ptr<const NormTable>& shared_cache() const { return norm_cache_; }
  // How the idf came about; nothing for a weight made without.
  std::optional<Explanation> idf_explain() const;

 private:
  // Where the idf came from: its explanation is written out only when explain asks for it.
  enum class IdfSource : uint8_t { None, OneTerm, Summed, Given };
  Bm25Weight(IdfSource src, float idf, float w, std::shared_ptr<const NormTable> c, float avg)
      : idf_source_(src), idf_(idf), weight_(w), norm_cache_(std::move(c)), average_fieldnorm_(avg) {}
  static std::shared_ptr<const NormTable> build_cache(float average);
  static Bm25Weight one_term(uint64_t n, uint64_t total, float average, std::shared_ptr<const NormTable> table);
  IdfSource idf_source_;
  float idf_;
  uint64_t idf_n_ = 0;      // OneTerm: documents with the term
  uint64_t idf_total_ = 0;  // OneTerm: documents
  // Given: shared, since every segment's scorer takes a copy of the weight.
  std::shared_ptr<const Explanation> given_;
  float weight_;
  std::shared_ptr<const NormTable> norm_cache_;
  float average_fieldnorm_;
};

// How a term's block bounds are worked out in one segment. A full block stores the pair (length,
// frequency) that scored best under the segment's own average length; a last block's pair is picked
// under the average of the search that decoded it (see picked).
struct BlockBounds {
  BlockBounds(const Bm25Weight* w, float own, float s, bool no_lengths = false)
      : weight(w), own_average(no_lengths ? 0.0f : own), shorter(s), no_lengths(no_lengths),
        len_scale_(own > 0.0f ? K1 * B / own * std::min(s, 1.0f) : 0.0f), len_base_(K1 * (1.0f - B) * std::min(s, 1.0f)) {}
  const Bm25Weight* weight = nullptr;  // the search's
  // 0 when the segment's average is the search's: the stored pair is then scored as it is.
  float own_average = 0.0f;
  // The segment's average over the search's when that is below 1, else 1.
  float shorter = 1.0f;
  // The segment keeps no lengths for the field: its documents are all scored at one length, and
  // its writer stored no pair that bounds a block, so only the limit as the frequency grows does.
  bool no_lengths = false;
  // Every document of the block has a length-and-frequency part p = f / (f + k (1 - b + b L / s))
  // of at most the pair's P under the segment's average s. Under a larger average u the part grows
  // most for a long document of high frequency: with r = s / u, f (1 - P) <= P k (1 - b + b L / s)
  // gives at most P / (P + r (1 - P)) (as f grows without end). Under a smaller average every part
  // shrinks, so P bounds it. The margin covers the rounding of either side.
  // With P = f / (f + n), that bound P / (P + r (1 - P)) is f / (f + r n), and r n is linear in L:
  // one division per block instead of three.
  float stored(uint8_t fieldnorm_id, float tf) const {
    if (own_average <= 0.0f) return no_lengths ? weight->weight() : weight->score_tf(fieldnorm_id, tf);
    const float rn = static_cast<float>(fieldnorm::id_to_fieldnorm(fieldnorm_id)) * len_scale_ + len_base_;
    return tf / (tf + rn) * weight->weight() * (1.0f + 1e-5f);
  }
  // A block's bound from a pair picked as its best under `average` (0: the segment's own, as stored).
  // Picked under the search's own average, the pair's score is the block's best score itself; under
  // another, it bounds as a pair stored by a segment of that average would.
  float picked(uint8_t fieldnorm_id, float tf, float average) const {
    if (average <= 0.0f) return stored(fieldnorm_id, tf);
    if (no_lengths) return weight->weight();
    const float used = weight->average_fieldnorm();
    if (average == used) return weight->score_tf(fieldnorm_id, tf);
    return BlockBounds(weight, average, average < used ? average / used : 1.0f).stored(fieldnorm_id, tf);
  }
  float exact(uint8_t fieldnorm_id, float tf) const { return weight->score_tf(fieldnorm_id, tf); }
  // The largest exact score of n documents, and 0.
  template <class Norms>
  float best_exact(const Norms& norms, const uint32_t* docs, const uint32_t* freqs, size_t n) const {
    float best = 0;
    for (size_t i = 0; i < n; ++i) best = std::max(best, exact(norms.fieldnorm_id(docs[i]), static_cast<float>(freqs[i])));
    return best;
  }

 private:
  // r k1 b / s and r k1 (1 - b), r = min(shorter, 1): r n = L len_scale_ + len_base_.
  float len_scale_;
  float len_base_;
};

}  // namespace lumbra::query
