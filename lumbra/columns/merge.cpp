/*
 * Merges the columns of several columnar segments into one output. Columns are first grouped by
 * name and type category; for each group the code opens the columns, drops those with no surviving
 * value, settles on one type and converts to it. It then writes a merged row index followed by the
 * merged values. A MergeRowOrder drives every step: stacked order puts whole segments one after
 * another, shuffled order names a source row for each new row and can leave out deleted ones. The
 * index and the values are produced by separate lazy sources, which must visit rows in the same
 * order to stay matched.
 */
#include "lumbra/columns/merge.h"

#include <algorithm>
#include <queue>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/columns/columnar_writer.h"
#include "lumbra/columns/compact_space.h"
#include "lumbra/sorted/sstable.h"

namespace lumbra::columns {

// ---- row order ----

MergeRowOrder MergeRowOrder::stacked(std::vector<uint32_t> row_ends) {
  // row_ends holds running totals, so each entry is the first row after its segment.
  MergeRowOrder o;
  o.stacked_ = true;
  o.row_ends_ = std::move(row_ends);
  return o;
}

MergeRowOrder MergeRowOrder::shuffled(std::vector<RowAddr> new_to_old,
                                      std::vector<std::optional<AliveBitSet>> alive_rows) {
  // new_to_old gives the source of each new row. alive_rows has one entry per segment, and an
  // entry without a value means that no row of that segment is deleted.
  MergeRowOrder o;
  o.stacked_ = false;
  o.new_to_old_ = std::move(new_to_old);
  o.alive_rows_ = std::move(alive_rows);
  return o;
}

uint32_t MergeRowOrder::num_rows() const {
  if (stacked_) return row_ends_.empty() ? 0 : row_ends_.back();
  return static_cast<uint32_t>(new_to_old_.size());
}

// Half-open range of new rows that a segment fills in a stacked merge: with ends 3 and 5, segment
// 1 gets [3, 5). A shuffled order has no row ends, so calling this on one faults.
std::pair<uint32_t, uint32_t> MergeRowOrder::segment_range(size_t segment) const {
  if (segment >= row_ends_.size())
    internal_fault("index out of bounds: the len is " + std::to_string(row_ends_.size()) + " but the index is " +
                   std::to_string(segment));
  return {segment == 0 ? 0 : row_ends_[segment - 1], row_ends_[segment]};
}

MergeRowOrder stacked_row_order(std::span<const ColumnarReader> readers) {
  std::vector<uint32_t> ends;
  uint32_t total = 0;
  for (const auto& r : readers) {
    total += r.num_rows();
    ends.push_back(total);
  }
  return MergeRowOrder::stacked(std::move(ends));
}

// ---- merged column index ----

namespace {

// An end at or below the start counts as no values, which also keeps the subtraction from
// wrapping.
uint32_t value_count(const ColumnIndex& idx, uint32_t row) {
  auto [s, e] = column_index_value_row_ids(idx, row);
  return e > s ? e - s : 0;
}

// A row's count decides the least cardinality that can describe it: an empty row needs Optional,
// two or more values need Multivalued.
Cardinality card_of_count(uint32_t n) {
  return n == 0 ? Cardinality::Optional : n == 1 ? Cardinality::Full : Cardinality::Multivalued;
}

const ColumnIndex& index_of(std::span<const ColumnIndex> indexes, uint32_t segment) {
  if (segment >= indexes.size())
    internal_fault("index out of bounds: the len is " + std::to_string(indexes.size()) + " but the index is " +
                   std::to_string(segment));
  return indexes[segment];
}

}  // namespace

// Finds the narrowest cardinality that fits all merged rows. The uses of std::max rely on the
// enum's order, with Full lowest and Multivalued highest. In a shuffled merge only alive rows
// count, so an Optional column whose empty rows were all deleted can come out as Full.
Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order) {
  Cardinality merged = Cardinality::Full;
  if (order.is_stacked()) {
    for (const auto& idx : indexes) merged = std::max(merged, idx.own_cardinality());
    return merged;
  }
  const size_t n = std::min(order.alive_rows().size(), indexes.size());
  for (size_t s = 0; s < n; ++s) {
    const ColumnIndex& idx = indexes[s];
    const auto& alive = order.alive_rows()[s];
    Cardinality gives;
    // Without deletions the segment's own cardinality holds as it is.
    if (!alive) {
      gives = idx.own_cardinality();
    } else if (idx.kind() == ColumnIndex::Kind::Full ||
               (idx.kind() == ColumnIndex::Kind::Empty && idx.as_empty().num_docs == 0)) {
      // Deleting rows from a full column leaves it full, so there is nothing to scan.
      gives = Cardinality::Full;
    } else {
      const Cardinality own = idx.own_cardinality();
      Cardinality seen = Cardinality::Full;
      bool reached = false;
      const ReadOnlyBitSet& bits = alive->bitset();
      const size_t nw = bits.num_words();
      for (size_t w = 0; w < nw && !reached; ++w) {
        uint64_t word = bits.word(w);
        while (word) {
          const uint32_t row = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(word)));
          // Clears the lowest set bit, so the loop visits only alive rows, in rising order.
          word &= word - 1;
          // Bits past the row count are not rows. Later bits are higher still, so both loops end
          // here.
          if (row >= bits.max_value()) {
            word = 0;
            w = nw;
            break;
          }
          seen = std::max(seen, card_of_count(value_count(idx, row)));
          // Alive rows cannot need more than the segment's own cardinality, so the scan can stop
          // once that is reached.
          if (seen >= own) {
            reached = true;
            break;
          }
        }
      }
      gives = reached ? own : seen;
    }
    // No later segment can raise the result any further.
    if (gives == Cardinality::Multivalued) return Cardinality::Multivalued;
    merged = std::max(merged, gives);
  }
  return merged;
}

namespace {

// Rows (and start offsets) of a stacked merge.
class StackedRows final : public Source<uint32_t> {
 public:
  StackedRows(std::span<const ColumnIndex> idx, const MergeRowOrder& o, bool multivalued)
      : idx_(idx), order_(o), multivalued_(multivalued) {}
  void walk(const std::function<void(std::span<const uint32_t>)>& sink) const override {
    BatchBuffer<uint32_t> out(sink);
    for (size_t s = 0; s < idx_.size(); ++s) {
      const auto range = order_.segment_range(s);
      const uint32_t start = range.first, end = range.second;
      const ColumnIndex& ix = idx_[s];
      // Pushes the new ids of rows that have a value, shifting each segment's rows by its start.
      // Empty segments add no ids, but their rows still take up space through the next segment's
      // start.
      switch (ix.kind()) {
        case ColumnIndex::Kind::Empty: break;
        case ColumnIndex::Kind::Full:
          for (uint32_t r = start; r < end; ++r) out.push(r);
          break;
        case ColumnIndex::Kind::Optional: ix.as_optional().for_each_row([&](uint32_t r) { out.push(start + r); }); break;
        case ColumnIndex::Kind::Multivalued: {
          // merged_cardinality would have returned Multivalued if any segment were, so this means
          // the caller passed the wrong flag.
          if (!multivalued_) internal_fault("No multivalued index is allowed when stacking column index");
          const auto& mv = ix.as_multivalued();
          if (!mv.version1) {
            mv.optional_index.for_each_row([&](uint32_t r) { out.push(start + r); });
          } else {
            // This layout has a start offset for each row, empty ones included, so a row has
            // values only if its offset is below the next. There is one more offset than there are
            // rows, and r + 1 < n also covers an empty column.
            const auto& sc = *mv.start_index_column;
            const uint32_t n = sc.num_vals();
            for (uint32_t r = 0; r + 1 < n; ++r)
              if (sc.get_val(r) < sc.get_val(r + 1)) out.push(start + r);
          }
          break;
        }
      }
    }
  }

 private:
  std::span<const ColumnIndex> idx_;
  const MergeRowOrder& order_;
  bool multivalued_;
};

// Start offsets that go with StackedRows: a leading 0, then the running total after each row that
// has values. Rows with 2 and 1 values give 0, 2, 3. Both classes must visit the same rows in the
// same order, or values would be assigned to the wrong rows.
class StackedStarts final : public Source<uint32_t> {
 public:
  StackedStarts(std::span<const ColumnIndex> idx, const MergeRowOrder& o) : idx_(idx), order_(o) {}
  void walk(const std::function<void(std::span<const uint32_t>)>& sink) const override {
    BatchBuffer<uint32_t> out(sink);
    uint32_t total = 0;
    out.push(0);
    auto add = [&](uint32_t c) {
      total += c;
      out.push(total);
    };
    for (size_t s = 0; s < idx_.size(); ++s) {
      const auto [start, end] = order_.segment_range(s);
      const ColumnIndex& ix = idx_[s];
      switch (ix.kind()) {
        case ColumnIndex::Kind::Empty: break;
        case ColumnIndex::Kind::Full:
          for (uint32_t r = start; r < end; ++r) add(1);
          break;
        case ColumnIndex::Kind::Optional:
          // Rows of an optional column that are not null hold exactly one value each.
          for (uint32_t k = 0; k < ix.as_optional().num_non_null_rows(); ++k) add(1);
          break;
        case ColumnIndex::Kind::Multivalued: {
          const auto& mv = ix.as_multivalued();
          const auto& sc = *mv.start_index_column;
          const uint32_t n = sc.num_vals();
          if (!mv.version1) {
            const uint32_t rows = mv.optional_index.num_non_null_rows();
            // Here the offsets cover only the rows listed in the optional index, so entry k
            // belongs to the k-th such row and not to row k.
            for (uint32_t k = 0; k < rows && k + 1 < n; ++k) add(sc.get_val(k + 1) - sc.get_val(k));
          } else {
            for (uint32_t r = 0; r + 1 < n; ++r) {
              const uint32_t a = sc.get_val(r), b = sc.get_val(r + 1);
              // Rows without values are skipped, as they are in StackedRows.
              if (a < b) add(b - a);
            }
          }
          break;
        }
      }
    }
  }

 private:
  std::span<const ColumnIndex> idx_;
  const MergeRowOrder& order_;
};

// Emits the position k in the new order, not the old row, for each row whose source has a value.
class ShuffledRows final : public Source<uint32_t> {
 public:
  ShuffledRows(std::span<const ColumnIndex> idx, const MergeRowOrder& o) : idx_(idx), order_(o) {}
  void walk(const std::function<void(std::span<const uint32_t>)>& sink) const override {
    BatchBuffer<uint32_t> out(sink);
    const auto& n2o = order_.new_to_old();
    for (uint32_t k = 0; k < n2o.size(); ++k)
      if (value_count(index_of(idx_, n2o[k].segment), n2o[k].row) > 0) out.push(k);
  }

 private:
  std::span<const ColumnIndex> idx_;
  const MergeRowOrder& order_;
};

class ShuffledStarts final : public Source<uint32_t> {
 public:
  ShuffledStarts(std::span<const ColumnIndex> idx, const MergeRowOrder& o) : idx_(idx), order_(o) {}
  void walk(const std::function<void(std::span<const uint32_t>)>& sink) const override {
    BatchBuffer<uint32_t> out(sink);
    uint32_t total = 0;
    out.push(0);
    for (const RowAddr& a : order_.new_to_old()) {
      const uint32_t c = value_count(index_of(idx_, a.segment), a.row);
      // ShuffledRows leaves this row out, so it must not get an offset either.
      if (c == 0) continue;
      total += c;
      out.push(total);
    }
  }

 private:
  std::span<const ColumnIndex> idx_;
  const MergeRowOrder& order_;
};

}  // namespace

// The sources in the result do no work until they are walked, and they hold a view of indexes and
// a reference to order. Both must outlive the returned object.
ColumnIndexInput merge_column_index(std::span<const ColumnIndex> indexes, const MergeRowOrder& order) {
  ColumnIndexInput in;
  in.cardinality = merged_cardinality(indexes, order);
  in.num_rows = order.num_rows();
  // A full index needs neither row ids nor offsets, since row and value positions are the same.
  if (in.cardinality == Cardinality::Full) return in;
  const bool mv = in.cardinality == Cardinality::Multivalued;
  if (order.is_stacked()) {
    in.rows = std::make_shared<StackedRows>(indexes, order, mv);
    if (mv) in.start_offsets = std::make_shared<StackedStarts>(indexes, order);
  } else {
    in.rows = std::make_shared<ShuffledRows>(indexes, order);
    if (mv) in.start_offsets = std::make_shared<ShuffledStarts>(indexes, order);
  }
  return in;
}

// ---- merged values ----

namespace {

// Feeds emit with the values in the order the merged index expects. A null entry in values marks a
// segment that does not have the column.
template <class V, class F>
void walk_merged(std::span<const ColumnIndex> indexes, std::span<const ColumnValuesPtr<V>> values,
                 const MergeRowOrder& order, F&& emit) {
  if (order.is_stacked()) {
    // Stacked segments keep all their values in stored order, so they can be copied in blocks of
    // 1024 without consulting the index.
    std::vector<V> buf(1024);
    for (const auto& v : values) {
      if (!v) continue;
      const uint32_t n = v->num_vals();
      for (uint32_t i = 0; i < n; i += 1024) {
        const uint32_t m = std::min<uint32_t>(1024, n - i);
        v->get_consecutive_vals(i, std::span<V>(buf.data(), m));
        for (uint32_t k = 0; k < m; ++k) emit(buf[k]);
      }
    }
    return;
  }
  for (const RowAddr& a : order.new_to_old()) {
    const ColumnIndex& idx = index_of(indexes, a.segment);
    if (a.segment >= values.size())
      internal_fault("index out of bounds: the len is " + std::to_string(values.size()) + " but the index is " +
                     std::to_string(a.segment));
    const auto& v = values[a.segment];
    if (!v) continue;
    // In shuffled order each new row fetches its own values, which may be none or several.
    auto [s, e] = column_index_value_row_ids(idx, a.row);
    for (uint32_t i = s; i < e; ++i) emit(v->get_val(i));
  }
}

}  // namespace

void MergedColumnValues::walk(const std::function<void(std::span<const uint64_t>)>& sink) const {
  BatchBuffer<uint64_t> out(sink);
  walk_merged<uint64_t>(indexes_, values_, order_, [&](uint64_t v) { out.push(v); });
}

void MergedColumnValues128::walk(const std::function<void(std::span<const u128>)>& sink) const {
  BatchBuffer<u128> out(sink);
  walk_merged<Ipv6Addr>(indexes_, values_, order_, [&](const Ipv6Addr& v) { out.push(v.to_u128()); });
}

// ---- dictionary merge ----

BitSet alive_term_bitset(const BytesColumn& column, const AliveBitSet& alive) {
  const uint64_t n = column.num_terms();
  BitSet set = BitSet::with_max_value(static_cast<uint32_t>(n));
  const auto& idx = column.term_ord_column.index;
  const auto& vals = *column.term_ord_column.values;
  // A term counts as alive when at least one alive row refers to it, however many deleted rows do
  // too.
  alive.bitset().for_each([&](uint32_t row) {
    auto [s, e] = column_index_value_row_ids(idx, row);
    for (uint32_t i = s; i < e; ++i) {
      const uint64_t ord = vals.get_val(i);
      // merge_dictionary_columns checks the ordinals first, so that damaged input is reported
      // there as an error and does not reach this fault.
      if (ord >= n) internal_fault("term ordinal beyond the dictionary");
      set.insert(static_cast<uint32_t>(ord));
    }
  });
  return set;
}

namespace {

// The next unmerged term of one segment. The key is a copy, so the entry does not depend on the
// stream once that moves on.
struct HeapEntry {
  std::vector<uint8_t> key;
  uint32_t segment;
  uint64_t ord;
};
// std::priority_queue puts its greatest element on top, so the comparison is reversed to bring out
// the smallest key. Equal keys come out by rising segment.
struct HeapGreater {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    const auto c = std::lexicographical_compare_three_way(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
    if (c != 0) return c > 0;
    return a.segment > b.segment;
  }
};

// Yields the merged column's ordinals, translating each old one through its segment's table. It
// follows the same order as walk_merged, so the ordinals line up with the merged index.
class RemappedOrdinals final : public Source<uint64_t> {
 public:
  RemappedOrdinals(std::span<const std::optional<BytesColumn>> cols, const std::vector<std::vector<uint64_t>>& remap,
                   const MergeRowOrder& order, bool* bad)
      : cols_(cols), remap_(remap), order_(order), bad_(bad) {}
  void walk(const std::function<void(std::span<const uint64_t>)>& sink) const override {
    BatchBuffer<uint64_t> out(sink);
    auto map = [&](uint32_t seg, uint64_t ord) -> uint64_t {
      const auto& table = remap_[seg];
      if (ord >= table.size()) {
        *bad_ = true;
        // walk cannot return an error, so a placeholder goes out and the flag is set. The caller
        // must check the flag before it uses the output.
        return 0;
      }
      return table[ord];
    };
    if (order_.is_stacked()) {
      for (uint32_t s = 0; s < cols_.size(); ++s) {
        if (!cols_[s]) continue;
        const auto& v = *cols_[s]->term_ord_column.values;
        for (uint32_t i = 0; i < v.num_vals(); ++i) out.push(map(s, v.get_val(i)));
      }
      return;
    }
    for (const RowAddr& a : order_.new_to_old()) {
      if (a.segment >= cols_.size()) internal_fault("segment ordinal beyond the segment list");
      if (!cols_[a.segment]) continue;
      const auto& col = cols_[a.segment]->term_ord_column;
      auto [s, e] = column_index_value_row_ids(col.index, a.row);
      for (uint32_t i = s; i < e; ++i) out.push(map(a.segment, col.values->get_val(i)));
    }
  }

 private:
  std::span<const std::optional<BytesColumn>> cols_;
  const std::vector<std::vector<uint64_t>>& remap_;
  const MergeRowOrder& order_;
  bool* bad_;
};

IoResult<void> put_u32(Write& w, uint32_t v) {
  std::vector<uint8_t> b;
  put_u32_le(b, v);
  return w.write_all(b);
}

}  // namespace

// Merges the sorted dictionaries while noting where each old ordinal goes, then writes the column
// with its ordinals translated. The output is the dictionary, the row index, the ordinals, and
// then the lengths of the index and of the dictionary as 32-bit numbers.
IoResult<void> merge_dictionary_columns(const ColumnIndexInput& merged_index,
                                        std::span<const std::optional<BytesColumn>> columns,
                                        const MergeRowOrder& order, Write& out) {
  CountingWriter counted(out);
  // remap[segment][old ordinal] is the ordinal in the merged dictionary. Segments without the
  // column get empty entries here and in streams, so that both can be indexed by segment.
  std::vector<std::vector<uint64_t>> remap;
  std::vector<std::optional<sorted::Streamer>> streams;
  for (const auto& c : columns) {
    if (!c) {
      remap.emplace_back();
      streams.emplace_back();
      continue;
    }
    remap.emplace_back(c->num_terms(), 0);
    LUMBRA_TRY_ASSIGN(auto st, c->dictionary->stream());
    streams.emplace_back(std::move(st));
  }
  // Alive term sets, only for segments with deletions and the column.
  std::vector<std::optional<BitSet>> alive_terms(columns.size());
  if (!order.is_stacked()) {
    if (order.alive_rows().size() != columns.size())
      internal_fault("assertion `left == right` failed\n  left: " + std::to_string(order.alive_rows().size()) +
                     "\n right: " + std::to_string(columns.size()));
    for (size_t s = 0; s < columns.size(); ++s) {
      if (columns[s] && order.alive_rows()[s]) {
        // A stored ordinal beyond the dictionary is damaged input: refuse it instead of stopping.
        const auto& col = *columns[s];
        bool bad = false;
        const auto& vals = *col.term_ord_column.values;
        for (uint32_t i = 0; i < vals.num_vals() && !bad; ++i) bad = vals.get_val(i) >= col.num_terms();
        if (bad) return fail(invalid_data("Term ordinal beyond its dictionary"));
        alive_terms[s] = alive_term_bitset(col, *order.alive_rows()[s]);
      }
    }
  }
  sorted::SSTableWriter dict(counted, sorted::ValueKind::None);
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapGreater> heap;
  // Moves one segment to its next term and queues it. An exhausted segment pushes nothing, so the
  // heap holds at most one entry per segment and empties when all are done.
  auto advance = [&](uint32_t s) -> IoResult<void> {
    LUMBRA_TRY_ASSIGN(bool more, streams[s]->advance());
    if (more) {
      auto k = streams[s]->key();
      heap.push(HeapEntry{std::vector<uint8_t>(k.begin(), k.end()), s, streams[s]->term_ord()});
    }
    return {};
  };
  for (uint32_t s = 0; s < streams.size(); ++s)
    if (streams[s]) LUMBRA_TRY(advance(s));
  uint64_t new_ord = 0;
  std::vector<HeapEntry> current;
  while (!heap.empty()) {
    current.clear();
    current.push_back(heap.top());
    heap.pop();
    // Gather every segment that has this same term, so that it is written once and all of them
    // share one new ordinal.
    while (!heap.empty() && heap.top().key == current.front().key) {
      current.push_back(heap.top());
      heap.pop();
    }
    bool keep = order.is_stacked();
    if (!keep) {
      for (const auto& e : current) {
        // A segment without an alive set has no deletions, so its terms are kept. One segment that
        // still uses the term is enough to keep it for all.
        if (!alive_terms[e.segment] || (e.ord < alive_terms[e.segment]->max_value() &&
                                        alive_terms[e.segment]->contains(static_cast<uint32_t>(e.ord)))) {
          keep = true;
          break;
        }
      }
    }
    if (keep) {
      // Keys leave the heap in rising order, so the new dictionary is written in sorted order.
      LUMBRA_TRY(dict.insert(current.front().key));
      for (const auto& e : current) {
        if (e.ord < remap[e.segment].size()) remap[e.segment][e.ord] = new_ord;
      }
      // Counts only the terms written, so the new ordinals have no holes. If "a" is dropped and
      // "b" kept, "b" gets 0. A dropped term's table entry stays 0, but no alive row refers to it.
      ++new_ord;
    }
    // Only the segments that supplied this term move on; the others still have their next term
    // queued.
    for (const auto& e : current) LUMBRA_TRY(advance(e.segment));
  }
  streams.clear();
  LUMBRA_TRY(dict.finish());
  // Taken after finish so that it covers the whole dictionary. The index and the values go
  // straight to out and are not counted.
  const uint64_t dict_len = counted.written_bytes();
  // The length is stored in a 32-bit field at the end of the column.
  if (dict_len > 0xFFFFFFFFull) return fail(IoError(IoErrorKind::InvalidInput, "Merged dictionary exceeds 4 GiB"));
  LUMBRA_TRY_ASSIGN(uint32_t index_len, serialize_column_index(merged_index, out));
  bool bad = false;
  RemappedOrdinals values(columns, remap, order, &bad);
  // The ordinals go to a buffer first, because the flag is only meaningful after they have been
  // walked. On failure the dictionary and the index have already been written to out.
  std::vector<uint8_t> block;
  LUMBRA_TRY(serialize_u64_column_values_vec(values, COLUMN_VALUE_CODECS, block));
  if (bad) return fail(invalid_data("Term ordinal beyond its dictionary"));
  LUMBRA_TRY(out.write_all(block));
  LUMBRA_TRY(put_u32(out, index_len));
  return put_u32(out, static_cast<uint32_t>(dict_len));
}

// ---- coercion ----

namespace {
template <class T, class S, class M>
Column<T> mapped(const Column<S>& c) {
  // Keeps the index and wraps the values, which are converted by M when read and not copied here.
  return Column<T>{c.index, std::make_shared<MappedColumnValues<T, S, M>>(c.values)};
}
}  // namespace

// Converts a numerical column to the target type, or gives nullopt if that would not fit. The
// column's minimum or maximum settles this without reading all the values.
std::optional<DynamicColumn> coerce_column_numerical(DynamicColumn column, NumericalType target) {
  switch (target) {
    case NumericalType::I64:
      if (auto* c = std::get_if<Column<int64_t>>(&column)) return DynamicColumn(std::move(*c));
      if (auto* c = std::get_if<Column<uint64_t>>(&column)) {
        // An unsigned column fits only if its largest value is at most the int64_t maximum. A
        // maximum one above that gives nullopt.
        if (c->values->max_value() > 9223372036854775807ull) return std::nullopt;
        return DynamicColumn(mapped<int64_t, uint64_t, MapU64AsI64>(*c));
      }
      return std::nullopt;
    case NumericalType::U64:
      if (auto* c = std::get_if<Column<uint64_t>>(&column)) return DynamicColumn(std::move(*c));
      if (auto* c = std::get_if<Column<int64_t>>(&column)) {
        // One negative value is enough to rule out the unsigned type.
        if (c->values->min_value() < 0) return std::nullopt;
        return DynamicColumn(mapped<uint64_t, int64_t, MapI64AsU64>(*c));
      }
      return std::nullopt;
    case NumericalType::F64:
      if (auto* c = std::get_if<Column<double>>(&column)) return DynamicColumn(std::move(*c));
      // Both integer types are accepted without a range check. A double cannot represent every
      // integer beyond 2^53, so large values may be rounded.
      if (auto* c = std::get_if<Column<int64_t>>(&column)) return DynamicColumn(mapped<double, int64_t, MapI64AsF64>(*c));
      if (auto* c = std::get_if<Column<uint64_t>>(&column))
        return DynamicColumn(mapped<double, uint64_t, MapU64AsF64>(*c));
      return std::nullopt;
  }
  return std::nullopt;
}

// Shows a column through the inverse of the mapping from u64 to its type, so that one u64 writer
// can serve all these types. Bytes, string and IP columns give nullopt; merge_columnar handles
// those in other branches and so uses the result unchecked.
std::optional<Column<uint64_t>> column_to_u64_view(const DynamicColumn& column) {
  if (auto* c = std::get_if<Column<uint64_t>>(&column)) return *c;
  if (auto* c = std::get_if<Column<int64_t>>(&column)) return mapped<uint64_t, int64_t, Inverted<MapU64ToI64>>(*c);
  if (auto* c = std::get_if<Column<double>>(&column)) return mapped<uint64_t, double, Inverted<MapU64ToF64>>(*c);
  if (auto* c = std::get_if<Column<bool>>(&column)) return mapped<uint64_t, bool, Inverted<MapU64ToBool>>(*c);
  if (auto* c = std::get_if<Column<DateTime>>(&column))
    return mapped<uint64_t, DateTime, Inverted<MapU64ToDateTime>>(*c);
  return std::nullopt;
}

// ---- merge plan ----

IoResult<std::map<MergeGroupKey, ColumnMergeGroup>> build_merge_groups(
    std::span<const ColumnarReader> readers, std::span<const std::pair<std::string, ColumnType>> required) {
  // An ordered map, so merge_columnar writes the columns in key order whatever order the segments
  // list them in.
  std::map<MergeGroupKey, ColumnMergeGroup> groups;
  auto group_for = [&](const MergeGroupKey& key) -> ColumnMergeGroup& {
    auto it = groups.find(key);
    if (it == groups.end()) {
      ColumnMergeGroup g;
      // Each group has one slot per reader, and a slot left empty means that the segment lacks the
      // column.
      g.slots.resize(readers.size());
      it = groups.emplace(key, std::move(g)).first;
    }
    return it->second;
  };
  // Required columns go in first, so their groups exist even if no segment has them. Naming one
  // twice with the same type is accepted.
  for (const auto& [name, type] : required) {
    ColumnMergeGroup& g = group_for({name, column_type_category(type)});
    if (!g.forced_type) {
      g.forced_type = type;
    } else if (*g.forced_type != type) {
      return fail(IoError(IoErrorKind::InvalidInput,
                          "Required column conflicts with another required column of the same type category."));
    }
  }
  for (size_t s = 0; s < readers.size(); ++s) {
    LUMBRA_TRY_ASSIGN(auto cols, readers[s].iter_columns());
    for (auto& [name, handle] : cols) {
      ColumnMergeGroup& g = group_for({name, column_type_category(handle.column_type())});
      g.slots[s] = std::move(handle);
    }
  }
  return groups;
}

namespace {

bool any_alive_word(const AliveBitSet& a) {
  const auto& b = a.bitset();
  for (size_t w = 0; w < b.num_words(); ++w)
    if (b.word(w) != 0) return true;
  return false;
}

// The reference points into c, so c must outlive it. Bytes and string columns keep their index in
// the term ordinal column.
const ColumnIndex& index_of_dynamic(const DynamicColumn& c) {
  return std::visit(
      [](const auto& col) -> const ColumnIndex& {
        using C = std::decay_t<decltype(col)>;
        if constexpr (std::is_same_v<C, BytesColumn>) return col.term_ord_column.index;
        else if constexpr (std::is_same_v<C, StrColumn>) return col.bytes.term_ord_column.index;
        else return col.index;
      },
      c);
}

uint32_t num_vals_of(const DynamicColumn& c) {
  return std::visit(
      [](const auto& col) -> uint32_t {
        using C = std::decay_t<decltype(col)>;
        if constexpr (std::is_same_v<C, BytesColumn>) return col.term_ord_column.values->num_vals();
        else if constexpr (std::is_same_v<C, StrColumn>) return col.bytes.term_ord_column.values->num_vals();
        else return col.values->num_vals();
      },
      c);
}

// Tells whether no value of this column survives the merge. The cheap answers come first: no
// values at all, then no deletions, and only after that are alive rows matched against the index.
bool empty_after_merge(const DynamicColumn& c, const MergeRowOrder& order, size_t segment) {
  if (num_vals_of(c) == 0) return true;
  if (order.is_stacked() || segment >= order.alive_rows().size() || !order.alive_rows()[segment]) return false;
  const AliveBitSet& alive = *order.alive_rows()[segment];
  const ColumnIndex& idx = index_of_dynamic(c);
  switch (idx.kind()) {
    case ColumnIndex::Kind::Empty: return true;
    // Each row of a full column has a value, so one alive row is enough.
    case ColumnIndex::Kind::Full: return !any_alive_word(alive);
    case ColumnIndex::Kind::Optional: {
      const auto& opt = idx.as_optional();
      // Goes through the rows that hold a value and stops at the first alive one.
      SelectCursor cur = opt.select_cursor();
      for (uint32_t k = 0; k < opt.num_non_null_rows(); ++k) {
        const uint32_t row = cur.select(k);
        if (row < alive.bitset().max_value() && alive.is_alive(row)) return false;
      }
      return true;
    }
    case ColumnIndex::Kind::Multivalued: {
      bool found = false;
      const ReadOnlyBitSet& bits = alive.bitset();
      for (size_t w = 0; w < bits.num_words() && !found; ++w) {
        uint64_t word = bits.word(w);
        while (word && !found) {
          const uint32_t row = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(word)));
          word &= word - 1;
          if (row >= bits.max_value()) break;
          auto [s, e] = column_index_value_row_ids(idx, row);
          // Ends both loops as soon as an alive row with at least one value turns up.
          found = s < e;
        }
      }
      return !found;
    }
  }
  return false;
}

// A required type wins, then a type shared by all the columns. Otherwise the columns must be
// numerical, and a type is derived from their extremes. At least one column or a required type is
// needed, which the caller makes sure of.
ColumnType merged_column_type(const ColumnMergeGroup& g, const std::vector<std::optional<DynamicColumn>>& cols) {
  if (g.forced_type) return *g.forced_type;
  std::vector<ColumnType> types;
  for (const auto& c : cols)
    if (c && std::find(types.begin(), types.end(), dynamic_column_type(*c)) == types.end())
      types.push_back(dynamic_column_type(*c));
  if (types.size() == 1) return types[0];
  CompatibleNumericalTypes compat;
  for (const auto& c : cols) {
    if (!c) continue;
    if (auto* i = std::get_if<Column<int64_t>>(&*c)) {
      // The minimum and maximum stand in for all the values between them, so no column has to be
      // read in full.
      compat.accept_value(NumericalValue::from_i64(i->values->min_value()));
      compat.accept_value(NumericalValue::from_i64(i->values->max_value()));
    } else if (auto* u = std::get_if<Column<uint64_t>>(&*c)) {
      compat.accept_value(NumericalValue::from_u64(u->values->min_value()));
      compat.accept_value(NumericalValue::from_u64(u->values->max_value()));
    } else if (auto* f = std::get_if<Column<double>>(&*c)) {
      compat.accept_value(NumericalValue::from_f64(f->values->min_value()));
      compat.accept_value(NumericalValue::from_f64(f->values->max_value()));
    } else {
      internal_fault("assertion failed: a non-numerical merge group holds several column types");
    }
  }
  return numerical_column_type(compat.to_numerical_type());
}

}  // namespace

IoResult<void> merge_columnar(std::span<const ColumnarReader> readers,
                              std::span<const std::pair<std::string, ColumnType>> required_columns,
                              MergeRowOrder order, Write& output) {
  ColumnarSerializer ser(output);
  std::vector<uint32_t> seg_rows;
  for (const auto& r : readers) seg_rows.push_back(r.num_rows());
  LUMBRA_TRY_ASSIGN(auto groups, build_merge_groups(readers, required_columns));
  for (auto& [key, group] : groups) {
    if (group.slots.size() != readers.size()) internal_fault("assertion failed: group slots == number of segments");
    std::vector<std::optional<DynamicColumn>> cols(readers.size());
    bool any = false;
    for (size_t s = 0; s < readers.size(); ++s) {
      if (!group.slots[s]) continue;
      LUMBRA_TRY_ASSIGN(auto c, group.slots[s]->open());
      // Dropped before the type is chosen, so a column whose values were all deleted cannot affect
      // the merged type or fail the conversion below.
      if (empty_after_merge(c, order, s)) continue;
      cols[s] = std::move(c);
      any = true;
    }
    // A required column is written even when no segment has a value for it; any other column
    // disappears.
    if (!group.forced_type && !any) continue;
    const ColumnType type = merged_column_type(group, cols);
    for (auto& c : cols) {
      if (!c) continue;
      // Numerical columns are converted to the merged type, and a value that does not fit fails
      // the merge. Other types must already match exactly.
      if (auto nt = column_numerical_type(type)) {
        auto conv = coerce_column_numerical(std::move(*c), *nt);
        if (!conv) return fail(IoError(IoErrorKind::InvalidInput, ""));
        c = std::move(*conv);
      } else if (dynamic_column_type(*c) != type) {
        return fail(IoError(IoErrorKind::InvalidInput, "Cannot coerce column of type `" +
                                                           std::string(column_type_name(dynamic_column_type(*c))) +
                                                           "` to `" + std::string(column_type_name(type)) + "`"));
      }
    }
    const uint64_t start = ser.begin_column(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.first.data()), key.first.size()), type);
    Write& body = ser.writer();
    std::vector<ColumnIndex> indexes;
    // A segment without the column gets an empty index with its real row count, so its rows appear
    // as rows without values and do not vanish.
    for (size_t s = 0; s < readers.size(); ++s)
      indexes.push_back(cols[s] ? index_of_dynamic(*cols[s]) : ColumnIndex::empty(seg_rows[s]));
    // Refers to indexes and order, so both must stay in place until the body has been written.
    const ColumnIndexInput merged_index = merge_column_index(indexes, order);
    switch (type) {
      case ColumnType::Bytes:
      case ColumnType::Str: {
        std::vector<std::optional<BytesColumn>> bcols(readers.size());
        for (size_t s = 0; s < readers.size(); ++s) {
          if (!cols[s]) continue;
          // A string column wraps a bytes column, so both types share the dictionary merge.
          if (auto* b = std::get_if<BytesColumn>(&*cols[s])) bcols[s] = *b;
          else if (auto* t = std::get_if<StrColumn>(&*cols[s])) bcols[s] = t->bytes;
        }
        LUMBRA_TRY(merge_dictionary_columns(merged_index, bcols, order, body));
        break;
      }
      case ColumnType::IpAddr: {
        std::vector<ColumnValuesPtr<Ipv6Addr>> vals(readers.size());
        for (size_t s = 0; s < readers.size(); ++s)
          if (cols[s]) vals[s] = std::get<Column<Ipv6Addr>>(*cols[s]).values;
        LUMBRA_TRY_ASSIGN(uint32_t index_len, serialize_column_index(merged_index, body));
        // The index goes before the values, and its length comes last, where it can be found from
        // the end of the column.
        LUMBRA_TRY(serialize_u128_column_values(MergedColumnValues128(indexes, vals, order), body));
        LUMBRA_TRY(put_u32(body, index_len));
        break;
      }
      default: {
        std::vector<ColumnValuesPtr<uint64_t>> vals(readers.size());
        for (size_t s = 0; s < readers.size(); ++s)
          if (cols[s]) vals[s] = column_to_u64_view(*cols[s])->values;
        LUMBRA_TRY_ASSIGN(uint32_t index_len, serialize_column_index(merged_index, body));
        LUMBRA_TRY(serialize_u64_column_values_b(MergedColumnValues(indexes, vals, order), COLUMN_VALUE_CODECS, body));
        LUMBRA_TRY(put_u32(body, index_len));
        break;
      }
    }
    LUMBRA_TRY(ser.end_column(start));
  }
  // The row count comes from the order, so it is right even if no column was written.
  return ser.finish(order.num_rows());
}

}  // namespace lumbra::columns
