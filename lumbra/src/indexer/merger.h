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

// Writes segment `out` and returns its max_doc. Once `cancel` is set the merge stops between two
// terms or stored blocks with SystemError "Segment updater killed"; what it wrote is left to the
// garbage collection.
LResult<uint32_t> merge_segments(const Directory& dir, const Schema& schema, const IndexSettings& settings,
                                 const std::vector<std::shared_ptr<reader::SegmentReader>>& segments, const SegmentId& out,
                                 const std::atomic<bool>* cancel = nullptr);

}  // namespace lumbra::indexer
