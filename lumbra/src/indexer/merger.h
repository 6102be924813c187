// Merges segments into one: alive documents keep their order (segment by segment), deleted ones
// are dropped; postings, positions, field norms, fast fields and stored documents follow.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/directory/directory.h"
#include "lumbra/src/reader/segment_reader.h"

namespace lumbra::indexer {

// The inputs' pages a merge keeps mapped, at most, by default.
inline constexpr uint64_t kMergeReleaseBytes = 8'000'000;

// Writes segment `out` and returns its max_doc. Once `cancel` is set the merge stops between two
// terms or stored blocks with SystemError "Segment updater killed"; what it wrote is left to the
// garbage collection. The pages of the inputs read are handed back every `release_every` bytes.
LResult<uint32_t> merge_segments(const Directory& dir, const Schema& schema, const IndexSettings& settings,
                                 const std::vector<std::shared_ptr<reader::SegmentReader>>& segments, const SegmentId& out,
                                 const std::atomic<bool>* cancel = nullptr, uint64_t release_every = kMergeReleaseBytes);

}  // namespace lumbra::indexer
