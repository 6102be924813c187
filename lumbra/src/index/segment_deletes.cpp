#include "lumbra/src/index/segment_deletes.h"

#include <algorithm>
#include <span>

#include "lumbra/base/fault.h"
#include "lumbra/src/directory/composite_file.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/src/reader/segment_reader.h"
#include "lumbra/src/termdict/term_dictionary.h"

namespace lumbra::index {

namespace {
using Bounds = SegmentTermBounds::FieldBounds;

// Above this many terms a field keeps only its range: its filter would cost ~3 bytes a term for
// as long as the writer lives, and the walk to build it would be the whole dictionary.
constexpr uint64_t kMaxFilteredTerms = uint64_t{1} << 22;

Bounds read_bounds(const termdict::TermDictionary& dict) {
  Bounds b;
  b.state = Bounds::State::Unreadable;
  const Bounds unreadable = b;
  if (dict.num_terms() == 0) {
    b.state = Bounds::State::Empty;
    return b;
  }
  auto forward = dict.range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded());
  auto first = forward.next();
  if (!first || forward.error()) return unreadable;
  b.min.assign(first->first.begin(), first->first.end());
  if (dict.num_terms() > kMaxFilteredTerms) {
    b.filter_skipped = true;
  } else {
    b.size_filter(dict.num_terms());
    for (auto t = first; t; t = forward.next()) b.add_term(t->first);
    if (forward.error()) return unreadable;
  }
  auto backward = dict.range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded(), automata::AlwaysMatch{}, true);
  auto last = backward.next();
  if (!last || backward.error()) return unreadable;
  b.max.assign(last->first.begin(), last->first.end());
  b.state = Bounds::State::Range;
  return b;
}

Bounds read_bounds(const reader::SegmentReader& rd, Field field) {
  auto inv = rd.inverted_index(field);
  if (!inv.ok()) {
    Bounds b;
    b.state = Bounds::State::Unreadable;
    return b;
  }
  return read_bounds((*inv)->terms());
}

// As above from the terms file alone: the rest of the segment is not opened.
Bounds read_bounds(const Schema& schema, const CompositeFile& terms, Field field) {
  Bounds b;
  b.state = Bounds::State::Unreadable;
  if (field >= schema.num_fields()) return b;
  if (!schema.get_field_entry(field).index_record_option()) {
    b.state = Bounds::State::Empty;
    return b;
  }
  std::optional<FileSlice> slice = terms.open_read(field);
  if (!slice) return b;
  auto dict = termdict::TermDictionary::open(*slice);
  if (!dict.ok()) return b;
  return read_bounds(*dict);
}

// A written segment's terms file and the dictionaries of the fields looked up in it, for the deletes
// to be told apart before the rest of the segment is opened.
class SegmentTermsFile {
 public:
  SegmentTermsFile(const Directory& dir, const Schema& schema, const SegmentMeta& meta) : schema_(schema) {
    auto file = dir.open_read(meta.relative_path(SegmentComponent::Terms));
    if (!file.ok()) return;
    auto terms = CompositeFile::open(*file);
    if (terms.ok()) terms_ = std::move(terms).value();
  }
  bool is_open() const { return terms_.has_value(); }
  Bounds bounds(Field field) const { return read_bounds(schema_, *terms_, field); }
  // False only when the field's dictionary is read and lacks the term.
  bool may_hold(const Term& term) {
    const Field f = term.field();
    auto it = std::find_if(dicts_.begin(), dicts_.end(), [&](const auto& d) { return d.first == f; });
    if (it == dicts_.end()) {
      std::optional<termdict::TermDictionary> dict;
      if (std::optional<FileSlice> slice = terms_->open_read(f))
        if (auto d = termdict::TermDictionary::open(*slice); d.ok()) dict = std::move(d).value();
      it = dicts_.emplace(dicts_.end(), f, std::move(dict));
    }
    return !it->second || it->second->term_ord(term.serialized_value_bytes()).has_value();
  }

 private:
  const Schema& schema_;
  std::optional<CompositeFile> terms_;
  std::vector<std::pair<Field, std::optional<termdict::TermDictionary>>> dicts_;
};

// Whether an operation can remove documents of the segment, by its term and the segment's bounds
// for that term's field; nothing while those bounds are not learnt. Keeps the last field's bounds,
// as a queue's deletes mostly look up one field.
class TermFilter {
 public:
  explicit TermFilter(const SegmentTermBounds& bounds) : bounds_(bounds) {}

  std::optional<bool> may_touch(const DeleteOperation& op) {
    if (!op.term) return true;
    const auto key = op.term->serialized_value_bytes();
    std::optional<bool> in_range = overlaps(op.term->field(), key, key);
    if (in_range == std::optional<bool>(true)) return last_->may_hold_hash(op.key_hash ? op.key_hash : detail::key_hash(key));
    return in_range;
  }

  // Whether none of the block's operations can remove documents of the segment; false also
  // while the bounds of one of its fields are not learnt.
  bool passes_by(const detail::BlockTerms& block) {
    if (!block.all_terms) return false;
    for (const auto& r : block.ranges)
      if (overlaps(r.field, r.min, r.max) != std::optional<bool>(false)) return false;
    return true;
  }

  // Learns the bounds of the operation's field from the open segment, then answers.
  bool may_touch(const DeleteOperation& op, const reader::SegmentReader& rd, SegmentTermBounds& learnt) {
    std::optional<bool> known = may_touch(op);
    if (known && !unfiltered(known)) return *known;
    learnt.set(op.term->field(), read_bounds(rd, op.term->field()));
    last_.reset();
    return may_touch(op).value_or(true);
  }

  // The same from the segment's terms file, and for a term the bounds let through, whether its
  // dictionary holds it: the filter lets a few absent terms by, and each of them opened the whole
  // segment, every file's checksum checked, on the updater's thread, in a commit or a merge's start.
  bool may_touch(const DeleteOperation& op, SegmentTermsFile& file, SegmentTermBounds& learnt) {
    std::optional<bool> known = may_touch(op);
    if (known == std::optional<bool>(false)) return false;
    if (!op.term || !file.is_open()) return true;
    if (!known || unfiltered(known)) {
      learnt.set(op.term->field(), file.bounds(op.term->field()));
      last_.reset();
      if (may_touch(op) == std::optional<bool>(false)) return false;
    }
    return file.may_hold(*op.term);
  }

 private:
  // The writer hands over a fresh segment's bounds without the term filter: built once a delete
  // reaches the segment, later passes then skip its absent terms without reading it.
  bool unfiltered(std::optional<bool> known) const {
    return known == std::optional<bool>(true) && last_ && last_->state == Bounds::State::Range &&
           last_->term_bits.empty() && !last_->filter_skipped;
  }

  // Whether the keys [lo, hi] of the field may meet the segment's terms of it.
  std::optional<bool> overlaps(Field field, std::span<const uint8_t> lo, std::span<const uint8_t> hi) {
    if (!last_ || field != field_) {
      field_ = field;
      last_ = bounds_.get(field);
      if (!last_) return std::nullopt;
    }
    switch (last_->state) {
      case Bounds::State::Empty:
        return false;
      case Bounds::State::Range:
        return !detail::key_less(hi, last_->min) && !detail::key_less(last_->max, lo);
      default:
        return true;
    }
  }

  const SegmentTermBounds& bounds_;
  Field field_ = 0;
  std::shared_ptr<const Bounds> last_;
};

// Runs one operation over the segment; `keep` says whether a matched document stays.
template <class Keep>
LResult<bool> run_delete(const Schema& schema, const query::SegmentReaderView& view, const DeleteOperation& op,
                         BitSet& alive, Keep keep) {
  bool changed = false;
  const uint32_t max_doc = alive.max_value();
  std::shared_ptr<const query::Weight> target = op.target;
  if (!target) {
    if (!op.term) return false;
    LUMBRA_TRY_ASSIGN(target, query::TermQuery(*op.term, RecordOption::Basic).weight(query::EnableScoring::disabled(schema)));
  }
  LUMBRA_TRY(target->for_each_no_score(view, [&](std::span<const query::DocId> docs) {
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
                                             DeleteCursor& cursor, const std::vector<Opstamp>& doc_opstamps,
                                             const std::vector<Field>& learn, SegmentTermBounds& bounds) {
  if (!cursor.get()) return std::optional<BitSet>();
  if (doc_opstamps.empty()) internal_fault("Empty DocOpstamp is forbidden");
  const Opstamp max_stamp = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  LUMBRA_TRY_ASSIGN(auto rd, reader::SegmentReader::open(dir, meta, schema));
  for (Field f : learn) bounds.set(f, read_bounds(*rd, f));
  query::SegmentReaderView view(rd);
  BitSet alive = BitSet::full_with_max_value(meta.max_doc());
  bool changed = false;
  TermFilter filter(bounds);
  for (const DeleteOperation* op = cursor.get(); op && op->opstamp <= max_stamp; op = cursor.get()) {
    const Opstamp stamp = op->opstamp;
    if (!filter.may_touch(*op, *rd, bounds)) {
      cursor.advance();
      continue;
    }
    LUMBRA_TRY_ASSIGN(bool c, run_delete(schema, view, *op, alive, [&](query::DocId d) {
                        return d >= doc_opstamps.size() || doc_opstamps[d] >= stamp;
                      }));
    changed |= c;
    cursor.advance();
  }
  if (!changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

void learn_term_bounds(const Directory& dir, const Schema& schema, const SegmentMeta& meta,
                       const std::vector<Field>& fields, SegmentTermBounds& bounds) {
  if (fields.empty()) return;
  auto file = dir.open_read(meta.relative_path(SegmentComponent::Terms));
  if (!file.ok()) return;
  auto terms = CompositeFile::open(*file);
  if (!terms.ok()) return;
  for (Field f : fields) bounds.set(f, read_bounds(schema, *terms, f));
}

LResult<void> advance_deletes(const Directory& dir, const Schema& schema, SegmentEntry& entry, Opstamp target) {
  if (entry.meta.delete_opstamp() == target) return {};
  // A first look at the due operations, on a copy of the cursor: when none can reach the segment
  // (and no earlier removal waits to be written) it is not opened, and the cursor just moves on.
  DeleteCursor probe = entry.delete_cursor;
  bool open = entry.alive_bitset.has_value();
  {
    TermFilter filter(*entry.term_bounds);
    std::optional<SegmentTermsFile> terms;
    const detail::BlockTerms* checked = nullptr;
    for (const DeleteOperation* op = probe.get(); !open && op && op->opstamp <= target; op = probe.get()) {
      // A commit's deletes mostly come in a few blocks: most segments pass each by whole.
      if (const detail::BlockTerms* block = probe.rest_of_block(target); block && block != checked) {
        checked = block;
        if (filter.passes_by(*block)) {
          probe.skip_rest_of_block();
          continue;
        }
      }
      if (filter.may_touch(*op) != std::optional<bool>(false)) {
        if (!terms) terms.emplace(dir, schema, entry.meta);
        open = filter.may_touch(*op, *terms, *entry.term_bounds);
      }
      probe.advance();
    }
  }
  if (!open) {
    entry.delete_cursor = std::move(probe);
    return {};
  }
  LUMBRA_TRY_ASSIGN(auto rd, reader::SegmentReader::open(dir, entry.meta, schema));
  query::SegmentReaderView view(rd);
  const uint32_t max_doc = rd->max_doc();
  BitSet alive = entry.alive_bitset ? *entry.alive_bitset : BitSet::full_with_max_value(max_doc);
  const uint32_t before = entry.meta.num_deleted_docs();
  TermFilter filter(*entry.term_bounds);
  for (const DeleteOperation* op = entry.delete_cursor.get(); op && op->opstamp <= target; op = entry.delete_cursor.get()) {
    if (filter.may_touch(*op, *rd, *entry.term_bounds))
      LUMBRA_TRY(run_delete(schema, view, *op, alive, [](query::DocId) { return false; }));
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
  // What the creation-time set removed is in the delete file now (or was there already): later
  // passes need not open the segment for it again.
  entry.alive_bitset.reset();
  return {};
}

}  // namespace lumbra::index
