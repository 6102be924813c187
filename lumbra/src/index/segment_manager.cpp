/*
 * Keeps two maps of segment entries, uncommitted and committed, behind one shared mutex, and for
 * each segment a record of term key bounds with a Bloom filter behind a mutex of its own. New
 * entries land in the uncommitted map, and a commit replaces both maps at once. A merge copies its
 * sources out with start_merge and later swaps them for its result in end_merge, on whichever
 * single side holds them all. The methods that read the maps return copies, so a caller that
 * changes an entry must hand it back through update_entries or commit.
 */
#include "lumbra/src/index/segment_manager.h"

#include <functional>
#include <mutex>
#include <string_view>

#include "lumbra/src/common/log.h"

namespace lumbra::index {

namespace {
std::string ids_debug(const std::vector<SegmentId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].debug();
  return out + "]";
}
template <class R>
std::vector<SegmentId> keys(const R& r) {
  std::vector<SegmentId> out;
  for (auto& [id, e] : r) out.push_back(id);
  return out;
}

// With 24 bits a term, one absent key in about 100,000 passes: a commit's thousands of deletes
// then seldom open a segment (and check its files) for nothing.
constexpr int kTermProbes = 16;

// The bit of the i-th probe: each probe mixes the key's hash afresh, so that the probes of one
// key spread over the filter at any size.
uint64_t probe_bit(uint64_t h, int i, uint64_t num_bits) {
  uint64_t x = h + static_cast<uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  // Takes the high half of a 128-bit product, which scales x into [0, num_bits) without a
  // division: with 128 bits, x = 2^63 gives bit 64.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * num_bits) >> 64);
}
}  // namespace

// Rounds up to whole words and adds one: 100 terms need 2400 bits, so 38 words plus 1. The extra
// word keeps the vector non-empty even for zero terms, as an empty one means "not built" to
// may_hold_hash. It must run before add_term, which needs a word to write to, and it wipes bits
// set earlier.
void SegmentTermBounds::FieldBounds::size_filter(uint64_t num_terms) { term_bits.assign((num_terms * 24 + 63) / 64 + 1, 0); }

void SegmentTermBounds::FieldBounds::add_term(std::span<const uint8_t> key) {
  const uint64_t n = term_bits.size() * 64, h = detail::key_hash(key);
  for (int i = 0; i < kTermProbes; ++i) {
    const uint64_t b = probe_bit(h, i, n);
    // The upper bits pick the word and the low six the bit in it: b = 130 is bit 2 of word 2.
    term_bits[b >> 6] |= uint64_t{1} << (b & 63);
  }
}

bool SegmentTermBounds::FieldBounds::may_hold(std::span<const uint8_t> key) const {
  return may_hold_hash(detail::key_hash(key));
}

// A single clear bit proves that the key was never added; all bits set may also come from other
// keys, so true only means "look in the dictionary".
bool SegmentTermBounds::FieldBounds::may_hold_hash(uint64_t h) const {
  if (term_bits.empty()) return true;
  const uint64_t n = term_bits.size() * 64;
  for (int i = 0; i < kTermProbes; ++i) {
    const uint64_t b = probe_bit(h, i, n);
    if (!(term_bits[b >> 6] & (uint64_t{1} << (b & 63)))) return false;
  }
  return true;
}

std::shared_ptr<const SegmentTermBounds::FieldBounds> SegmentTermBounds::get(Field field) const {
  std::lock_guard lk(mu_);
  return field < fields_.size() ? fields_[field] : nullptr;
}

void SegmentTermBounds::set(Field field, FieldBounds bounds) {
  std::lock_guard lk(mu_);
  // Fields skipped over stay null: setting field 3 first leaves 0 to 2 unset.
  if (field >= fields_.size()) fields_.resize(field + 1);
  // Publishes a new object instead of changing the old one, so a reader still holding a pointer
  // from get() is undisturbed.
  fields_[field] = std::make_shared<const FieldBounds>(std::move(bounds));
}

std::vector<Field> SegmentTermBounds::filtered_fields() const {
  std::lock_guard lk(mu_);
  std::vector<Field> out;
  for (Field f = 0; f < fields_.size(); ++f)
    if (fields_[f] && (!fields_[f]->term_bits.empty() || fields_[f]->filter_skipped)) out.push_back(f);
  return out;
}

SegmentManager SegmentManager::from_metas(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor) {
  SegmentManager m;
  // Each entry starts from a copy of the same cursor, and first_opstamp keeps its default of 0.
  for (const SegmentMeta& meta : metas) m.committed_.insert_or_assign(meta.id(), SegmentEntry{meta, std::nullopt, cursor});
  return m;
}

// True for an empty id list, so callers must rule that out themselves.
bool SegmentManager::contains_all(const Register& r, const std::vector<SegmentId>& ids) {
  for (const SegmentId& id : ids)
    if (!r.contains(id)) return false;
  return true;
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lk(mu_);
  // Copied before the move, because segment_id() returns a reference into the entry.
  const SegmentId id = entry.segment_id();
  uncommitted_.insert_or_assign(id, std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::all_entries() const {
  std::shared_lock lk(mu_);
  std::vector<SegmentEntry> out;
  for (auto& [id, e] : uncommitted_) out.push_back(e);
  for (auto& [id, e] : committed_) out.push_back(e);
  return out;
}

void SegmentManager::commit(std::vector<SegmentEntry> entries, std::vector<SegmentEntry> later) {
  std::unique_lock lk(mu_);
  // Whatever is in neither list is forgotten, so the caller must pass every entry it wants kept.
  uncommitted_.clear();
  committed_.clear();
  for (SegmentEntry& e : entries) {
    const SegmentId id = e.segment_id();
    committed_.insert_or_assign(id, std::move(e));
  }
  for (SegmentEntry& e : later) {
    const SegmentId id = e.segment_id();
    uncommitted_.insert_or_assign(id, std::move(e));
  }
}

std::vector<SegmentMeta> SegmentManager::committed_metas() const {
  std::shared_lock lk(mu_);
  std::vector<SegmentMeta> out;
  for (auto& [id, e] : committed_) out.push_back(e.meta);
  return out;
}

std::vector<SegmentMeta> SegmentManager::uncommitted_metas() const {
  std::shared_lock lk(mu_);
  std::vector<SegmentMeta> out;
  for (auto& [id, e] : uncommitted_) out.push_back(e.meta);
  return out;
}

void SegmentManager::remove_empty_segments(const std::set<SegmentId>& in_merge) {
  std::unique_lock lk(mu_);
  std::erase_if(committed_,
                [&](const auto& kv) { return kv.second.meta.num_docs() == 0 && !in_merge.contains(kv.first); });
}

// The stamp limit is strict and spares committed segments: with up_to 50, an uncommitted segment
// begun at 49 qualifies and one begun at 50 does not.
std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::mergeable_metas(
    const std::set<SegmentId>& in_merge, std::optional<Opstamp> up_to) const {
  std::shared_lock lk(mu_);
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> out;
  for (auto& [id, e] : committed_)
    if (!in_merge.contains(id)) out.first.push_back(e.meta);
  for (auto& [id, e] : uncommitted_)
    if (!in_merge.contains(id) && (!up_to || e.first_opstamp < *up_to)) out.second.push_back(e.meta);
  return out;
}

std::pair<size_t, size_t> SegmentManager::held_in_merge(const std::set<SegmentId>& in_merge) const {
  std::shared_lock lk(mu_);
  std::pair<size_t, size_t> out{0, 0};
  // An id found on neither side, such as one removed by a rollback, is not counted.
  for (const SegmentId& id : in_merge) {
    if (committed_.contains(id)) ++out.first;
    else if (uncommitted_.contains(id)) ++out.second;
  }
  return out;
}

LResult<std::vector<SegmentEntry>> SegmentManager::start_merge(const std::vector<SegmentId>& ids) const {
  std::shared_lock lk(mu_);
  // One side must hold all the ids; a mix of committed and uncommitted segments leaves r null and
  // is refused.
  const Register* r = contains_all(uncommitted_, ids) ? &uncommitted_ : contains_all(committed_, ids) ? &committed_ : nullptr;
  if (!r)
    return fail(LumbraError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  std::vector<SegmentEntry> out;
  for (const SegmentId& id : ids) out.push_back(r->at(id));
  return out;
}

void SegmentManager::update_entries(const std::vector<SegmentEntry>& entries) {
  std::unique_lock lk(mu_);
  // An entry no longer registered is ignored, so a late update cannot bring back a removed
  // segment.
  for (const SegmentEntry& e : entries)
    for (Register* r : {&uncommitted_, &committed_})
      if (auto it = r->find(e.segment_id()); it != r->end()) it->second = e;
}

LResult<RegisterSide> SegmentManager::end_merge(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> after) {
  // The lock is held from the check to the insert, so no reader sees the sources gone without
  // their result, or both together.
  std::unique_lock lk(mu_);
  Register* r = nullptr;
  RegisterSide side = RegisterSide::Uncommitted;
  if (contains_all(uncommitted_, ids)) {
    r = &uncommitted_;
  } else if (contains_all(committed_, ids)) {
    r = &committed_;
    side = RegisterSide::Committed;
  }
  if (!r) {
    // Built under the lock since it reads both maps; the logging itself waits until the lock is
    // released.
    const std::string text = "segment_ids: " + ids_debug(ids) + ", committed_ids: " + ids_debug(keys(committed_)) +
                             ", uncommitted_ids " + ids_debug(keys(uncommitted_));
    lk.unlock();
    log::warn("lumbra::indexer::segment_manager", text);
    log::warn("lumbra::indexer::segment_manager", "couldn't find segment in SegmentManager");
    return fail(LumbraError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, and "
        "can happen after a rollback for instance."));
  }
  for (const SegmentId& id : ids) r->erase(id);
  // Without a result the merge left no documents, and the sources just disappear.
  if (after) {
    const SegmentId id = after->segment_id();
    r->insert_or_assign(id, std::move(*after));
  }
  return side;
}

void SegmentManager::remove_all_segments() {
  std::unique_lock lk(mu_);
  // Running merges are not stopped here: their end_merge no longer finds its sources and fails.
  committed_.clear();
  uncommitted_.clear();
}

}  // namespace lumbra::index
