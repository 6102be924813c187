// The writer's register of segments: those of the last commit and those made since.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumbra/base/bitset.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/index/delete_queue.h"

namespace lumbra::index {

// The smallest and largest term key of each field of one segment, learnt from its term
// dictionaries on first need. Segment files never change, so every copy of the segment's entry
// shares one record, read by the updater thread and the merge threads alike.
class SegmentTermBounds {
 public:
  struct FieldBounds {
    // Unreadable: the dictionary could not be walked, so nothing may be skipped by it.
    enum class State { Unknown, Unreadable, Empty, Range } state = State::Unknown;
    std::vector<uint8_t> min, max;
    // A Bloom filter of the field's terms (Range only): a commit's deletes mostly name terms no
    // older segment holds, and this tells most of them apart without a dictionary walk. Empty
    // when not built: then every key in the range may be held.
    std::vector<uint64_t> term_bits;
    // Too many terms for a filter: the range is all there is, and learning again will not help.
    bool filter_skipped = false;
    void size_filter(uint64_t num_terms);
    void add_term(std::span<const uint8_t> key);
    bool may_hold(std::span<const uint8_t> key) const;
    // The same from the key's detail::key_hash.
    bool may_hold_hash(uint64_t hash) const;
  };
  // Null until set.
  std::shared_ptr<const FieldBounds> get(Field field) const;
  void set(Field field, FieldBounds bounds);
  // The fields deletes have looked up: with a term filter built, or skipped for their size.
  std::vector<Field> filtered_fields() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const FieldBounds>> fields_;
};

struct SegmentEntry {
  SegmentMeta meta;
  // Set when deletes were applied while the segment was finished; later passes start from it.
  std::optional<BitSet> alive_bitset;
  DeleteCursor delete_cursor;
  // The stamp of its earliest document (0 for committed segments): a commit takes only the
  // segments begun before its own stamp.
  Opstamp first_opstamp = 0;
  std::shared_ptr<SegmentTermBounds> term_bounds = std::make_shared<SegmentTermBounds>();

  const SegmentId& segment_id() const { return meta.id(); }
};

enum class RegisterSide { Uncommitted, Committed };

class SegmentManager {
 public:
  SegmentManager() = default;
  static SegmentManager from_metas(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);
  SegmentManager(SegmentManager&& o) noexcept : uncommitted_(std::move(o.uncommitted_)), committed_(std::move(o.committed_)) {}

  void add_segment(SegmentEntry entry);
  // Uncommitted entries first, then committed ones.
  std::vector<SegmentEntry> all_entries() const;
  // `entries` become the committed set; `later` (documents stamped after the commit) stays
  // uncommitted.
  void commit(std::vector<SegmentEntry> entries, std::vector<SegmentEntry> later = {});
  std::vector<SegmentMeta> committed_metas() const;
  std::vector<SegmentMeta> uncommitted_metas() const;
  // Drops committed segments without a live document, except those in `in_merge`: the merge's
  // result takes their place, and its end needs to find every one of its sources.
  void remove_empty_segments(const std::set<SegmentId>& in_merge = {});
  // {committed, uncommitted} metas whose ids are not in `in_merge`; with `up_to`, only uncommitted
  // segments begun before that stamp.
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> mergeable_metas(
      const std::set<SegmentId>& in_merge, std::optional<Opstamp> up_to = std::nullopt) const;
  // {committed, uncommitted} segments whose ids are in `in_merge`.
  std::pair<size_t, size_t> held_in_merge(const std::set<SegmentId>& in_merge) const;
  LResult<std::vector<SegmentEntry>> start_merge(const std::vector<SegmentId>& ids) const;
  // Puts back entries whose deletes were advanced, on whichever side still holds them.
  void update_entries(const std::vector<SegmentEntry>& entries);
  LResult<RegisterSide> end_merge(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> after);
  void remove_all_segments();

 private:
  using Register = std::unordered_map<SegmentId, SegmentEntry>;
  static bool contains_all(const Register& r, const std::vector<SegmentId>& ids);
  mutable std::shared_mutex mu_;
  Register uncommitted_;
  Register committed_;
};

}  // namespace lumbra::index
