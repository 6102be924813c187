#include "lumbra/src/index/segment_deletes.h"

#include <algorithm>

#include "lumbra/base/fault.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/reader/segment_reader.h"

namespace lumbra::index {

namespace {
// Runs one operation over the segment; `keep` says whether a matched document stays.
template <class Keep>
LResult<bool> run_delete(const query::SegmentReaderView& view, const DeleteOperation& op, BitSet& alive, Keep keep) {
  bool changed = false;
  const uint32_t max_doc = alive.max_value();
  LUMBRA_TRY(op.target->for_each_no_score(view, [&](std::span<const query::DocId> docs) {
    for (query::DocId d : docs) {
      // A damaged postings list must not reach past the segment.
      if (d >= max_doc || keep(d) || !alive.contains(d)) continue;
      alive.remove(d);
      changed = true;
    }
  }));
  return changed;
}
}  // namespace

LResult<std::optional<BitSet>> apply_deletes(const Directory& dir, const Schema& schema, const SegmentMeta& meta,
                                             DeleteCursor& cursor, const std::vector<Opstamp>& doc_opstamps) {
  if (!cursor.get()) return std::optional<BitSet>();
  if (doc_opstamps.empty()) internal_fault("Empty DocOpstamp is forbidden");
  const Opstamp max_stamp = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  LUMBRA_TRY_ASSIGN(auto rd, reader::SegmentReader::open(dir, meta, schema));
  query::SegmentReaderView view(rd);
  BitSet alive = BitSet::full_with_max_value(meta.max_doc());
  bool changed = false;
  for (const DeleteOperation* op = cursor.get(); op && op->opstamp <= max_stamp; op = cursor.get()) {
    const Opstamp stamp = op->opstamp;
    LUMBRA_TRY_ASSIGN(bool c, run_delete(view, *op, alive, [&](query::DocId d) {
                        return d >= doc_opstamps.size() || doc_opstamps[d] >= stamp;
                      }));
    changed |= c;
    cursor.advance();
  }
  if (!changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

LResult<void> advance_deletes(const Directory& dir, const Schema& schema, SegmentEntry& entry, Opstamp target) {
  if (entry.meta.delete_opstamp() == target) return {};
  if (!entry.alive_bitset && !entry.delete_cursor.get()) return {};
  LUMBRA_TRY_ASSIGN(auto rd, reader::SegmentReader::open(dir, entry.meta, schema));
  query::SegmentReaderView view(rd);
  const uint32_t max_doc = rd->max_doc();
  BitSet alive = entry.alive_bitset ? *entry.alive_bitset : BitSet::full_with_max_value(max_doc);
  const uint32_t before = entry.meta.num_deleted_docs();
  for (const DeleteOperation* op = entry.delete_cursor.get(); op && op->opstamp <= target; op = entry.delete_cursor.get()) {
    LUMBRA_TRY(run_delete(view, *op, alive, [](query::DocId) { return false; }));
    entry.delete_cursor.advance();
  }
  if (const AliveBitSet* old = rd->alive_bitset())
    for (uint32_t d = 0; d < max_doc; ++d)
      if (old->is_deleted(d) && alive.contains(d)) alive.remove(d);
  const uint32_t num_deleted = max_doc - static_cast<uint32_t>(alive.len());
  if (num_deleted > before) {
    SegmentMeta next = entry.meta.with_delete_meta(num_deleted, target);
    auto w = dir.open_write(next.relative_path(SegmentComponent::Delete));
    if (!w.ok()) return fail(LumbraError(std::move(w).error()));
    LUMBRA_TRY(alive.serialize(**w).map_error([](IoError e) { return LumbraError(std::move(e)); }));
    LUMBRA_TRY((*w)->terminate().map_error([](IoError e) { return LumbraError(std::move(e)); }));
    entry.meta = std::move(next);
  }
  return {};
}

}  // namespace lumbra::index
