// Turning queued deletes into the alive documents of a segment.
#pragma once

#include <optional>
#include <vector>

#include "lumbra/base/bitset.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/directory/directory.h"
#include "lumbra/src/index/delete_queue.h"
#include "lumbra/src/index/segment_manager.h"

namespace lumbra::index {

// For a freshly written segment: applies the operations stamped up to the segment's last document
// stamp, removing only documents stamped before the operation. None when nothing was removed.
// The term bounds of `learn` and of the fields those operations look up are learnt into `bounds`.
LResult<std::optional<BitSet>> apply_deletes(const Directory& dir, const Schema& schema, const SegmentMeta& meta,
                                             DeleteCursor& cursor, const std::vector<Opstamp>& doc_opstamps,
                                             const std::vector<Field>& learn, SegmentTermBounds& bounds);

// Learns the bounds (term filters included) of the given fields of a written segment, as the
// delete passes would on first need, from its terms file alone. A segment that cannot be opened
// is left to those passes, which report it.
void learn_term_bounds(const Directory& dir, const Schema& schema, const SegmentMeta& meta,
                       const std::vector<Field>& fields, SegmentTermBounds& bounds);

// Brings the entry up to `target`: every matching document is removed; writes a new delete file
// when more documents are gone than its meta records, and updates the entry's meta and cursor.
// The segment is not opened when its term bounds show that no operation can reach it.
LResult<void> advance_deletes(const Directory& dir, const Schema& schema, SegmentEntry& entry, Opstamp target);

}  // namespace lumbra::index
