/*
 * Builds and searches the index that leads from a key or an ordinal to a block of a sorted string
 * table. IndexBuilder collects a last key and an address per block, and serialize writes a
 * transducer from key to block number followed by bit-packed addresses in groups. A loaded index
 * is a single block, a list in memory (V2) or views decoded on demand (V3). Lookups find a block
 * number first, and get_block turns it into an address. Packed addresses are stored as a
 * straight-line estimate plus a biased residual, and writer and reader must agree on that
 * arithmetic.
 */
#include "lumbra/sorted/index.h"

#include <algorithm>

#include "lumbra/automata/build.h"
#include "lumbra/automata/stream.h"
#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/bitpack/bitpacker.h"
#include "lumbra/sorted/delta.h"

namespace lumbra::sorted {

namespace {

// 0 for 0; 5 gives 3.
uint8_t bit_len(unsigned __int128 v) {
  uint8_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// w bits at bit address a; bytes past the end read as zero. w <= 56.
uint64_t read_bits(std::span<const uint8_t> data, uint64_t a, uint8_t w) {
  uint64_t byte = a / 8;
  uint64_t word = 0;
  for (uint64_t i = 0; i < 8 && byte + i < data.size(); ++i) word |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
  // The shift drops up to 7 bits and leaves at least 57, enough for the widest value of 56.
  word >>= a % 8;
  return w == 0 ? 0 : word & ((uint64_t{1} << w) - 1);
}

// Position i is estimated as slope * i, and width bits hold the signed distance from that
// estimate.
struct Fit {
  uint32_t slope = 0;
  uint8_t width = 0;  // 65 when the residuals do not fit
};

// Takes the points with the steepest and the flattest slope from the origin and draws a line
// between them. Positions must be above 0, as they divide. No points give slope 0 and width 1.
Fit fit_line(const std::vector<std::pair<uint64_t, uint64_t>>& points) {
  uint64_t hi_i = 1, hi_v = 0, lo_i = 1, lo_v = 0;
  if (!points.empty()) {
    uint32_t hi_s = 0, lo_s = UINT32_MAX;
    for (auto [i, v] : points) {
      uint32_t s = static_cast<uint32_t>(v / i);
      if (s >= hi_s) {
        hi_s = s;
        hi_i = i;
        hi_v = v;
      }
      if (s <= lo_s) {
        lo_s = s;
        lo_i = i;
        lo_v = v;
      }
    }
  }
  Fit f;
  // Rounded to nearest: points (1, 100) and (2, 210) give (210 + 100 + 1) / 3 = 103, with
  // residuals -3 and 4.
  f.slope = static_cast<uint32_t>((hi_v + lo_v + (hi_i + lo_i) / 2) / (hi_i + lo_i));
  unsigned __int128 d = 0;
  for (auto [i, v] : points) {
    unsigned __int128 line = static_cast<unsigned __int128>(f.slope) * i;
    unsigned __int128 diff = v > line ? v - line : line - v;
    d = std::max(d, diff);
  }
  uint8_t bits = bit_len(d);
  // The extra bit is for the sign: a largest distance of 4 needs 3 bits, so the width is 4.
  f.width = bits > 56 ? 65 : static_cast<uint8_t>(bits + 1);
  return f;
}

}  // namespace

size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Shortens left to a key that is no smaller than before yet still below right, so it separates two
// blocks equally well. Left must be strictly below right, so equal keys fault.
void shorten_key(std::vector<uint8_t>& left, std::span<const uint8_t> right) {
  if (!std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end())) {
    internal_fault("assertion failed: &left[..] < right");
  }
  size_t c = common_prefix_len(left, right);
  // Left is a prefix of right, and no cut would keep it large enough.
  if (c == left.size()) return;
  // The byte at c stays, since it is what keeps left below right. "abcde" before "abf" has c = 2,
  // and raising the 'd' gives "abce". Bytes of 0xFF cannot be raised and are passed over; if no
  // other follows, left is unchanged.
  for (size_t p = c + 1; p < left.size(); ++p) {
    if (left[p] != 0xFF) {
      ++left[p];
      left.resize(p + 1);
      return;
    }
  }
}

void IndexBuilder::add_block(std::span<const uint8_t> last_key, ByteRange range, uint64_t first_ordinal) {
  entries_.emplace_back(std::vector<uint8_t>(last_key.begin(), last_key.end()), BlockAddr{range, first_ordinal});
}

// Acts on the block added last, so call it with the following block's first key before adding that
// block.
void IndexBuilder::shorten_block_last_key(std::span<const uint8_t> next_key) {
  if (entries_.empty()) return;
  shorten_key(entries_.back().first, next_key);
}

// Returns the transducer's length, which load_v3 needs to split the region. With fewer than two
// blocks it writes nothing and returns 0.
IoResult<uint64_t> IndexBuilder::serialize(Write& out) const {
  if (entries_.size() < 2) return uint64_t{0};
  CountingWriter counted(out);
  auto builder = automata::FstBuilder::create(counted);
  if (!builder.ok()) return fail(automata::fst_error_into_io_error(builder.error()));
  for (size_t i = 0; i < entries_.size(); ++i) {
    // The value stored for a key is its block number, which locate_with_key returns.
    auto r = builder->insert(entries_[i].first, i);
    if (!r.ok()) return fail(automata::fst_error_into_io_error(r.error()));
  }
  auto fin = builder->finish();
  if (!fin.ok()) return fail(automata::fst_error_into_io_error(fin.error()));
  uint64_t fst_len = counted.written_bytes();
  BlockAddrStoreWriter store;
  for (const auto& e : entries_) LUMBRA_TRY(store.add_block_addr(e.second));
  // Writes out the last, partly filled group.
  LUMBRA_TRY(store.flush_block_addr_block());
  std::vector<uint8_t> m;
  put_u64_le(m, store.metas().size());
  LUMBRA_TRY(out.write_all(m));
  LUMBRA_TRY(out.write_all(store.metas()));
  LUMBRA_TRY(out.write_all(store.addresses()));
  return fst_len;
}

IoResult<void> BlockAddrStoreWriter::add_block_addr(const BlockAddr& a) {
  pending_.push_back(a);
  if (pending_.size() == BLOCKS_PER_GROUP) return flush_block_addr_block();
  return {};
}

IoResult<void> BlockAddrStoreWriter::flush_block_addr_block() {
  if (pending_.empty()) return {};
  const size_t n = pending_.size();
  // The first block is stored in full in the metas, and the others relative to it.
  const BlockAddr& ref = pending_[0];
  std::vector<std::pair<uint64_t, uint64_t>> range_pts, ord_pts;
  for (size_t i = 1; i < n; ++i) {
    range_pts.emplace_back(i, pending_[i].byte_range.start - ref.byte_range.start);
    ord_pts.emplace_back(i, pending_[i].first_ordinal - ref.first_ordinal);
  }
  // Block ends are not stored, since a block is taken to end where the next one starts. Only the
  // last needs this extra point, so blocks must be contiguous.
  range_pts.emplace_back(n, pending_[n - 1].byte_range.end - ref.byte_range.start);
  Fit rf = fit_line(range_pts), of = fit_line(ord_pts);
  // Tested before anything is appended, so a refused group leaves no partial record.
  if (rf.width > 56 || of.width > 56) {
    return fail(IoError(IoErrorKind::InvalidInput, "sstable block addresses too far apart for the block index"));
  }
  // Where this group's packed bits start, in bytes from the start of the addresses.
  put_u64_le(metas_, data_.size());
  put_u64_le(metas_, ref.byte_range.start);
  put_u64_le(metas_, ref.first_ordinal);
  put_u32_le(metas_, rf.slope);
  put_u32_le(metas_, of.slope);
  metas_.push_back(of.width);
  metas_.push_back(rf.width);
  put_u16_le(metas_, static_cast<uint16_t>(n - 1));
  // Half the width's range, added so that negative residuals are stored as positive numbers.
  const uint64_t rshift = uint64_t{1} << (rf.width - 1);
  const uint64_t oshift = uint64_t{1} << (of.width - 1);
  bitpack::PackedBitsWriter bits;
  for (size_t i = 1; i < n; ++i) {
    // With slope 103 and width 4 the shift is 8, so 100 at i = 1 is stored as 100 + 8 - 103 = 5.
    // Unsigned wrapping in between cancels out.
    bits.write(range_pts[i - 1].second + rshift - uint64_t{rf.slope} * i, rf.width, data_);
    bits.write(ord_pts[i - 1].second + oshift - uint64_t{of.slope} * i, of.width, data_);
  }
  bits.write(range_pts.back().second + rshift - uint64_t{rf.slope} * n, rf.width, data_);
  bits.flush(data_);
  pending_.clear();
  return {};
}

// Field order must match flush_block_addr_block: 36 bytes, with the ordinal width ahead of the
// range width.
GroupMeta decode_group_meta(const uint8_t* p) {
  GroupMeta m;
  m.offset = load_u64_le(p);
  m.ref_start = load_u64_le(p + 8);
  m.ref_ordinal = load_u64_le(p + 16);
  m.range_slope = load_u32_le(p + 24);
  m.ordinal_slope = load_u32_le(p + 28);
  m.ordinal_bits = p[32];
  m.range_bits = p[33];
  m.num_blocks_minus_one = load_u16_le(p + 34);
  return m;
}

std::optional<BlockAddr> deserialize_block_addr(const GroupMeta& meta, std::span<const uint8_t> data, size_t pos) {
  const uint8_t rb = meta.range_bits, ob = meta.ordinal_bits;
  // A zero width would make the shifts below negative; the writer's smallest is 1.
  if (rb == 0 || ob == 0 || rb > 56 || ob > 56) return std::nullopt;
  const uint64_t rshift = uint64_t{1} << (rb - 1);
  const uint64_t oshift = uint64_t{1} << (ob - 1);
  const uint64_t k = pos;
  BlockAddr a;
  if (k == 0) {
    a.byte_range.start = meta.ref_start;
    a.first_ordinal = meta.ref_ordinal;
    // Block 0 ends where block 1 starts, and that is the first packed value.
    a.byte_range.end = meta.ref_start + read_bits(data, 0, rb) + meta.range_slope - rshift;
    return a;
  }
  // Valid positions run from 0 to num_blocks_minus_one.
  if (k - 1 >= meta.num_blocks_minus_one) return std::nullopt;
  const uint64_t w = uint64_t{rb} + ob;
  // The furthest bit needed is the end of this block's end value: for k = 2 and widths 4 and 3
  // that is 18 bits, or 3 bytes.
  if (data.size() < (k * w + rb + 7) / 8) return std::nullopt;
  const uint64_t at = (k - 1) * w;
  a.byte_range.start = meta.ref_start + read_bits(data, at, rb) + uint64_t{meta.range_slope} * k - rshift;
  a.first_ordinal = meta.ref_ordinal + read_bits(data, at + rb, ob) + uint64_t{meta.ordinal_slope} * k - oshift;
  a.byte_range.end = meta.ref_start + read_bits(data, k * w, rb) + uint64_t{meta.range_slope} * (k + 1) - rshift;
  return a;
}

// One block that covers everything before the index and starts at ordinal 0.
SSTableIndex SSTableIndex::empty(uint64_t index_offset) {
  return SSTableIndex(Empty{BlockAddr{{0, index_offset}, 0}});
}

// The region holds the transducer, an eight-byte length of the metas, the metas, then the
// addresses.
IoResult<SSTableIndex> SSTableIndex::load_v3(OwnedBytes region, uint64_t fst_len) {
  if (fst_len > region.size()) return fail(invalid_data("block index transducer runs past the index"));
  auto [fst_bytes, store] = region.split(fst_len);
  auto fst = automata::Fst::open(fst_bytes);
  if (!fst.ok()) return fail(automata::fst_error_into_io_error(fst.error()));
  if (store.size() < 8) return fail(invalid_data("block address store too short"));
  uint64_t m = load_u64_le(store.data());
  store.advance(8);
  if (m > store.size() || m % GROUP_META_LEN != 0) return fail(invalid_data("block address metas run past the index"));
  auto [metas, addresses] = store.split(m);
  return SSTableIndex(V3{std::move(fst).value(), metas, addresses});
}

// This form is itself a sorted string table with block addresses as values, read fully into
// memory.
IoResult<SSTableIndex> SSTableIndex::load_v2(OwnedBytes region) {
  V2 v;
  SSTableReader reader(DeltaReader(BlockReader(std::move(region)), ValueKind::BlockAddr));
  for (;;) {
    LUMBRA_TRY_ASSIGN(bool more, reader.advance());
    if (!more) break;
    auto k = reader.key();
    v.entries.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), reader.block_addr_value());
  }
  return SSTableIndex(std::move(v));
}

std::optional<BlockAddr> SSTableIndex::v3_block(const V3& v, uint64_t block) {
  uint64_t g = block / BLOCKS_PER_GROUP;
  if (g >= v.num_groups()) return std::nullopt;
  GroupMeta meta = decode_group_meta(v.metas.data() + g * GROUP_META_LEN);
  if (meta.offset > v.addresses.size()) return std::nullopt;
  uint64_t end = v.addresses.size();
  if (g + 1 < v.num_groups()) {
    uint64_t next = load_u64_le(v.metas.data() + (g + 1) * GROUP_META_LEN);
    // A next offset that is out of order or past the end is ignored, and the slice runs to the end
    // of the addresses.
    if (next >= meta.offset && next <= end) end = next;
  }
  return deserialize_block_addr(meta, v.addresses.as_span().subspan(meta.offset, end - meta.offset),
                                block % BLOCKS_PER_GROUP);
}

std::pair<uint64_t, std::optional<BlockAddr>> SSTableIndex::v3_binary_search_ord(const V3& v, uint64_t ordinal) {
  size_t groups = v.num_groups();
  if (groups == 0) return {0, std::nullopt};
  // Last group whose reference ordinal is <= ordinal.
  size_t lo = 0, hi = groups;
  // Keeps the answer in [lo, hi). Group 0 is the result even if its reference is above ordinal.
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    uint64_t ref = load_u64_le(v.metas.data() + mid * GROUP_META_LEN + 16);
    if (ref <= ordinal) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  GroupMeta meta = decode_group_meta(v.metas.data() + lo * GROUP_META_LEN);
  uint64_t base = lo * BLOCKS_PER_GROUP;
  // Equal means the group's first block; greater happens only in group 0, where block 0 is the
  // nearest answer.
  if (meta.ref_ordinal >= ordinal) return {base, v3_block(v, base)};
  uint64_t target = ordinal - meta.ref_ordinal;
  // Within the group: last block whose decoded ordinal is <= target (block 0 has 0).
  size_t pos = 0;
  // Relative ordinals 0, 10, 20 and target 15: mid 2 is too high, mid 1 fits, so pos ends at 1.
  size_t l = 1, h = static_cast<size_t>(meta.num_blocks_minus_one) + 1;
  while (l < h) {
    size_t mid = (l + h) / 2;
    auto a = v3_block(v, base + mid);
    // A block that cannot be decoded counts as too high, so the search goes on below it.
    if (!a) {
      h = mid;
      continue;
    }
    uint64_t rel = a->first_ordinal - meta.ref_ordinal;
    if (rel <= target) {
      pos = mid;
      l = mid + 1;
    } else {
      h = mid;
    }
  }
  return {base + pos, v3_block(v, base + pos)};
}

// Finds the first block whose stored last key is not below key; none means key lies past the
// table. The block may still lack the key, and a single-block index answers 0 for every key.
std::optional<uint64_t> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  if (std::holds_alternative<Empty>(v_)) return uint64_t{0};
  if (const V2* v = std::get_if<V2>(&v_)) {
    auto it = std::lower_bound(v->entries.begin(), v->entries.end(), key, [](const auto& e, std::span<const uint8_t> k) {
      return std::lexicographical_compare(e.first.begin(), e.first.end(), k.begin(), k.end());
    });
    if (it == v->entries.end()) return std::nullopt;
    return static_cast<uint64_t>(it - v->entries.begin());
  }
  const V3& v3 = std::get<V3>(v_);
  auto s = automata::fst_range(v3.fst, automata::KeyBound::included(key), automata::KeyBound::unbounded());
  auto first = s.next();
  if (!first) return std::nullopt;
  return first->second;
}

std::optional<BlockAddr> SSTableIndex::get_block_with_key(std::span<const uint8_t> key) const {
  auto b = locate_with_key(key);
  if (!b) return std::nullopt;
  return get_block(*b);
}

uint64_t SSTableIndex::locate_with_ord(uint64_t ordinal) const {
  if (std::holds_alternative<Empty>(v_)) return 0;
  if (const V2* v = std::get_if<V2>(&v_)) {
    auto it = std::upper_bound(v->entries.begin(), v->entries.end(), ordinal,
                               [](uint64_t o, const auto& e) { return o < e.second.first_ordinal; });
    // Ordinals below the first block's map to block 0. With first ordinals 0, 10, 20, ordinal 10
    // gives index 2, minus 1.
    if (it == v->entries.begin()) return 0;
    return static_cast<uint64_t>(it - v->entries.begin()) - 1;
  }
  return v3_binary_search_ord(std::get<V3>(v_), ordinal).first;
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  // The block number is not looked at here, as there is just one block.
  if (const Empty* e = std::get_if<Empty>(&v_)) return e->block;
  if (const V2* v = std::get_if<V2>(&v_)) {
    if (block >= v->entries.size()) return std::nullopt;
    return v->entries[block].second;
  }
  return v3_block(std::get<V3>(v_), block);
}

}  // namespace lumbra::sorted
