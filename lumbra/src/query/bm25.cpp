/*
 * Turns corpus counts into BM25 weights and scores documents with them. Each factory takes or
 * computes an idf, multiplies it by K1_PLUS_1 into the weight, and pairs it with a table of length
 * parts for one average length. Scoring then needs only the weight and that constant table, which
 * copies of a weight share. Where the idf came from is kept as a tag, with counts or a given
 * explanation, so that the breakdown is written out only on request.
 */
#include "lumbra/src/query/bm25.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "lumbra/src/fieldnorm/fieldnorm.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumbra::query {
namespace {
constexpr float K1_PLUS_1 = 2.2f;
// The longest length id stands for every length from its own up to 2^32, and a term occurs at most
// as often as its field is long: the score at that length and frequency bounds every other (a
// shorter id's documents are at most a step longer than it says, which this covers).
constexpr float MAX_TERM_FREQ = 4294967296.0f;
}  // namespace

float idf(uint64_t n, uint64_t total) {
  // Checked first, since the unsigned total - n below would wrap.
  if (n > total) throw std::logic_error(std::to_string(total) + " >= " + std::to_string(n));
  float a = static_cast<float>(total - n) + 0.5f;
  float b = static_cast<float>(n) + 0.5f;
  // Adding 1 keeps the result positive even when every document has the term. With n = 1 and total
  // = 3 it is log(2.5 / 1.5 + 1), about 0.98.
  return std::log(a / b + 1.0f);
}

std::shared_ptr<const NormTable> Bm25Weight::build_cache(float average) {
  auto cache = std::make_shared<NormTable>();
  for (size_t i = 0; i < 256; ++i) {
    cache->norm[i] = norm_part(average, static_cast<uint8_t>(i));
    const float f = 1.0f;
    // A norm of 1.5 gives 1 / 2.5 = 0.4.
    cache->once[i] = f / (f + cache->norm[i]);
  }
  return cache;
}

Bm25Weight Bm25Weight::make(Explanation idf_explain, float average) {
  // Read before the explanation is moved into given_ below.
  const float v = idf_explain.value();
  Bm25Weight b(IdfSource::Given, v, v * K1_PLUS_1, build_cache(average), average);
  b.given_ = std::make_shared<const Explanation>(std::move(idf_explain));
  return b;
}

Bm25Weight Bm25Weight::for_one_term(uint64_t n, uint64_t total, float average) {
  return one_term(n, total, average, build_cache(average));
}

Bm25Weight Bm25Weight::one_term(uint64_t n, uint64_t total, float average,
                                std::shared_ptr<const NormTable> table) {
  const float v = idf(n, total);
  Bm25Weight b(IdfSource::OneTerm, v, v * K1_PLUS_1, std::move(table), average);
  b.idf_n_ = n;
  b.idf_total_ = total;
  return b;
}

Bm25Weight Bm25Weight::for_one_term_without_explain(uint64_t n, uint64_t total, float average) {
  const float v = idf(n, total);
  // With source None, idf_explain returns nothing and explain leaves the idf detail out.
  return Bm25Weight(IdfSource::None, v, v * K1_PLUS_1, build_cache(average), average);
}

std::optional<Explanation> Bm25Weight::idf_explain() const {
  switch (idf_source_) {
    case IdfSource::None: return std::nullopt;
    case IdfSource::OneTerm: {
      Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf_);
      e.add_const("n, number of docs containing this term", static_cast<float>(idf_n_));
      e.add_const("N, total number of docs", static_cast<float>(idf_total_));
      return e;
    }
    // Only the sum survives for several terms; their separate counts are not kept.
    case IdfSource::Summed: return Explanation("idf", idf_);
    case IdfSource::Given: return *given_;
  }
  return std::nullopt;
}

// Misuse by the caller throws, while a failing statistics call comes back as the error result.
// Empty entries mean plain document counts; otherwise entries[i] is filled for terms[i].
LResult<Bm25Weight> Bm25Weight::for_terms(const StatisticsProvider& stats, const std::vector<Term>& terms,
                                          std::span<SegmentTerms> entries, bool bounds) {
  if (!entries.empty() && entries.size() != terms.size()) throw std::logic_error("one entry list per term");
  auto freq = [&](size_t i) {
    return entries.empty() ? stats.doc_freq(terms[i]) : stats.doc_freq_entries(terms[i], entries[i], bounds);
  };
  if (terms.empty()) throw std::logic_error("Bm25 requires at least one term");
  Field field = terms.front().field();
  for (const Term& t : terms)
    if (t.field() != field) throw std::logic_error("All terms must belong to the same field.");
  LUMBRA_TRY_ASSIGN(uint64_t tokens, stats.total_num_tokens(field));
  LUMBRA_TRY_ASSIGN(uint64_t total, stats.total_num_docs());
  float average = static_cast<float>(tokens) / static_cast<float>(total);
  std::shared_ptr<const NormTable> table = stats.norm_table(field, average);
  if (!table) table = build_cache(average);
  if (terms.size() == 1) {
    LUMBRA_TRY_ASSIGN(uint64_t n, freq(0));
    return one_term(n, total, average, std::move(table));
  }
  float sum = 0.0f;
  for (size_t i = 0; i < terms.size(); ++i) {
    LUMBRA_TRY_ASSIGN(uint64_t n, freq(i));
    // A term listed twice adds its idf twice.
    sum += idf(n, total);
  }
  return Bm25Weight(IdfSource::Summed, sum, sum * K1_PLUS_1, std::move(table), average);
}

// parts serves as both input and output: it first receives each document's norm, then each norm is
// overwritten by the finished part. The weight is not applied, and a positive weight would leave
// the ranking as it is.
size_t Bm25Weight::tf_parts(const fieldnorm::FieldNormReader& norms, const uint32_t* docs, const uint32_t* freqs,
                            size_t n, float* parts) const {
  const std::array<float, 256>& table = norm_cache_->norm;
  // The lengths' parts first, a look-up each; then the same sum and division as tf_part's, four at a
  // time, which round as one at a time does.
  norms.look_up(table, docs, n, parts);
  size_t i = 0;
  // Below any real part, which is never negative, so the first part that is not NaN replaces it.
  float top = -1.0f;
#if defined(__SSE2__)
  __m128 best = _mm_set1_ps(-1.0f);
  const __m128 one = _mm_set1_ps(1.0f);
  for (; i + 4 <= n; i += 4) {
    __m128 f = one;
    if (freqs) {
      const __m128i fi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(freqs + i));
      // From 2^31 on the signed conversion is not the unsigned one: those go one at a time.
      if (_mm_movemask_ps(_mm_castsi128_ps(fi)) != 0) break;
      f = _mm_cvtepi32_ps(fi);
    }
    const __m128 p = _mm_div_ps(f, _mm_add_ps(f, _mm_loadu_ps(parts + i)));
    _mm_storeu_ps(parts + i, p);
    // _mm_max_ps returns its second operand when either is NaN, so best has to stay second.
    best = _mm_max_ps(p, best);  // a NaN part keeps the best so far
  }
  // Folds four lanes into one: this step compares the two halves, the next compares neighbours,
  // and lane 0 ends with the largest. Lanes 0.2, 0.7, 0.4, 0.1 give 0.4, 0.7 in the low half, then
  // 0.7.
  best = _mm_max_ps(best, _mm_shuffle_ps(best, best, _MM_SHUFFLE(1, 0, 3, 2)));
  best = _mm_max_ps(best, _mm_shuffle_ps(best, best, _MM_SHUFFLE(2, 3, 0, 1)));
  top = _mm_cvtss_f32(best);
#endif
  // Takes the last n % 4 documents, or everything from the group where the vector loop stopped.
  for (; i < n; ++i) {
    const float f = freqs ? static_cast<float>(freqs[i]) : 1.0f;
    const float p = f / (f + parts[i]);
    parts[i] = p;
    if (p > top) top = p;
  }
  if (!(top > -1.0f)) return n;
  // top was copied from an element of parts, so an equal one exists and the scan needs no bound;
  // going from the front finds the first of equals.
  size_t at = 0;
  while (parts[at] != top) ++at;
  return at;
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight b = *this;
  // Only the weight is scaled: idf_ stays as it was, so idf_explain still reports the unboosted
  // value.
  if (boost != 1.0f) b.weight_ = weight_ * boost;
  return b;
}

float Bm25Weight::max_score() const { return (MAX_TERM_FREQ / (MAX_TERM_FREQ + norm_cache_->norm[255])) * weight_; }

Explanation Bm25Weight::explain(uint8_t id, uint32_t tf) const {
  float f = static_cast<float>(tf);
  float t = f / (f + norm_cache_->norm[id]);
  Explanation tfe("freq / (freq + k1 * (1 - b + b * dl / avgdl))", t);
  tfe.add_const("freq, occurrences of term within document", f);
  tfe.add_const("k1, term saturation parameter", K1);
  tfe.add_const("b, length normalization parameter", B);
  tfe.add_const("dl, length of field", static_cast<float>(fieldnorm::id_to_fieldnorm(id)));
  tfe.add_const("avgdl, average length of field", average_fieldnorm_);
  // weight_ already contains the idf and K1_PLUS_1: an unboosted idf of 2 makes it 4.4, and t =
  // 0.5 then gives 2.2.
  Explanation r("TermQuery, product of...", weight_ * t);
  r.add_const("(K1+1)", K1_PLUS_1);
  if (auto idf = idf_explain()) r.add_detail(std::move(*idf));
  r.add_detail(std::move(tfe));
  return r;
}

}  // namespace lumbra::query
