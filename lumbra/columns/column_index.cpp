/*
 * Maps rows to the positions of their values and back, for columns where a row may have no value
 * or several. Rows with values are split into blocks of 65536, each stored as sorted 16-bit
 * offsets or as bitmaps with running counts, followed by a table that gives each block's id and
 * size. Rank turns a row into a position among the non-null rows, and a cursor does the reverse
 * for rising positions. Multivalued columns add a list of start offsets, indexed by that rank, or
 * directly by row in format version 1. A leading code byte tells the reader which form follows.
 */
#include "lumbra/columns/column_index.h"

#include <algorithm>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/base/vint.h"

namespace lumbra::columns {

namespace {

// A block's 65536 rows are split into 1024 groups of 64. Each group takes ten bytes: an 8-byte
// bitmap, then a 2-byte count of the rows set in earlier groups of the block.
constexpr uint32_t kMiniBlocks = 1024;
constexpr uint32_t kMiniBlockBytes = 10;

uint64_t mini_bitmap(const uint8_t* block, uint32_t m) { return load_u64_le(block + m * kMiniBlockBytes); }
uint16_t mini_rank(const uint8_t* block, uint32_t m) { return load_u16_le(block + m * kMiniBlockBytes + 8); }

// Rounds up without adding to num_rows first, which could overflow near 2^32: 65536 rows give 1
// block and 65537 give 2.
uint32_t num_blocks_for(uint32_t num_rows) { return (num_rows >> 16) + ((num_rows & 0xFFFF) != 0 ? 1 : 0); }

}  // namespace

// ---- optional index: writing ----

void serialize_dense_block(std::span<const uint16_t> offsets, std::vector<uint8_t>& out) {
  // Offsets must ascend, as a group is written once an offset passes it. Offsets {1, 130} write
  // bitmap 2 with rank 0 for group 0, an empty group 1 with rank 1, bitmap 4 with rank 1 for group
  // 2, then 1021 empty groups with rank 2.
  uint32_t cur = 0;
  uint64_t bitmap = 0;
  uint16_t rank = 0;
  auto put = [&](uint64_t bm, uint16_t r) {
    put_u64_le(out, bm);
    put_u16_le(out, r);
  };
  for (uint16_t o : offsets) {
    const uint32_t m = o >> 6;
    if (m > cur) {
      put(bitmap, rank);
      rank = static_cast<uint16_t>(rank + __builtin_popcountll(bitmap));
      for (uint32_t k = cur + 1; k < m; ++k) put(0, rank);
      cur = m;
      bitmap = 0;
    }
    bitmap |= uint64_t{1} << (o & 63);
  }
  put(bitmap, rank);
  // In a full block this sum wraps from 65536 to 0, but then group 1023 was just written and no
  // entry follows to use it.
  rank = static_cast<uint16_t>(rank + __builtin_popcountll(bitmap));
  // Trailing empty groups are still written, so each dense block has the same size and a group is
  // found by multiplication.
  for (uint32_t k = cur + 1; k < kMiniBlocks; ++k) put(0, rank);
}

IoResult<void> serialize_optional_index(const Source<uint32_t>& non_null_rows, uint32_t num_rows, Write& out) {
  // Layout: row count as a vint, block data, four table bytes per block holding rows, then the
  // number of such blocks in two bytes. Rows must arrive in ascending order, since a block is
  // closed as soon as a row of another one appears.
  std::vector<uint8_t> buf;
  vint::append_u64(buf, num_rows);
  std::vector<uint16_t> cur;
  std::vector<std::pair<uint16_t, uint32_t>> table;  // (block id, count)
  uint32_t cur_block = 0;
  bool have = false;
  std::optional<IoError> werr;
  auto write_block = [&] {
    // Density depends on the count alone and is not stored; open_optional_index repeats this test
    // and must use the same threshold.
    if (cur.size() >= DENSE_BLOCK_THRESHOLD) {
      serialize_dense_block(cur, buf);
    } else {
      for (uint16_t o : cur) put_u16_le(buf, o);
    }
    table.emplace_back(static_cast<uint16_t>(cur_block), static_cast<uint32_t>(cur.size()));
    cur.clear();
  };
  non_null_rows.walk([&](std::span<const uint32_t> rows) {
    for (uint32_t r : rows) {
      const uint32_t b = r >> 16;
      if (have && b != cur_block) write_block();
      cur_block = b;
      have = true;
      cur.push_back(static_cast<uint16_t>(r & 0xFFFF));
    }
    // Keep the staging buffer small: finished blocks go out once it passes 1 MiB.
    if (buf.size() > (1u << 20) && !werr) {
      auto r = out.write_all(buf);
      buf.clear();
      // The first write error is kept and returned after the walk.
      if (!r.ok()) werr = std::move(r).error();
    }
  });
  if (werr) return fail(std::move(*werr));
  // No later row closes the last block, so it is written here. With no rows at all there is
  // nothing to close.
  if (have) write_block();
  for (auto [id, n] : table) {
    if (n == 0) internal_fault("assertion failed: self.num_non_null_rows > 0");
    put_u16_le(buf, id);
    // A block can hold 65536 rows, which does not fit in 16 bits, so the count is stored less one.
    // That leaves no code for an empty block, hence the check above.
    put_u16_le(buf, static_cast<uint16_t>(n - 1));
  }
  put_u16_le(buf, static_cast<uint16_t>(table.size()));
  return out.write_all(buf);
}

// ---- optional index: reading ----

IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes) {
  if (bytes.size() < 2) return fail(invalid_data("Optional index is truncated"));
  // The block count sits in the last two bytes, so reading starts from the end.
  const uint16_t num_stored = load_u16_le(bytes.data() + bytes.size() - 2);
  std::span<const uint8_t> cur = bytes.as_span().first(bytes.size() - 2);
  LUMBRA_TRY_ASSIGN(uint64_t num_rows64, vint::read_u64(cur));
  if (num_rows64 > 0xFFFFFFFFull) return fail(invalid_data("Optional index row count out of range"));
  const uint32_t num_rows = static_cast<uint32_t>(num_rows64);
  const size_t meta_bytes = static_cast<size_t>(num_stored) * 4;
  if (meta_bytes > cur.size()) return fail(invalid_data("Optional index block table exceeds its bytes"));
  // read_u64 shortens cur by the bytes of the row count; the difference in size gives where the
  // block data starts.
  const size_t data_start = bytes.size() - 2 - cur.size();
  const size_t data_len = cur.size() - meta_bytes;
  const uint8_t* meta = cur.data() + data_len;
  const uint32_t num_blocks = num_blocks_for(num_rows);
  auto metas = std::make_shared<std::vector<BlockMeta>>();
  metas->reserve(num_blocks);
  uint64_t rank = 0, offset = 0;
  // Starting at -1 lets block 0 pass the strictly increasing check; a signed type is needed for
  // that.
  int64_t last_id = -1;
  for (uint32_t i = 0; i < num_stored; ++i) {
    const uint16_t id = load_u16_le(meta + 4 * i);
    const uint32_t n = static_cast<uint32_t>(load_u16_le(meta + 4 * i + 2)) + 1;
    if (static_cast<int64_t>(id) <= last_id) return fail(invalid_data("Optional index block ids are not increasing"));
    if (id >= num_blocks) return fail(invalid_data("Optional index block lies beyond its row count"));
    // Blocks without rows are absent from the file but get an empty entry here, so metas can be
    // indexed by row >> 16. Stored ids 0 and 3 add entries for 1 and 2, both with the rank and
    // offset reached so far.
    for (int64_t b = last_id + 1; b < id; ++b)
      metas->push_back(BlockMeta{false, 0, static_cast<uint32_t>(rank), static_cast<uint32_t>(offset)});
    BlockMeta m;
    m.dense = n >= DENSE_BLOCK_THRESHOLD;
    m.num_entries = m.dense ? 0 : static_cast<uint16_t>(n);
    m.non_null_rows_before_block = static_cast<uint32_t>(rank);
    m.start_byte_offset = static_cast<uint32_t>(offset);
    metas->push_back(m);
    rank += n;
    offset += m.dense ? DENSE_BLOCK_NUM_BYTES : 2ull * n;
    last_id = id;
  }
  // Later reads use the block offsets without bounds checks, so the sizes implied by the table
  // must add up to exactly the data present.
  if (offset != data_len) return fail(invalid_data("Optional index block data does not match its block table"));
  if (rank > num_rows) return fail(invalid_data("Optional index holds more rows than its row count"));
  while (metas->size() < num_blocks)
    metas->push_back(BlockMeta{false, 0, static_cast<uint32_t>(rank), static_cast<uint32_t>(offset)});
  OptionalIndex idx;
  idx.num_rows_ = num_rows;
  idx.num_non_null_rows_ = static_cast<uint32_t>(rank);
  idx.block_data_ = bytes.slice(data_start, data_start + data_len);
  idx.metas_ = std::move(metas);
  return idx;
}

// Returns how many rows of the block come before offset o, whether or not o itself is set, and
// reports the latter through present. Both branches return a value, so callers dereference the
// result directly.
std::optional<uint32_t> OptionalIndex::block_rank(const BlockMeta& m, uint16_t o, bool* present) const {
  const uint8_t* p = block_data_.data() + m.start_byte_offset;
  if (m.dense) {
    const uint32_t mb = o >> 6;
    const uint64_t bm = mini_bitmap(p, mb);
    const uint64_t bit = uint64_t{1} << (o & 63);
    *present = (bm & bit) != 0;
    // Adds the set bits below o to the group's stored count. Offset 130 is bit 2 of group 2, so
    // bits 0 and 1 of that bitmap are counted.
    return static_cast<uint16_t>(mini_rank(p, mb) + __builtin_popcountll(bm & (bit - 1)));
  }
  // Binary search over the sorted offsets.
  uint32_t lo = 0, hi = m.num_entries;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (load_u16_le(p + 2 * mid) < o) lo = mid + 1;
    else hi = mid;
  }
  *present = lo < m.num_entries && load_u16_le(p + 2 * lo) == o;
  // lo is the first entry not below o, which is also the number of entries before it.
  return lo;
}

bool OptionalIndex::contains(uint32_t row) const {
  const uint32_t b = row >> 16;
  // Rows past the last block are answered as absent; there is no block entry to read for them.
  if (b >= metas_->size()) return false;
  bool present = false;
  block_rank((*metas_)[b], static_cast<uint16_t>(row & 0xFFFF), &present);
  return present;
}

// Counts the non-null rows before row. A row at or past the end gives the total, so an exclusive
// end of a range can be passed as it is.
uint32_t OptionalIndex::rank(uint32_t row) const {
  if (row >= num_rows_) return num_non_null_rows_;
  const BlockMeta& m = (*metas_)[row >> 16];
  bool present = false;
  return m.non_null_rows_before_block + *block_rank(m, static_cast<uint16_t>(row & 0xFFFF), &present);
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t row) const {
  const uint32_t b = row >> 16;
  if (b >= metas_->size()) return std::nullopt;
  const BlockMeta& m = (*metas_)[b];
  bool present = false;
  const uint32_t r = *block_rank(m, static_cast<uint16_t>(row & 0xFFFF), &present);
  if (!present) return std::nullopt;
  return m.non_null_rows_before_block + r;
}

std::vector<uint32_t> OptionalIndex::rows() const {
  std::vector<uint32_t> out;
  out.reserve(num_non_null_rows_);
  for_each_row([&](uint32_t r) { out.push_back(r); });
  return out;
}

// Points the cursor at the start of block b and resets the group position, which has meaning only
// within one block. The last block gets no next rank, so select goes through its block search on
// each call there.
void SelectCursor::load_block(size_t b) {
  const auto& metas = *idx_->metas_;
  const BlockMeta& m = metas[b];
  block_ = b;
  block_first_rank_ = m.non_null_rows_before_block;
  next_block_rank_ = b + 1 < metas.size() ? std::optional<uint32_t>(metas[b + 1].non_null_rows_before_block)
                                          : std::nullopt;
  block_first_row_ = static_cast<uint32_t>(b << 16);
  bytes_ = idx_->block_data_.data() + m.start_byte_offset;
  dense_ = m.dense;
  mini_block_ = 0;
}

// Returns the row of the non-null value at position rank. Ranks must not decrease from call to
// call, because both the block search and the group search only go forward from where they
// stopped, and rank must be below the number of non-null rows.
uint32_t SelectCursor::select(uint32_t rank) {
  if (!next_block_rank_ || rank >= *next_block_rank_) {
    const auto& metas = *idx_->metas_;
    if (metas.empty()) internal_fault("select on an optional index without blocks");
    size_t b = block_;
    while (b < metas.size() && metas[b].non_null_rows_before_block <= rank) ++b;
    // The loop stops at the first block that begins after rank, so the one before it holds the
    // row. With starting ranks 0, 5, 5, 9, rank 5 stops at block 3 and loads block 2, skipping the
    // empty block 1.
    load_block(b == 0 ? 0 : b - 1);
  }
  const uint32_t q = rank - block_first_rank_;
  if (!dense_) return block_first_row_ + load_u16_le(bytes_ + 2 * q);
  uint32_t m = mini_block_;
  while (m + 1 < kMiniBlocks && mini_rank(bytes_, m + 1) <= q) ++m;
  // m is now the last group whose stored count is at most q, which also passes empty groups. It is
  // kept so that the next call resumes here.
  mini_block_ = m;
  uint64_t bm = mini_bitmap(bytes_, m);
  // Each step clears the lowest set bit, leaving the wanted row as the lowest one. For offsets {1,
  // 130} and q = 1 the scan reaches group 2 with nothing to clear, and bit 2 gives 64 * 2 + 2 =
  // 130.
  for (uint32_t k = q - mini_rank(bytes_, m); k > 0 && bm; --k) bm &= bm - 1;
  // A damaged block can leave no bit: keep the answer inside the block.
  const uint32_t bit = bm ? static_cast<uint32_t>(__builtin_ctzll(bm)) : 63;
  return block_first_row_ + 64 * m + bit;
}

// ---- multivalued index ----

std::pair<uint32_t, uint32_t> MultivaluedIndex::range(uint32_t row) const {
  // Entry k of the start column and the one after it bound the values of row k in version 1, or of
  // the k-th non-null row otherwise. Starts {0, 2, 5} give the second such row values 2 to 4. A
  // row without an entry gets the empty range {0, 0}.
  const auto& s = *start_index_column;
  if (version1) {
    if (s.num_vals() == 0 || row >= s.num_vals() - 1) return {0, 0};
    return {s.get_val(row), s.get_val(row + 1)};
  }
  auto k = optional_index.rank_if_exists(row);
  if (!k || *k + 1 >= s.num_vals()) return {0, 0};
  return {s.get_val(*k), s.get_val(*k + 1)};
}

// Turns a row range into the range of its values. Rows without values need no special care: rank
// gives the first non-null row at or after the bound.
std::pair<uint32_t, uint32_t> MultivaluedIndex::select(uint32_t row_start, uint32_t row_end) const {
  const auto& s = *start_index_column;
  const uint32_t n = s.num_vals();
  if (n == 0) return {0, 0};
  // Bounds past the end are clamped to the last entry, where the values of the last row end.
  auto at = [&](uint32_t i) { return s.get_val(std::min(i, n - 1)); };
  if (version1) return {at(row_start), at(row_end)};
  return {at(optional_index.rank(row_start)), at(optional_index.rank(row_end))};
}

bool MultivaluedIndex::has_value(uint32_t row) const {
  auto [a, b] = range(row);
  return a < b;
}

uint32_t MultivaluedIndex::num_docs() const {
  // The start column has one entry more than there are rows; the zero test keeps the subtraction
  // from wrapping.
  if (version1) return start_index_column->num_vals() == 0 ? 0 : start_index_column->num_vals() - 1;
  return optional_index.num_rows();
}

// Replaces value positions, which must ascend, by the rows that own them, each row once. With
// starts {0, 2, 5}, positions {0, 1, 3} belong to entries 0, 0 and 1, so {0, 1} remains before the
// step to real rows.
void MultivaluedIndex::select_batch(uint32_t docid_start, std::vector<uint32_t>& ranks) const {
  if (ranks.empty()) return;
  const auto& s = *start_index_column;
  const uint32_t n = s.num_vals();
  uint32_t cur = version1 ? docid_start : optional_index.rank(docid_start);
  // The walk below only moves forward, so the first position must not lie before the values of
  // docid_start.
  if (n == 0 || s.get_val(std::min(cur, n - 1)) > ranks[0]) {
    internal_fault(version1 ? "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]"
                            : "assertion failed: cur_pos_in_idx <= ranks[0]");
  }
  size_t kept = 0;
  for (size_t i = 0; i < ranks.size(); ++i) {
    const uint32_t v = ranks[i];
    while (cur + 1 < n && v >= s.get_val(cur + 1)) ++cur;
    // Equal owners are adjacent because positions ascend, so comparing with the last kept one
    // removes duplicates. kept never exceeds i, so no unread position is overwritten.
    if (kept == 0 || ranks[kept - 1] != cur) ranks[kept++] = cur;
  }
  ranks.resize(kept);
  if (!version1) {
    // Outside version 1 the entries count non-null rows only and must be mapped to rows. They are
    // strictly ascending by now, as the cursor requires.
    SelectCursor c = optional_index.select_cursor();
    for (auto& p : ranks) p = c.select(p);
  }
}

// Version 1 is a start column alone. Other versions hold the optional index, the start column, and
// the byte length of the optional index in the last four bytes.
IoResult<MultivaluedIndex> open_multivalued_index(OwnedBytes bytes, uint32_t format_version) {
  MultivaluedIndex mv;
  if (format_version == 1) {
    mv.version1 = true;
    LUMBRA_TRY_ASSIGN(mv.start_index_column, open_u64_column_values<uint32_t>(std::move(bytes)));
    return mv;
  }
  if (bytes.size() < 4) return fail(invalid_data("Multivalued index is truncated"));
  const uint32_t n = load_u32_le(bytes.data() + bytes.size() - 4);
  if (n > bytes.size() - 4) return fail(invalid_data("Multivalued index length exceeds its bytes"));
  LUMBRA_TRY_ASSIGN(mv.optional_index, open_optional_index(bytes.slice(0, n)));
  LUMBRA_TRY_ASSIGN(mv.start_index_column, open_u64_column_values<uint32_t>(bytes.slice(n, bytes.size() - 4)));
  // Each non-null row needs a start and the next row's start as its end, so there is one entry
  // more than rows.
  if (mv.start_index_column->num_vals() != mv.optional_index.num_non_null_rows() + 1)
    return fail(invalid_data("Multivalued index start offsets do not match its rows"));
  return mv;
}

// ---- column index ----

bool ColumnIndex::has_value(uint32_t row) const {
  switch (kind()) {
    case Kind::Empty: return false;
    case Kind::Full: return true;
    case Kind::Optional: return as_optional().contains(row);
    case Kind::Multivalued: return as_multivalued().has_value(row);
  }
  return false;
}

Cardinality ColumnIndex::own_cardinality() const {
  switch (kind()) {
    // With no documents there is no row lacking a value, so the empty column counts as full.
    case Kind::Empty: return as_empty().num_docs > 0 ? Cardinality::Optional : Cardinality::Full;
    case Kind::Full: return Cardinality::Full;
    case Kind::Optional: return Cardinality::Optional;
    case Kind::Multivalued: return Cardinality::Multivalued;
  }
  return Cardinality::Full;
}

// Gives the half-open range of value positions of one row; equal ends mean no value.
std::pair<uint32_t, uint32_t> column_index_value_row_ids(const ColumnIndex& idx, uint32_t row) {
  switch (idx.kind()) {
    case ColumnIndex::Kind::Empty: return {0, 0};
    case ColumnIndex::Kind::Full: return {row, row + 1};
    case ColumnIndex::Kind::Optional: {
      auto r = idx.as_optional().rank_if_exists(row);
      if (!r) return {0, 0};
      return {*r, *r + 1};
    }
    case ColumnIndex::Kind::Multivalued: return idx.as_multivalued().range(row);
  }
  return {0, 0};
}

std::pair<uint32_t, uint32_t> column_index_select(const ColumnIndex& idx, uint32_t row_start, uint32_t row_end) {
  switch (idx.kind()) {
    case ColumnIndex::Kind::Empty: return {0, 0};
    case ColumnIndex::Kind::Full: return {row_start, row_end};
    case ColumnIndex::Kind::Optional:
      // With non-null rows {1, 130}, rows [0, 131) give positions {0, 2}.
      return {idx.as_optional().rank(row_start), idx.as_optional().rank(row_end)};
    case ColumnIndex::Kind::Multivalued: return idx.as_multivalued().select(row_start, row_end);
  }
  return {0, 0};
}

// The reverse of column_index_select for single positions: ranks must ascend and are replaced in
// place by rows. In a full column position and row are the same, and in an optional one each
// position has its own row, so no duplicates arise.
void column_index_select_batch(const ColumnIndex& idx, uint32_t docid_start, std::vector<uint32_t>& ranks) {
  switch (idx.kind()) {
    case ColumnIndex::Kind::Empty: ranks.clear(); return;
    case ColumnIndex::Kind::Full: return;
    case ColumnIndex::Kind::Optional: {
      SelectCursor c = idx.as_optional().select_cursor();
      for (auto& r : ranks) r = c.select(r);
      return;
    }
    case ColumnIndex::Kind::Multivalued: idx.as_multivalued().select_batch(docid_start, ranks); return;
  }
}

IoResult<uint32_t> serialize_column_index(const ColumnIndexInput& input, Write& out) {
  CountingWriter cw(out);
  const uint8_t code = static_cast<uint8_t>(input.cardinality);
  LUMBRA_TRY(cw.write_all(std::span<const uint8_t>(&code, 1)));
  switch (input.cardinality) {
    case Cardinality::Full: break;
    case Cardinality::Optional: LUMBRA_TRY(serialize_optional_index(*input.rows, input.num_rows, cw)); break;
    case Cardinality::Multivalued: {
      const uint64_t before = cw.written_bytes();
      LUMBRA_TRY(serialize_optional_index(*input.rows, input.num_rows, cw));
      // The reader needs this length to split the two parts, but it is known only once the first
      // is written, so it is stored at the end.
      const uint32_t n = static_cast<uint32_t>(cw.written_bytes() - before);
      LUMBRA_TRY(serialize_u64_column_values(*input.start_offsets, START_OFFSET_CODECS, cw));
      std::vector<uint8_t> len;
      put_u32_le(len, n);
      LUMBRA_TRY(cw.write_all(len));
      break;
    }
  }
  // The count includes the leading code byte.
  return static_cast<uint32_t>(cw.written_bytes());
}

IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, uint32_t format_version) {
  // Must come before the code byte is read.
  if (bytes.is_empty()) return fail(unexpected_eof("Failed to deserialize column index. Empty buffer."));
  // The codes are 0 for full, 1 for optional and 2 for multivalued; others are refused. Only the
  // multivalued form depends on format_version.
  const uint8_t code = bytes[0];
  OwnedBytes body = bytes.slice_from(1);
  switch (code) {
    case 0: return ColumnIndex::full();
    case 1: {
      LUMBRA_TRY_ASSIGN(auto idx, open_optional_index(std::move(body)));
      return ColumnIndex::optional(std::move(idx));
    }
    case 2: {
      LUMBRA_TRY_ASSIGN(auto idx, open_multivalued_index(std::move(body), format_version));
      return ColumnIndex::multivalued(std::move(idx));
    }
    default: return fail(invalid_data("Invalid data"));
  }
}

}  // namespace lumbra::columns
