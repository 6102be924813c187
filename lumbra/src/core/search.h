// A search over a fixed list of segments: statistics for scoring, one collection task per segment.
#pragma once

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumbra/src/collector/collector.h"
#include "lumbra/src/core/executor.h"
#include "lumbra/src/query/per_field.h"
#include "lumbra/src/query/query.h"

namespace lumbra::core {

// Which segments a search walks in parts, on a pool: one of at least `from_docs` documents, cut
// into ranges of about the same number of documents, at most `most_parts` of them. None by default.
struct WalkSplit {
  uint32_t from_docs = std::numeric_limits<uint32_t>::max();
  size_t most_parts = 1;
};

// One thread's share of a walk: ranges of one or more segments, walked one after another.
using WalkPart = std::vector<std::pair<uint32_t, query::DocRange>>;

// The walks of one search, in segment order and within a segment in document order: the segments
// laid end to end and cut into parts of about an equal number of documents, so that the walk does
// not wait for a part larger than the others (a part may end one segment and begin the next). A
// cut leaves no range under half the split's size and cuts no segment under it.
std::vector<WalkPart> walk_parts(std::span<const uint32_t> max_docs, WalkSplit split);

class SegmentSearcher final : public query::StatisticsProvider {
 public:
  SegmentSearcher(Schema schema, std::vector<std::shared_ptr<const query::SegmentView>> segments,
                  Executor executor = Executor::single_thread());

  const Schema& schema() const { return schema_; }
  const std::vector<std::shared_ptr<const query::SegmentView>>& segments() const { return segments_; }
  const Executor& executor() const { return executor_; }

  LResult<uint64_t> total_num_tokens(Field field) const override;
  LResult<uint64_t> total_num_docs() const override;
  LResult<uint64_t> doc_freq(const Term& term) const override;
  LResult<uint64_t> doc_freq_entries(const Term& term, query::SegmentTerms& entries, bool bounds) const override;
  // Built once per field and average and shared by every weight of every search.
  std::shared_ptr<const query::NormTable> norm_table(Field field, float average) const override;

  // Alive matching documents over all segments.
  LResult<uint64_t> count(const query::Query& q) const;
  LResult<query::Explanation> explain(const query::Query& q, collector::DocAddress addr) const;

  template <class C>
  LResult<typename C::fruit_type> search(const query::Query& q, const C& collector) const {
    query::EnableScoring mode = collector.requires_scoring() ? query::EnableScoring::enabled(schema_, *this)
                                                             : query::EnableScoring::disabled(schema_);
    return search_with_executor(q, collector, executor_, mode);
  }

  template <class C>
  LResult<typename C::fruit_type> search_with_executor(const query::Query& q, const C& collector,
                                                       const Executor& executor, const query::EnableScoring& mode,
                                                       WalkSplit split = {}) const {
    LUMBRA_TRY_ASSIGN(query::WeightPtr weight, q.weight(mode));
    LUMBRA_TRY(collector.check_schema(schema_));
    using SF = typename C::segment_fruit_type;
    // One after another, each segment starting from what the earlier ones found.
    if (executor.is_single_thread()) return collector.collect_in_order(*weight, segments_);
    if (collector.collects_ranges() && split.most_parts > 1) {
      std::vector<uint32_t> sizes;
      sizes.reserve(segments_.size());
      for (const auto& s : segments_) sizes.push_back(s->max_doc());
      const auto parts = walk_parts(sizes, split);
      const bool cut = std::any_of(parts.begin(), parts.end(), [](const WalkPart& part) {
        return std::any_of(part.begin(), part.end(), [](const auto& r) { return !r.second.whole(); });
      });
      if (cut) {
        LUMBRA_TRY_ASSIGN(std::vector<std::vector<SF>> walked,
                          executor.template map<std::vector<SF>>(
                              [&](const WalkPart& part) -> LResult<std::vector<SF>> {
                                std::vector<SF> out;
                                out.reserve(part.size());
                                for (const auto& [ord, range] : part) {
                                  LUMBRA_TRY_ASSIGN(SF fruit, collector.collect_range(*weight, ord, *segments_[ord], range));
                                  out.push_back(std::move(fruit));
                                }
                                return out;
                              },
                              parts));
        std::vector<SF> fruits;
        for (auto& w : walked)
          for (auto& f : w) fruits.push_back(std::move(f));
        return collector.merge_fruits(std::move(fruits));
      }
    }
    std::vector<uint32_t> ords;
    for (uint32_t i = 0; i < segments_.size(); ++i) ords.push_back(i);
    LUMBRA_TRY_ASSIGN(std::vector<SF> fruits,
                      executor.template map<SF>(
                          [&](uint32_t ord) { return collector.collect_segment(*weight, ord, *segments_[ord]); }, ords));
    return collector.merge_fruits(std::move(fruits));
  }

 private:
  Schema schema_;
  std::vector<std::shared_ptr<const query::SegmentView>> segments_;
  Executor executor_;
  // The segments never change, so neither do their totals: every scored search reads them.
  uint64_t total_docs_ = 0;
  struct Tokens {
    std::mutex mu;
    query::PerField<uint64_t> by_field;
    query::PerField<std::pair<float, std::shared_ptr<const query::NormTable>>> tables;
  };
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  // Each recent term's frequency and entries over the segments, once no segment's entry has more to
  // learn (its last block's pair; for a phrase, the decoded last blocks an earlier walk left): a later
  // search of the term looks nothing up in the segments.
  struct KeptTerm {
    Field field = 0;
    std::string key;
    uint64_t doc_freq = 0;
    query::SegmentTerms entries;
    // Every partial last block's pair is in the entries: kept by a phrase, they may lack them.
    bool bounds = false;
  };
  struct KeptTerms {
    std::mutex mu;
    std::array<KeptTerm, 16> slots;
    size_t used = 0;
    size_t next = 0;
  };
  std::shared_ptr<KeptTerms> terms_ = std::make_shared<KeptTerms>();
};

}  // namespace lumbra::core
