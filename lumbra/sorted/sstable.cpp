/*
 * Writes and reads a sorted key table. On the write side, each insert compares the key with the
 * previous one, hands only the differing suffix to the delta writer, and closes the block once it
 * outgrows its limit; finishing adds the end marker, index and footer. On the read side, opening
 * works backwards from the footer, and a key lookup asks the index for one block before scanning
 * it. Ordinals join the two sides: the writer stores each block's first ordinal with its address,
 * and lookups add the position within the block to it.
 */
#include "lumbra/sorted/sstable.h"

#include <algorithm>
#include <string>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"

namespace lumbra::sorted {

namespace {

std::string byte_list(std::span<const uint8_t> k) {
  std::string s = "[";
  for (size_t i = 0; i < k.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(k[i]);
  }
  return s + "]";
}

IoError corruption() { return invalid_data("SSTable corruption"); }

}  // namespace

SSTableWriter::SSTableWriter(Write& out, ValueKind kind) : delta_(out, kind) { previous_key_.reserve(50); }

void SSTableWriter::insert_key(std::span<const uint8_t> key) {
  // The current block holds no key yet, so this key is the right-hand neighbour of the block
  // flushed last, whose index key can now be cut to a separator between the two.
  if (first_ordinal_of_block_ == num_terms_ && index_.len() > 0) index_.shorten_block_last_key(key);
  size_t keep = common_prefix_len(previous_key_, key);
  size_t add = key.size() - keep;
  // A non-empty previous key must be a proper prefix of the new one or have the smaller byte at
  // the first difference. After "abc", "abd" gives keep 2 and 'c' < 'd', while "abc" or "ab"
  // leaves add at 0. The order of the tests keeps both subscripts in range.
  bool increasing = previous_key_.empty() ||
                    (add >= 1 && (keep == previous_key_.size() || previous_key_[keep] < key[keep]));
  if (!increasing) {
    internal_fault("Keys should be increasing. (" + byte_list(previous_key_) + " > " + byte_list(key) + ")");
  }
  // The first key of a table may be empty; a later empty key is caught by the check above
  // unless the previous key is empty too, which only the very first key can be.
  if (num_terms_ > first_ordinal_of_block_ && previous_key_.empty() && key.empty()) {
    internal_fault("Keys should be increasing. ([] > [])");
  }
  previous_key_.assign(key.begin(), key.end());
  delta_.write_suffix(keep, key.subspan(keep));
}

IoResult<void> SSTableWriter::after_value() {
  ++num_terms_;
  // Tested only once key and value are both written, so an entry is not split between blocks. The
  // count is raised first because flushing uses it as the next block's first ordinal.
  if (delta_.block_bytes() > block_len_) return flush_and_index();
  return {};
}

IoResult<void> SSTableWriter::flush_and_index() {
  LUMBRA_TRY_ASSIGN(std::optional<ByteRange> range, delta_.flush_block());
  if (range) {
    index_.add_block(previous_key_, *range, first_ordinal_of_block_);
    first_ordinal_of_block_ = num_terms_;
    // With no previous key, the next block's first entry is stored whole, so a block decodes
    // without its predecessor. This must follow add_block, which still needs the key.
    previous_key_.clear();
  }
  return {};
}

IoResult<void> SSTableWriter::insert(std::span<const uint8_t> key) {
  insert_key(key);
  return after_value();
}

IoResult<void> SSTableWriter::insert_range(std::span<const uint8_t> key, ByteRange value) {
  insert_key(key);
  delta_.values().write_range(value);
  return after_value();
}

IoResult<void> SSTableWriter::insert_block_addr(std::span<const uint8_t> key, const BlockAddr& value) {
  insert_key(key);
  delta_.values().write_block_addr(value);
  return after_value();
}

IoResult<uint64_t> SSTableWriter::finish() {
  LUMBRA_TRY(flush_and_index());
  CountingBufferedWriter& out = delta_.output();
  std::vector<uint8_t> b;
  put_u32_le(b, 0);
  LUMBRA_TRY(out.write_all(b));
  // Taken after the marker, so the block region split off by open includes those four zero bytes.
  uint64_t index_offset = out.written_bytes();
  LUMBRA_TRY_ASSIGN(uint64_t fst_len, index_.serialize(out));
  b.clear();
  // Sits in front of the 20-byte footer and is read separately, since version 2 has no such field.
  // A length of 0 makes open use the single-block index.
  put_u64_le(b, fst_len);
  put_u64_le(b, index_offset);
  put_u64_le(b, num_terms_);
  put_u32_le(b, SSTABLE_VERSION);
  LUMBRA_TRY(out.write_all(b));
  LUMBRA_TRY(out.flush());
  return out.written_bytes();
}

IoResult<std::vector<uint8_t>> write_keys(std::span<const std::vector<uint8_t>> keys) {
  VecWriter out;
  SSTableWriter w(out, ValueKind::None);
  for (const auto& k : keys) LUMBRA_TRY(w.insert(k));
  LUMBRA_TRY(w.finish());
  return std::move(out.bytes());
}

// The upper bound is the smallest string above all keys with the prefix: drop trailing 0xFF bytes,
// which cannot be raised, then add one to the last byte left. "ab\xff" becomes "ab", then "ac". An
// empty or all-0xFF prefix has no such string, hence the unbounded end.
std::pair<KeyBound, KeyBound> prefix_range(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  if (upper.empty()) return {KeyBound::included(prefix), KeyBound::unbounded()};
  ++upper.back();
  return {KeyBound::included(prefix), KeyBound::excluded(upper)};
}

IoResult<bool> Streamer::advance() {
  while (!done_) {
    LUMBRA_TRY_ASSIGN(bool more, reader_.advance());
    if (!more) break;
    // Counted before the bounds are tested, so keys skipped below the lower bound still use up
    // their ordinals.
    ord_ = next_ord_++;
    auto k = reader_.key();
    if (!lower_.admits_as_lower(k)) continue;
    if (!upper_.admits_as_upper(k)) break;
    return true;
  }
  done_ = true;
  return false;
}

IoResult<Dictionary> Dictionary::open(const FileSlice& file, ValueKind kind) {
  if (file.len() < FOOTER_LEN) return fail(fill_buffer_error());
  auto [rest, footer_slice] = file.split_from_end(FOOTER_LEN);
  LUMBRA_TRY_ASSIGN(OwnedBytes footer, footer_slice.read_bytes());
  uint64_t index_offset = load_u64_le(footer.data());
  uint64_t num_terms = load_u64_le(footer.data() + 8);
  uint32_t version = load_u32_le(footer.data() + 16);
  if (version != 2 && version != 3) {
    return fail(IoError(IoErrorKind::Other,
                        "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version)));
  }
  // The offset comes from the file, so it is checked before it is used to split.
  if (index_offset > rest.len()) return fail(corruption());
  auto [blocks, index_slice] = rest.split(index_offset);
  if (version == 2) {
    LUMBRA_TRY_ASSIGN(OwnedBytes region, index_slice.read_bytes());
    auto index = SSTableIndex::load_v2(std::move(region));
    if (!index.ok()) return fail(corruption());
    return Dictionary(blocks, std::move(index).value(), num_terms, kind);
  }
  if (index_slice.len() < 8) return fail(fill_buffer_error());
  auto [index_body, fst_len_slice] = index_slice.split_from_end(8);
  LUMBRA_TRY_ASSIGN(OwnedBytes fst_len_bytes, fst_len_slice.read_bytes());
  uint64_t fst_len = load_u64_le(fst_len_bytes.data());
  if (fst_len == 0) return Dictionary(blocks, SSTableIndex::empty(index_offset), num_terms, kind);
  LUMBRA_TRY_ASSIGN(OwnedBytes region, index_body.read_bytes());
  auto index = SSTableIndex::load_v3(std::move(region), fst_len);
  if (!index.ok()) return fail(corruption());
  return Dictionary(blocks, std::move(index).value(), num_terms, kind);
}

IoResult<Dictionary> Dictionary::open_from_bytes(OwnedBytes bytes, ValueKind kind) {
  return open(FileSlice(std::move(bytes)), kind);
}

Dictionary Dictionary::empty(ValueKind kind) {
  // Built once and shared by later calls. Writing it without values suits every kind, because
  // there is no entry whose value could be decoded.
  static const std::vector<uint8_t> bytes = [] {
    VecWriter out;
    SSTableWriter w(out, ValueKind::None);
    if (!w.finish().ok()) internal_fault("writing the empty sorted string table failed");
    return out.bytes();
  }();
  auto d = open_from_bytes(OwnedBytes(bytes), kind);
  if (!d.ok()) internal_fault("opening the empty sorted string table failed");
  return std::move(d).value();
}

IoResult<OwnedBytes> Dictionary::read_range(uint64_t start, uint64_t end) const {
  if (start > end || end > blocks_.len()) return fail(corruption());
  return blocks_.read_bytes_slice(start, end);
}

// Here m is how many leading bytes of the key the previous entry matched, and all entries passed
// so far are smaller than the key. For "abd" in "abc", "abd", the first entry leaves m at 2 and
// count at 1; the second has keep 2 and suffix "d", which completes the key, giving exact(1).
IoResult<TermOrdHit> Dictionary::scan_block_for_key(std::span<const uint8_t> key, DeltaReader& block) {
  size_t m = 0;
  uint64_t count = 0;
  for (;;) {
    LUMBRA_TRY_ASSIGN(bool more, block.advance());
    if (!more) return TermOrdHit::next(count);
    size_t keep = block.keep();
    // This entry repeats the byte that already made its predecessor smaller than the key, so it is
    // smaller too.
    if (keep > m) {
      ++count;
      continue;
    }
    // Entries ascend, so one that departs from its predecessor inside the matched part is above
    // the key, and the key is absent.
    if (keep < m) return TermOrdHit::next(count);
    auto suffix = block.suffix();
    size_t n = std::min(suffix.size(), key.size() - m);
    for (size_t i = 0; i < n; ++i) {
      uint8_t s = suffix[i], k = key[m];
      if (s < k) break;
      if (s > k) return TermOrdHit::next(count);
      ++m;
    }
    if (m == key.size()) {
      if (keep + suffix.size() == key.size()) return TermOrdHit::exact(count);
      return TermOrdHit::next(count);
    }
    ++count;
  }
}

IoResult<TermOrdHit> Dictionary::find_term_ordinal(std::span<const uint8_t> key) const {
  auto addr = index_.get_block_with_key(key);
  if (!addr) {
    // A block number the index produced must decode; only keys past every block have none.
    if (index_.locate_with_key(key)) return fail(corruption());
    // Larger than any real ordinal; callers must not take it for the number of terms.
    return TermOrdHit::next(UINT64_MAX);
  }
  LUMBRA_TRY_ASSIGN(OwnedBytes bytes, read_range(addr->byte_range.start, addr->byte_range.end));
  DeltaReader reader(BlockReader(std::move(bytes)), kind_);
  LUMBRA_TRY_ASSIGN(TermOrdHit hit, scan_block_for_key(key, reader));
  // The scan counts from the block's start. A key above all of the block's entries thus gets the
  // next block's first ordinal.
  hit.ordinal += addr->first_ordinal;
  return hit;
}

IoResult<std::pair<OrdBound, OrdBound>> Dictionary::key_bounds_to_ordinal_bounds(const KeyBound& lower,
                                                                                 const KeyBound& upper) const {
  OrdBound lo, hi;
  if (!lower.is_unbounded()) {
    LUMBRA_TRY_ASSIGN(TermOrdHit h, find_term_ordinal(lower.key()));
    bool exact = h.kind == TermOrdHit::Kind::Exact;
    // For an absent key the ordinal already belongs to the first larger key, which must stay in
    // the range even if the bound was exclusive. The upper bound mirrors this by excluding that
    // ordinal.
    lo = (lower.kind() == KeyBound::Kind::Excluded && exact) ? OrdBound::excluded(h.ordinal)
                                                             : OrdBound::included(h.ordinal);
  }
  if (!upper.is_unbounded()) {
    LUMBRA_TRY_ASSIGN(TermOrdHit h, find_term_ordinal(upper.key()));
    bool exact = h.kind == TermOrdHit::Kind::Exact;
    hi = (upper.kind() == KeyBound::Kind::Included && exact) ? OrdBound::included(h.ordinal)
                                                             : OrdBound::excluded(h.ordinal);
  }
  return std::make_pair(lo, hi);
}

IoResult<DeltaReader> Dictionary::delta_reader_for_key_range(const KeyBound& lower, const KeyBound& upper,
                                                             std::optional<uint64_t> limit) const {
  std::optional<uint64_t> first_block, last_block;
  uint64_t start = 0;
  if (!lower.is_unbounded()) {
    first_block = index_.locate_with_key(lower.key());
    if (!first_block) return DeltaReader(kind_);
    auto addr = index_.get_block(*first_block);
    if (!addr) return fail(corruption());
    start = addr->byte_range.start;
  }
  if (!upper.is_unbounded()) last_block = index_.locate_with_key(upper.key());
  if (limit) {
    // Counting starts at the following block because the lower key may lie at the very end of the
    // first one. If that next block starts at ordinal 100 and the limit is 50, reading runs
    // through the block holding ordinal 150.
    uint64_t after = first_block ? *first_block + 1 : 0;
    if (auto next = index_.get_block(after)) {
      uint64_t limit_block = index_.locate_with_ord(next->first_ordinal + *limit);
      last_block = last_block ? std::min(*last_block, limit_block) : limit_block;
    }
  }
  uint64_t end = blocks_.len();
  if (last_block) {
    if (auto addr = index_.get_block(*last_block)) end = addr->byte_range.end;
  }
  // Crossed bounds can put the first block behind the last one; that is an empty range, not
  // corruption.
  if (start > end) return DeltaReader(kind_);
  LUMBRA_TRY_ASSIGN(OwnedBytes bytes, read_range(start, end));
  return DeltaReader(BlockReader(std::move(bytes)), kind_);
}

IoResult<Streamer> Dictionary::range_stream(const KeyBound& lower, const KeyBound& upper) const {
  LUMBRA_TRY_ASSIGN(DeltaReader reader, delta_reader_for_key_range(lower, upper, std::nullopt));
  uint64_t first_ord = 0;
  if (!lower.is_unbounded()) {
    // Must name the same block the reader starts with, or the streamed ordinals would be shifted.
    if (auto addr = index_.get_block_with_key(lower.key())) first_ord = addr->first_ordinal;
  }
  return Streamer(SSTableReader(std::move(reader)), first_ord, lower, upper);
}

}  // namespace lumbra::sorted
