#include "scanner/indexer/recency_collector.h"

#include <algorithm>
#include <chrono>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/collector/top_n.h"
#include "support/atomic_max.h"

namespace tessaro_lib::scanner::indexer {

namespace {

using lumbra::collector::DocAddress;
using lumbra::collector::ScoredAddress;
using support::raise_to;

std::uint64_t system_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Score bands: 128 an octave (a floor at most 0.8 % under the score it stands for), from 2^-8 to
// 2^24; a score above them counts in the highest, one below them not at all.
constexpr unsigned kBandShift = 16;
constexpr std::uint32_t kBandBase = 0x3B800000u >> kBandShift;  // 2^-8
constexpr std::uint32_t kBands = 32u << (23 - kBandShift);

// A floor is guessed when the walks have passed a 32nd of the documents, then a 16th, an 8th, a
// quarter and a half: the highest band the scores so far fill to what the share walked would hold
// of the best `limit` if they were spread evenly, e, and a margin. Names of one folder sit
// together and score alike, so the count strays as if its documents came in runs of about 8: the
// margin is 4 of those deviations, sqrt(128 e). At a million names 2.5 % of the guesses failed,
// at 200,000 0.2 %.
constexpr std::uint64_t kGuessFirst = 32;
constexpr unsigned kGuessSteps = 5;
constexpr double kGuessRuns = 128;
// Fewer scores than these give no guess.
constexpr double kGuessLeast = 16;

// The lowest score a band holds.
float band_floor(std::uint32_t band) { return std::bit_cast<float>((band + kBandBase) << kBandShift); }

// What a collector reads of a document: whether the allowed set refuses it, and its nudge.
class DocColumns {
 public:
  static lumbra::LResult<DocColumns> open(const lumbra::query::SegmentView& reader) {
    LUMBRA_TRY_ASSIGN(auto column, reader.fast_u64_column("modified_time"));
    LUMBRA_TRY_ASSIGN(auto modified, reader.fast_u64_first_values("modified_time"));
    LUMBRA_TRY_ASSIGN(auto file_ids, reader.fast_u64_first_values("file_id"));
    if (!modified) return lumbra::fail(lumbra::LumbraError::fast_field_not_available("modified_time"));
    if (!file_ids) return lumbra::fail(lumbra::LumbraError::fast_field_not_available("file_id"));
    // A column with a value for every document is read by document directly: tens of thousands of
    // documents reach this step per segment in a name search.
    const lumbra::columns::ColumnValues<std::uint64_t>* every =
        column && column->index.kind() == lumbra::columns::ColumnIndex::Kind::Full ? column->values.get() : nullptr;
    return DocColumns(std::move(column), std::move(*modified), std::move(*file_ids), every);
  }
  std::uint64_t modified(lumbra::query::DocId doc) const { return every_ ? every_->get_val(doc) : modified_(doc).value_or(0); }
  bool refused(const std::optional<Roaring>& allowed, lumbra::query::DocId doc) const {
    if (!allowed) return false;
    const std::uint64_t file_id = file_ids_(doc).value_or(0);
    // Ids beyond 32 bits cannot be in the allowed set; their low bits would name another file.
    return file_id > std::numeric_limits<std::uint32_t>::max() || !allowed->contains(static_cast<std::uint32_t>(file_id));
  }

 private:
  using Column = std::shared_ptr<const lumbra::columns::Column<std::uint64_t>>;
  using Values = lumbra::query::SegmentView::U64Values;
  DocColumns(Column column, Values modified, Values file_ids, const lumbra::columns::ColumnValues<std::uint64_t>* every)
      : column_(std::move(column)), modified_(std::move(modified)), file_ids_(std::move(file_ids)), every_(every) {}
  Column column_;  // keeps every_ alive
  Values modified_, file_ids_;
  const lumbra::columns::ColumnValues<std::uint64_t>* every_;
};

}  // namespace

float detail::highest_nudged_to_at_most(float x, float nudge) {
  // At infinity the steps below would never end; no finite bound is meant there.
  if (!std::isfinite(x)) return x;
  float t = x / nudge;
  while (t * nudge > x) t = std::nextafter(t, -std::numeric_limits<float>::infinity());
  for (float up = std::nextafter(t, std::numeric_limits<float>::infinity()); up * nudge <= x;
       up = std::nextafter(up, std::numeric_limits<float>::infinity()))
    t = up;
  return t;
}

float recency_factor(std::uint64_t modified_time, std::uint64_t now_secs) {
  const std::uint64_t days = modified_time < now_secs ? (now_secs - modified_time) / 86400 : 0;
  const float r = std::min(1.4f, std::max(0.6f, 1.0f / (static_cast<float>(days) / 30.0f + 1.0f) + 0.5f));
  return 1.0f + 0.1f * (r - 1.0f);
}

RecencyBoostCollector::RecencyBoostCollector(std::size_t limit, std::optional<Roaring> allowed,
                                             bool disable_recency_boost, std::optional<std::uint64_t> now_secs)
    : limit_(std::max<std::size_t>(limit, 1)),
      allowed_(std::move(allowed)),
      disable_boost_(disable_recency_boost),
      now_(now_secs),
      bands_(new std::atomic<std::uint32_t>[kBands]()) {}

void RecencyBoostCollector::know_floor(float floor) const {
  if (floor > 0 && std::isfinite(floor)) {
    raise_to(proven_, floor);
    raise_to(shared_floor_, floor);
  }
}

float RecencyBoostCollector::proven_floor(const Fruit& merged) const {
  const float proven = proven_.load(std::memory_order_relaxed);
  // Distinct documents, each of its own score: the lowest of `limit_` of them is a floor.
  if (merged.size() < limit_) return proven;
  float lowest = std::numeric_limits<float>::infinity();
  for (const auto& e : merged) lowest = std::min(lowest, e.first);
  return std::max(proven, lowest);
}

// Why a guess that holds changes no answer. The walks skip on a guess G as on the shared floor: a
// document only when even the largest nudge leaves it under G (highest_nudged_to_at_most of the
// float just under G), so each one that scores G or more, nudged, is scored. Let T be the final
// `limit`-th score. If `limit` merged documents reach G, these are distinct documents at their own
// scores, so T >= G: what the guess left out scores under T and is not among the best. Whatever
// else was left out is left out as without a guess: under a floor `limit` documents reach, or in a
// part at or under the lowest of the `limit` earlier documents its top holds (a tie goes to the
// earlier address). The merge drops only what scores under the proven floor or G, both <= T. So
// the merged best are the search's best, ties in the same order.
bool RecencyBoostCollector::guess_held(const Fruit& merged) const {
  const float g = guess_.load(std::memory_order_relaxed);
  if (!(g > -std::numeric_limits<float>::infinity())) return true;
  return static_cast<std::size_t>(std::count_if(merged.begin(), merged.end(), [g](const auto& e) { return e.first >= g; })) >=
         limit_;
}

// A batch's bands are added once each: a document costs no shared write of its own.
void RecencyBoostCollector::flush_bands(BandBatch& batch) const {
  // Scores left uncounted under the floor still count here: this only spares reading the bands
  // before `limit_` documents could fill them, and must not hold back a floor that rises past one
  // segment's top.
  scored_.fetch_add(batch.scored, std::memory_order_relaxed);
  batch.scored = 0;
  if (guess_docs_ > 0) {
    walked_.fetch_add(batch.at - batch.counted, std::memory_order_relaxed);
    batch.counted = batch.at;
  }
  if (batch.size == 0) return;
  std::uint32_t highest = 0;
  for (std::uint32_t i = 0; i < batch.size; ++i) {
    const std::uint16_t band = batch.bands[i];
    bands_[band].fetch_add(batch.counts[band], std::memory_order_relaxed);
    batch.counts[band] = 0;
    highest = std::max<std::uint32_t>(highest, band);
  }
  raise_to(bands_used_, highest + 1);
  batch.size = 0;
}

// Every counted score belongs to a distinct document that keeps it, so once `limit_` of them lie
// in a band or above, the merged best all score at least that band's lowest score. A guess counts
// fewer, in proportion to the share walked, and only once a floor is known (so that `limit_`
// documents are known to match at all).
void RecencyBoostCollector::raise_floor_from_bands() const {
  const bool full = scored_.load(std::memory_order_relaxed) >= limit_;
  double want = std::numeric_limits<double>::infinity();
  if (guess_docs_ > 0 && proven_.load(std::memory_order_relaxed) > 0) {
    // A guess at every step, not at every batch: the highest of many would stray high.
    const std::uint64_t walked = walked_.load(std::memory_order_relaxed);
    unsigned step = guess_step_.load(std::memory_order_relaxed);
    if (step < kGuessSteps && walked * (kGuessFirst >> step) >= guess_docs_ &&
        guess_step_.compare_exchange_strong(step, step + 1, std::memory_order_relaxed)) {
      const double e = static_cast<double>(limit_) * static_cast<double>(walked) / static_cast<double>(guess_docs_);
      want = std::max(kGuessLeast, e + std::sqrt(kGuessRuns * e));
    }
  }
  if (!full && !(want < static_cast<double>(limit_))) return;
  const float known = shared_floor_.load(std::memory_order_relaxed);
  std::uint64_t above = 0;
  for (std::uint32_t b = bands_used_.load(std::memory_order_relaxed); b-- > 0;) {
    const float low = band_floor(b);
    if (low <= known) return;  // no band from here on raises the floor
    above += bands_[b].load(std::memory_order_relaxed);
    if (full && above >= limit_) {
      raise_to(proven_, low);
      raise_to(shared_floor_, low);
      return;
    }
    if (static_cast<double>(above) >= want) {
      // Recorded before any walk can skip on it. The bands below may still prove a floor, for a
      // walk after a failed guess.
      raise_to(guess_, low);
      raise_to(shared_floor_, low);
      want = std::numeric_limits<double>::infinity();
      if (!full) return;
    }
  }
}

// A score at or under a floor already known is not counted: its band could not raise the floor.
// The bands are read every so many documents scored, counted or not, so that the floor keeps up.
void RecencyBoostCollector::count_score(BandBatch& batch, float score, float floor) const {
  // Only positive, finite scores count: a floor of zero or below bounds nothing anyway.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(score) >> kBandShift;
  if (score > floor && score > 0 && score < std::numeric_limits<float>::infinity() && bits >= kBandBase)
  {
    const auto band = static_cast<std::uint16_t>(std::min(bits - kBandBase, kBands - 1));
    if (batch.counts[band]++ == 0) batch.bands[batch.size++] = band;
  }
  if (++batch.scored == batch.bands.size()) {
    flush_bands(batch);
    raise_floor_from_bands();
  }
}

lumbra::LResult<void> RecencyBoostCollector::claim_segment(std::uint32_t ord, lumbra::query::DocRange range) const {
  if (merged_.load(std::memory_order_relaxed))
    return lumbra::fail(lumbra::LumbraError::internal("a recency collector serves one search"));
  // An empty part counts nothing.
  if (range.begin >= range.end) return {};
  const std::lock_guard lock(claimed_mutex_);
  if (!claimed_.emplace(ord, range.begin).second)
    return lumbra::fail(lumbra::LumbraError::internal("a recency collector serves one search"));
  return {};
}

lumbra::LResult<std::unique_ptr<lumbra::collector::SegmentCollector<RecencyBoostCollector::Fruit>>>
RecencyBoostCollector::for_segment(std::uint32_t, const lumbra::query::SegmentView&) const {
  return lumbra::fail(lumbra::LumbraError::internal("documents are collected by collect_segment"));
}

lumbra::LResult<RecencyBoostCollector::Fruit> RecencyBoostCollector::collect_segment(
    const lumbra::query::Weight& weight, std::uint32_t ord, const lumbra::query::SegmentView& reader) const {
  return collect_range(weight, ord, reader, lumbra::query::DocRange{});
}

lumbra::LResult<RecencyBoostCollector::Fruit> RecencyBoostCollector::collect_range(
    const lumbra::query::Weight& weight, std::uint32_t ord, const lumbra::query::SegmentView& reader,
    lumbra::query::DocRange range) const {
  LUMBRA_TRY(claim_segment(ord, range));
  LUMBRA_TRY_ASSIGN(const DocColumns columns, DocColumns::open(reader));
  const std::uint64_t now = now_ ? *now_ : system_now();
  lumbra::collector::TopNComputer<float, lumbra::query::DocId> top(limit_);
  const auto* alive = reader.alive_bitset();
  // A document's columns are read only when they decide something.
  // Once the top is full (this segment's, or another's), a document that even the largest nudge
  // could not lift above its lowest score cannot be among the best: the engine is handed the
  // highest score that is still left out, leaves every document at or below it (on the blocks'
  // bounds where it can), and a bound only ever rises. Without the nudge the scores are compared as
  // they are.
  const float largest_nudge = disable_boost_ ? 1.0f : recency_factor(now, now);
  // Left out: at or below the own top's lowest nudged score, as documents come in rising order and
  // a tie goes to the earlier one; below another segment's, which keeps `limit_` documents at or
  // above it (a tie there may still win the merge, by segment). A floor of zero or below bounds
  // nothing: a negative score is lifted by the smallest nudge, not the largest.
  float own_at = -std::numeric_limits<float>::infinity(), shared_at = own_at;
  float own_cut = own_at, shared_cut = own_at, cut = own_at;
  const auto bound = [&] {
    const std::optional<float>& own = top.threshold();
    const float seen = own ? raise_to(shared_floor_, *own) : shared_floor_.load(std::memory_order_relaxed);
    if (own) {
      if (*own != own_at) {
        own_at = *own;
        if (guess_docs_ > 0) raise_to(proven_, own_at);
        own_cut = own_at > 0 ? detail::highest_nudged_to_at_most(own_at, largest_nudge) : -std::numeric_limits<float>::infinity();
      }
    }
    if (seen != shared_at) {
      shared_at = seen;
      shared_cut = seen > 0 ? detail::highest_nudged_to_at_most(std::nextafter(seen, 0.0f), largest_nudge)
                            : -std::numeric_limits<float>::infinity();
    }
    cut = std::max(own_cut, shared_cut);
    return cut;
  };
  BandBatch batch;
  batch.counts.assign(kBands, 0);
  batch.at = batch.counted = range.begin;
  LUMBRA_TRY(weight.for_each_pruning_in(range, bound(), reader, [&](lumbra::query::DocId doc, float score) {
    batch.at = doc;
    // The engine saw the bound of the previous document; another segment may have raised it since.
    if (score <= cut) return bound();
    if (alive && !alive->is_alive(doc)) return bound();
    if (columns.refused(allowed_, doc)) {
      score = -std::numeric_limits<float>::infinity();
    } else if (!disable_boost_) {
      score *= recency_factor(columns.modified(doc), now);
    }
    count_score(batch, score, shared_at);
    top.push(score, doc);
    return bound();
  }));
  batch.at = std::max(batch.counted, std::min(range.end, reader.max_doc()));
  flush_bands(batch);
  raise_floor_from_bands();
  Fruit out;
  for (auto& e : std::move(top).into_vec()) out.emplace_back(e.feature, DocAddress{ord, e.doc});
  return out;
}

lumbra::LResult<RecencyBoostCollector::Fruit> RecencyBoostCollector::merge_fruits(std::vector<Fruit> fruits) const {
  if (merged_.exchange(true, std::memory_order_relaxed))
    return lumbra::fail(lumbra::LumbraError::internal("a recency collector serves one search"));
  // At least `limit_` documents of the search reach the shared floor, so none below it is among
  // the best: the merge selects from the rest alone (a part's top may hold a thousand below it).
  float floor = shared_floor_.load(std::memory_order_relaxed);
  // A guess fails when fewer than `limit_` documents reach it: then the merge keeps what the proven
  // floor keeps, so that the merged best still prove a floor for the walk after it.
  if (const float g = guess_.load(std::memory_order_relaxed); g > -std::numeric_limits<float>::infinity()) {
    std::size_t reach = 0;
    for (const auto& fruit : fruits)
      reach += static_cast<std::size_t>(std::count_if(fruit.begin(), fruit.end(), [g](const auto& e) { return e.first >= g; }));
    if (reach < limit_) floor = proven_.load(std::memory_order_relaxed);
  }
  if (floor > -std::numeric_limits<float>::infinity())
    for (auto& fruit : fruits) std::erase_if(fruit, [floor](const auto& e) { return e.first < floor; });
  LUMBRA_TRY_ASSIGN(auto top, lumbra::collector::TopDocs::with_limit(limit_));
  return top.merge_fruits(std::move(fruits));
}

}  // namespace tessaro_lib::scanner::indexer

namespace tessaro_lib::scanner::indexer {

FirstScoresCollector::FirstScoresCollector(std::size_t limit, std::optional<Roaring> allowed, bool disable_recency_boost,
                                           std::uint64_t now_secs)
    : limit_(std::max<std::size_t>(limit, 1)), allowed_(std::move(allowed)), disable_boost_(disable_recency_boost),
      now_(now_secs) {}

lumbra::LResult<std::unique_ptr<lumbra::collector::SegmentCollector<std::vector<float>>>> FirstScoresCollector::for_segment(
    std::uint32_t, const lumbra::query::SegmentView&) const {
  return lumbra::fail(lumbra::LumbraError::internal("documents are collected by collect_segment"));
}

lumbra::LResult<std::vector<float>> FirstScoresCollector::collect_segment(const lumbra::query::Weight& weight,
                                                                          std::uint32_t ord,
                                                                          const lumbra::query::SegmentView& reader) const {
  return collect_range(weight, ord, reader, lumbra::query::DocRange{});
}

lumbra::LResult<std::vector<float>> FirstScoresCollector::collect_range(const lumbra::query::Weight& weight, std::uint32_t,
                                                                        const lumbra::query::SegmentView& reader,
                                                                        lumbra::query::DocRange range) const {
  LUMBRA_TRY_ASSIGN(const DocColumns columns, DocColumns::open(reader));
  const auto* alive = reader.alive_bitset();
  std::vector<float> out;
  out.reserve(std::min<std::size_t>(limit_, 1024));
  constexpr float kEnough = std::numeric_limits<float>::infinity();
  LUMBRA_TRY(weight.for_each_pruning_in(range, -kEnough, reader, [&](lumbra::query::DocId doc, float score) {
    if (found_.load(std::memory_order_relaxed) >= limit_) return kEnough;
    if ((alive && !alive->is_alive(doc)) || columns.refused(allowed_, doc)) return -kEnough;
    out.push_back(disable_boost_ ? score : score * recency_factor(columns.modified(doc), now_));
    // No score beats infinity: the walk hands over nothing more.
    return found_.fetch_add(1, std::memory_order_relaxed) + 1 >= limit_ ? kEnough : -kEnough;
  }));
  return out;
}

lumbra::LResult<std::vector<float>> FirstScoresCollector::merge_fruits(std::vector<std::vector<float>> fruits) const {
  std::vector<float> all;
  for (auto& f : fruits) all.insert(all.end(), f.begin(), f.end());
  if (all.size() < limit_ || std::any_of(all.begin(), all.end(), [](float s) { return std::isnan(s); }))
    return std::vector<float>{-std::numeric_limits<float>::infinity()};
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit_ - 1), all.end(), std::greater<float>());
  return std::vector<float>{all[limit_ - 1]};
}

}  // namespace tessaro_lib::scanner::indexer
