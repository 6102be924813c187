#include "lumbra/src/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace lumbra::indexer {

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
  return compute_merge_candidates(segments, 0);
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments,
                                                                     size_t in_merge) const {
  std::vector<const SegmentMeta*> kept;
  for (const SegmentMeta& m : segments)
    if (m.num_docs() <= max_docs_before_merge) kept.push_back(&m);
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(), [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() > b->max_doc(); });
  std::vector<std::vector<const SegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  double last_key = std::numeric_limits<double>::quiet_NaN();
  for (const SegmentMeta* m : kept) {
    const double s = std::log2(static_cast<double>(std::max<uint32_t>(min_layer_size, m->num_docs())));
    if (s < current - level_log_size) current = s;
    if (levels.empty() || current != last_key) levels.emplace_back();
    last_key = current;
    levels.back().push_back(m);
  }
  std::vector<MergeCandidate> out;
  for (auto& level : levels) {
    bool keep = level.size() >= min_num_segments;
    for (const SegmentMeta* m : level) {
      const float ratio = m->max_doc() == 0 ? 0.0f : static_cast<float>(m->num_deleted_docs()) / static_cast<float>(m->max_doc());
      keep |= ratio > del_docs_ratio_before_merge;
    }
    if (!keep) continue;
    MergeCandidate c;
    for (const SegmentMeta* m : level) c.segment_ids.push_back(m->id());
    out.push_back(std::move(c));
  }
  // The segments these merges leave in place, smallest first.
  size_t after = segments.size();
  std::vector<const SegmentMeta*> left;
  for (const auto& level : levels) {
    const bool merged = std::any_of(out.begin(), out.end(), [&](const MergeCandidate& c) { return c.segment_ids[0] == level[0]->id(); });
    if (merged) after -= level.size() - 1;
    else left.insert(left.end(), level.begin(), level.end());
  }
  // Segments held by running merges stay visible until those end, however long they take.
  const size_t visible = after + in_merge;
  if (visible > max_num_segments && left.size() >= 2) {
    std::stable_sort(left.begin(), left.end(), [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() < b->max_doc(); });
    // Merging k of them removes k - 1.
    size_t k = after > max_num_segments ? std::min(left.size(), after - max_num_segments + 1) : 0;
    // For the held ones, more of the smallest go now; but a segment joins only while it is at most
    // twice the ones before it together, so what arrives during a long merge is folded in doubling
    // steps rather than rewritten with everything that arrived before it.
    const size_t wanted = std::min(left.size(), visible - max_num_segments + 1);
    size_t folded = 0;
    uint64_t docs = 0;
    while (folded < wanted && (folded == 0 || left[folded]->max_doc() <= 2 * docs)) docs += left[folded++]->max_doc();
    k = std::max(k, folded);
    if (k >= 2) {
      MergeCandidate c;
      for (size_t i = 0; i < k; ++i) c.segment_ids.push_back(left[i]->id());
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string LogMergePolicy::debug() const {
  std::ostringstream o;
  o << "LogMergePolicy { min_num_segments: " << min_num_segments << ", max_docs_before_merge: " << max_docs_before_merge
    << ", min_layer_size: " << min_layer_size << ", level_log_size: " << level_log_size
    << ", del_docs_ratio_before_merge: " << del_docs_ratio_before_merge << ", max_num_segments: " << max_num_segments
    << " }";
  return o.str();
}

}  // namespace lumbra::indexer
