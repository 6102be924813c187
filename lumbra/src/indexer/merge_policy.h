// Which segments are worth merging: segments grouped into levels by the logarithm of their size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumbra/src/core/index_meta.h"

namespace lumbra::indexer {

struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
  // As above while merges already running hold `in_merge` more segments of the same side: they
  // are not offered, but searches visit each of them until its merge ends.
  virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments,
                                                               size_t in_merge) const {
    (void)in_merge;
    return compute_merge_candidates(segments);
  }
  virtual std::string debug() const = 0;
};

class LogMergePolicy final : public MergePolicy {
 public:
  size_t min_num_segments = 8;
  size_t max_docs_before_merge = 10'000'000;
  uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0f;
  // Levels alone let the count grow with the logarithm of the index (up to min_num_segments - 1
  // a level); past this many segments the smallest ones left out of any level's merge are merged
  // together as well, so a bulk load keeps few segments for its searches to visit.
  size_t max_num_segments = 8;

  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments,
                                                       size_t in_merge) const override;
  std::string debug() const override;
};

class NoMergePolicy final : public MergePolicy {
 public:
  using MergePolicy::compute_merge_candidates;
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override { return {}; }
  std::string debug() const override { return "NoMergePolicy"; }
};

}  // namespace lumbra::indexer
