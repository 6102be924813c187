// The best documents by score, with limit and offset; segment collection prunes with the threshold.
#pragma once

#include <limits>
#include <optional>
#include <vector>

#include "lumbra/src/collector/collector.h"
#include "lumbra/src/collector/top_n.h"

namespace lumbra::collector {

using ScoredAddress = std::pair<Score, DocAddress>;

class TopDocsSegmentCollector final : public SegmentCollector<std::vector<ScoredAddress>> {
 public:
  TopDocsSegmentCollector(size_t top_n, uint32_t ord) : computer_(top_n), ord_(ord) {}
  void collect(DocId doc, Score score) override { computer_.push(score, doc); }
  std::vector<ScoredAddress> harvest() override;
  TopNComputer<Score, DocId>& computer() { return computer_; }

 private:
  TopNComputer<Score, DocId> computer_;
  uint32_t ord_;
};

class TopDocs final : public Collector<std::vector<ScoredAddress>, std::vector<ScoredAddress>> {
 public:
  // limit must be at least 1.
  static LResult<TopDocs> with_limit(size_t limit);
  TopDocs and_offset(size_t offset) const { return TopDocs(limit_, offset, pruning_); }
  // Offers every match to the segment collector instead of pruning.
  TopDocs without_pruning() const { return TopDocs(limit_, offset_, false); }

  bool requires_scoring() const override { return true; }
  LResult<std::unique_ptr<SegmentCollector<std::vector<ScoredAddress>>>> for_segment(
      uint32_t ord, const query::SegmentView& reader) const override;
  LResult<std::vector<ScoredAddress>> collect_segment(const query::Weight& weight, uint32_t ord,
                                                      const query::SegmentView& reader) const override;
  // One top-k over all segments: the earlier segments' best limit + offset scores make the
  // threshold a segment starts from, since a document that scores no better than the last of them
  // ranks after all of them (ties go to the lower address) and is never collected.
  LResult<std::vector<ScoredAddress>> collect_in_order(
      const query::Weight& weight, std::span<const std::shared_ptr<const query::SegmentView>> segments) const override;
  LResult<std::vector<ScoredAddress>> merge_fruits(std::vector<std::vector<ScoredAddress>> fruits) const override;

 private:
  TopDocs(size_t limit, size_t offset, bool pruning) : limit_(limit), offset_(offset), pruning_(pruning) {}
  // The segments' scoring into one top-k, each segment starting from what the earlier ones found;
  // segments[k] is segment ord first_ord + k. Kept out of line, so that a profile can count the
  // segments' scoring by this name.
  template <class Doc, class Segments>
  [[gnu::noinline]] static LResult<void> collect_pruned(const query::Weight& weight, uint32_t first_ord,
                                                        const Segments& segments, TopNComputer<Score, Doc>& computer);
  std::vector<ScoredAddress> take(TopNComputer<Score, DocAddress> top) const;
  size_t limit_;
  size_t offset_;
  bool pruning_;
};

}  // namespace lumbra::collector
