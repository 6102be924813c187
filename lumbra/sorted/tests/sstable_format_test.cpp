// Byte layout of sorted string tables: integers, key entries, blocks, values, footer, block index.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/sorted/sstable.h"
#include "lumbra/sorted/vint.h"

using namespace lumbra;
using namespace lumbra::sorted;

namespace {

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Keys go in one by one, and the calls below pass them in ascending order. The bytes are taken
// only after finish, which adds the end marker, the index and the footer.
std::vector<uint8_t> write_table(const std::vector<std::string>& keys) {
  VecWriter out;
  SSTableWriter w(out, ValueKind::None);
  for (auto& k : keys) EXPECT_TRUE(w.insert(B(k)).ok());
  EXPECT_TRUE(w.finish().ok());
  return out.bytes();
}

Dictionary open(const std::vector<uint8_t>& bytes, ValueKind kind = ValueKind::None) {
  auto d = Dictionary::open_from_bytes(OwnedBytes(bytes), kind);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  return std::move(d).value();
}

struct Footer {
  uint64_t fst_len, index_offset, num_terms;
  uint32_t version;
};
// Version 3 ends in 28 bytes of little-endian integers, so b must hold at least that many. Counted
// from the end, fst_len starts at 28, index_offset at 20, num_terms at 12 and version at 4.
Footer footer(const std::vector<uint8_t>& b) {
  size_t n = b.size();
  return {load_u64_le(&b[n - 28]), load_u64_le(&b[n - 20]), load_u64_le(&b[n - 12]), load_u32_le(&b[n - 4])};
}

// Keys that fill many blocks: "key" + 6 digits.
std::vector<std::string> many_keys(size_t n, size_t stride = 1) {
  std::vector<std::string> keys;
  char buf[32];
  for (size_t i = 0; i < n; ++i) {
    // Padding to eight digits makes byte order agree with numeric order: i = 10 with stride 3
    // gives key00000030, which sorts after key00000027. Without the padding, key30 would sort
    // before key4.
    snprintf(buf, sizeof buf, "key%08zu", i * stride);
    keys.emplace_back(buf);
  }
  return keys;
}

}  // namespace

TEST(SSTableFormat, Vint) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> bytes;
  };
  // The values sit on the length boundaries. 300 is 2 * 128 + 44, so its first byte is 44 with the
  // high bit set, 0xAC, and its second is 2. UINT64_MAX fills nine groups of seven bits, 63 in
  // all, and leaves one bit for the tenth byte.
  std::vector<Case> cases = {{0, {0x00}},
                             {127, {0x7F}},
                             {128, {0x80, 0x01}},
                             {300, {0xAC, 0x02}},
                             {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (auto& c : cases) {
    std::vector<uint8_t> out;
    vint::serialize_into_vec(c.v, out);
    EXPECT_EQ(out, c.bytes) << c.v;
    size_t pos = 0;
    EXPECT_EQ(vint::deserialize(out, pos), c.v);
    EXPECT_EQ(pos, out.size());
  }
  // Running into the end keeps the bits read so far.
  std::vector<uint8_t> cut = {0x80 | 5, 0x80 | 1};
  size_t pos = 0;
  EXPECT_EQ(vint::deserialize(cut, pos), 5u + (1u << 7));
  EXPECT_EQ(pos, 2u);
}

TEST(SSTableFormat, EmptyTable) {
  auto b = write_table({});
  std::vector<uint8_t> want;
  // With no keys there is no block, only the four-byte end marker. The index would start right
  // after it, hence index_offset 4, and a zero fst_len says there is none. The whole table is 32
  // bytes.
  put_u32_le(want, 0);
  put_u64_le(want, 0);
  put_u64_le(want, 4);
  put_u64_le(want, 0);
  put_u32_le(want, 3);
  EXPECT_EQ(b, want);
  Dictionary d = open(b);
  EXPECT_EQ(d.num_terms(), 0u);
  EXPECT_EQ(*d.find_term_ordinal(B("a")), TermOrdHit::next(0));
  auto s = d.stream();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s->advance());
  auto r = d.delta_reader_for_key_range(KeyBound::unbounded(), KeyBound::unbounded(), std::nullopt);
  EXPECT_FALSE(*r->advance());
  EXPECT_EQ(Dictionary::empty(ValueKind::None).num_terms(), 0u);
}

TEST(SSTableFormat, KeyEntries) {
  // "" then "a": header 0 for the empty key, 0x10 + 'a'.
  auto b = write_table({"", "a"});
  // The length 4 counts the compression flag and the three bytes after it, but not itself. In a
  // header byte the low half is the number of bytes kept from the previous key and the high half
  // the number added, so 0x10 keeps none and adds one.
  std::vector<uint8_t> block = {4, 0, 0, 0, 0, 0x00, 0x10, 'a'};
  ASSERT_GE(b.size(), block.size());
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + block.size()), block);

  // keep 15 / add 15 is one byte 0xFF; 16 on either side uses 0x01 and two vints.
  std::string p15(15, 'x'), p16(16, 'x');
  VecWriter out;
  DeltaWriter w(out, ValueKind::None);
  // These calls test the entry encoding alone, so the suffixes need not form real keys. The escape
  // byte 0x01 would otherwise read as keep 1, add 0, an entry that distinct ascending keys cannot
  // produce.
  w.write_suffix(15, B(std::string(15, 'y')));
  w.write_suffix(16, B("z"));
  w.write_suffix(0, B(std::string(16, 'q')));
  ASSERT_TRUE(w.flush_block().ok());
  ASSERT_TRUE(w.output().flush().ok());
  auto& o = out.bytes();
  // Entries start at offset 5, after four length bytes and the flag. The first takes 1 + 15 bytes,
  // so the second starts at 5 + 16; that one takes its escape, two vints and 'z', four bytes, so
  // the third starts at 5 + 20.
  EXPECT_EQ(o[5], 0xFF);
  EXPECT_EQ(o[5 + 16], 0x01);
  EXPECT_EQ(o[5 + 17], 16);
  EXPECT_EQ(o[5 + 18], 1);
  EXPECT_EQ(o[5 + 20], 0x01);
  EXPECT_EQ(o[5 + 21], 0);
  EXPECT_EQ(o[5 + 22], 16);
}

TEST(SSTableFormat, RangeValues) {
  VecWriter out;
  SSTableWriter w(out, ValueKind::Range);
  ASSERT_TRUE(w.insert_range(B("a"), {0, 3}).ok());
  ASSERT_TRUE(w.insert_range(B("b"), {3, 3}).ok());
  ASSERT_TRUE(w.insert_range(B("c"), {3, 10}).ok());
  ASSERT_TRUE(w.finish().ok());
  auto& b = out.bytes();
  // Three touching ranges have four boundaries, 0, 3, 3 and 10. They are stored as the count 4 and
  // then the steps 0, 3, 0, 7, so the empty range {3, 3} costs one zero byte. The values come
  // before the key entries in the block.
  std::vector<uint8_t> values = {4, 0, 3, 0, 7};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5, b.begin() + 10), values);
  Dictionary d = open(b, ValueKind::Range);
  auto s = d.stream();
  std::vector<ByteRange> got;
  while (*s->advance()) got.push_back(s->range_value());
  EXPECT_EQ(got, (std::vector<ByteRange>{{0, 3}, {3, 3}, {3, 10}}));
}

TEST(SSTableFormat, CompressionThreshold) {
  // One key with a 16+ byte suffix: entry = 0x01, vint 0, vint len (2 bytes), bytes.
  for (size_t content : {2048u, 2049u}) {
    // The four bytes subtracted are the entry's overhead, and ValueKind::None adds no value bytes.
    // A key of 2044 bytes makes exactly 2048 bytes of content, which stays plain; one byte more
    // and the block is compressed.
    auto b = write_table({std::string(content - 4, 'a')});
    EXPECT_EQ(b[4], content == 2048 ? 0 : 1) << content;
    Dictionary d = open(b);
    auto hit = d.find_term_ordinal(B(std::string(content - 4, 'a')));
    ASSERT_TRUE(hit.ok());
    EXPECT_EQ(*hit, TermOrdHit::exact(0));
  }
  // Content that zstd cannot shrink stays stored as is.
  std::string noise;
  // A fixed seed gives the same bytes on every run, with the unsigned product wrapping at 32 bits.
  // The top byte is used because the low bits of such a generator repeat after short periods. 2100
  // bytes put the content over the size threshold, so the plain flag below comes from the failed
  // shrinking and not from the size.
  uint32_t x = 1;
  for (int i = 0; i < 2100; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 24));
  }
  auto b = write_table({noise});
  EXPECT_EQ(b[4], 0);
}

TEST(SSTableFormat, BlocksAndFooter) {
  auto keys = many_keys(20000);
  auto b = write_table(keys);
  Footer f = footer(b);
  EXPECT_EQ(f.version, 3u);
  EXPECT_EQ(f.num_terms, 20000u);
  // More than one block makes the writer store an index, so its length is not zero.
  EXPECT_GT(f.fst_len, 0u);
  EXPECT_EQ(load_u32_le(&b[f.index_offset - 4]), 0u);  // end marker
  Dictionary d = open(b);
  // Every block starts with its whole key.
  uint64_t blocks = 0;
  while (auto a = d.index().get_block(blocks)) {
    // The address covers the whole stored block, length and flag included, so the slice can be
    // given to a BlockReader as it is and its flag is at offset 4.
    std::vector<uint8_t> block(b.begin() + a->byte_range.start, b.begin() + a->byte_range.end);
    EXPECT_EQ(block[4], 1) << blocks;  // compressed
    DeltaReader r(BlockReader(OwnedBytes(block)), ValueKind::None);
    ASSERT_TRUE(*r.advance());
    EXPECT_EQ(r.keep(), 0u);
    // A block has to be readable without the one before it, so its first entry keeps nothing and
    // its suffix is the full 11-byte key.
    EXPECT_EQ(r.suffix().size(), keys[a->first_ordinal].size());
    ++blocks;
    // Bounds the loop in case get_block never reports the end.
    if (blocks > 1000) break;
  }
  EXPECT_GT(blocks, 3u);
}

TEST(SSTableIndex, SingleBlockHasNoIndex) {
  auto b = write_table({"a", "b", "c"});
  Footer f = footer(b);
  EXPECT_EQ(f.fst_len, 0u);
  Dictionary d = open(b);
  for (std::string k : {"", "a", "zzz"}) {
    auto a = d.index().get_block_with_key(B(k));
    ASSERT_TRUE(a.has_value());
    // Without an index the one block is taken to run from 0 to index_offset, which takes in the
    // end marker too. Every key is sent to it, even one past the last, so the search for "zzz"
    // below ends inside the block and gives next(3), the number of terms.
    EXPECT_EQ(*a, (BlockAddr{{0, f.index_offset}, 0}));
  }
  EXPECT_EQ(d.index().locate_with_ord(2), 0u);
  EXPECT_EQ(*d.find_term_ordinal(B("zzz")), TermOrdHit::next(3));
}

TEST(SSTableIndex, GroupsOfBlocks) {
  // Equal keys lengths give blocks of equal length and key count: residuals fit in 1 bit.
  BlockAddrStoreWriter w;
  for (uint64_t i = 0; i < 129; ++i) ASSERT_TRUE(w.add_block_addr({{i * 100, i * 100 + 100}, i * 10}).ok());
  // A group holds 128 blocks, so the 129th is still pending here and is written as a group of its
  // own. Each group's metadata takes 36 bytes, which makes 72.
  ASSERT_TRUE(w.flush_block_addr_block().ok());
  ASSERT_EQ(w.metas().size(), 72u);
  GroupMeta g0 = decode_group_meta(w.metas().data());
  GroupMeta g1 = decode_group_meta(w.metas().data() + 36);
  EXPECT_EQ(g0.range_bits, 1);
  EXPECT_EQ(g0.ordinal_bits, 1);
  EXPECT_EQ(g0.range_slope, 100u);
  EXPECT_EQ(g0.ordinal_slope, 10u);
  EXPECT_EQ(g0.num_blocks_minus_one, 127);
  EXPECT_EQ(g1.num_blocks_minus_one, 0);
  // The second group starts from block 128: 128 * 100 = 12800 bytes and 128 * 10 = 1280 ordinals.
  EXPECT_EQ(g1.ref_start, 12800u);
  EXPECT_EQ(g1.ref_ordinal, 1280u);
  std::span<const uint8_t> addrs(w.addresses());
  // All groups pack their addresses into one buffer, so a group's bytes end where the next one's
  // offset begins.
  std::span<const uint8_t> d0 = addrs.subspan(0, g1.offset), d1 = addrs.subspan(g1.offset);
  for (size_t i = 0; i < 128; ++i) {
    auto a = deserialize_block_addr(g0, d0, i);
    ASSERT_TRUE(a.has_value()) << i;
    EXPECT_EQ(*a, (BlockAddr{{i * 100, i * 100 + 100}, i * 10})) << i;
  }
  EXPECT_FALSE(deserialize_block_addr(g0, d0, 128).has_value());
  auto last = deserialize_block_addr(g1, d1, 0);
  // A group of one block has no following start to take its end from, so this checks that the end,
  // 12900, is stored too.
  EXPECT_EQ(*last, (BlockAddr{{12800, 12900}, 1280}));
  EXPECT_FALSE(deserialize_block_addr(g1, d1, 1).has_value());

  // Irregular blocks round-trip too.
  BlockAddrStoreWriter irr;
  std::vector<BlockAddr> want;
  uint64_t start = 0, ord = 0;
  uint32_t x = 9;
  for (int i = 0; i < 300; ++i) {
    x = x * 1103515245 + 12345;
    // Lengths run from 50 to 5049 and key counts from 1 to 300, so neither follows a straight line
    // and the residuals need more bits. Both are at least 1, which keeps starts and ordinals
    // strictly increasing.
    uint64_t len = 50 + (x >> 16) % 5000, keys = 1 + (x >> 8) % 300;
    want.push_back({{start, start + len}, ord});
    ASSERT_TRUE(irr.add_block_addr(want.back()).ok());
    start += len;
    ord += keys;
  }
  ASSERT_TRUE(irr.flush_block_addr_block().ok());
  for (size_t i = 0; i < want.size(); ++i) {
    // 300 blocks make groups of 128, 128 and 44. Block 130, for example, is slot 2 of group 1. The
    // last group has no successor, so its bytes run to the end of the buffer.
    size_t g = i / 128;
    GroupMeta m = decode_group_meta(irr.metas().data() + g * 36);
    uint64_t end = g + 1 < irr.metas().size() / 36 ? decode_group_meta(irr.metas().data() + (g + 1) * 36).offset
                                                   : irr.addresses().size();
    auto a = deserialize_block_addr(m, std::span(irr.addresses()).subspan(m.offset, end - m.offset), i % 128);
    ASSERT_TRUE(a.has_value()) << i;
    EXPECT_EQ(*a, want[i]) << i;
  }
}

TEST(SSTableIndex, ShortenKey) {
  struct Case {
    std::vector<uint8_t> left, right, want;
  };
  // Each result is at least left and still below right. In the first case the keys part at 'c'
  // against 'd'; 'c' stays, the next byte 'x' becomes 'y' and the rest is dropped. A left that is
  // a prefix of right is kept whole. A 0xFF byte cannot be raised, so it is passed over, and with
  // nothing else to raise the key stays as it was.
  std::vector<Case> cases = {
      {B("abcxyz"), B("abd"), B("abcy")},
      {B("ab"), B("abc"), B("ab")},
      {{0x61, 0xFF, 0xFF}, B("b"), {0x61, 0xFF, 0xFF}},
      {B("a\xff" "b"), B("c"), B("a\xff" "c")},
  };
  for (auto& c : cases) {
    auto k = c.left;
    shorten_key(k, c.right);
    EXPECT_EQ(k, c.want);
  }
  auto k = B("b");
  // Left must sort before right; the reverse order is an internal fault and not an error result.
  EXPECT_THROW(shorten_key(k, B("a")), InternalFault);
}

TEST(SSTableIndex, LocateInManyBlocks) {
  auto keys = many_keys(300000, 3);
  auto b = write_table(keys);
  Dictionary d = open(b);
  const SSTableIndex& idx = d.index();
  // Blocks in order, contiguous, with increasing first ordinals, more than one group.
  std::vector<BlockAddr> blocks;
  while (auto a = idx.get_block(blocks.size())) blocks.push_back(*a);
  ASSERT_GT(blocks.size(), 129u);
  EXPECT_EQ(blocks[0].byte_range.start, 0u);
  EXPECT_EQ(blocks[0].first_ordinal, 0u);
  for (size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].byte_range.start, blocks[i - 1].byte_range.end);
    EXPECT_GT(blocks[i].first_ordinal, blocks[i - 1].first_ordinal);
  }
  // Only the four-byte end marker lies between the last block and the index.
  EXPECT_EQ(blocks.back().byte_range.end + 4, footer(b).index_offset);
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint64_t o = blocks[i].first_ordinal;
    // The first ordinal of a block and the one before it are the two sides of the boundary, where
    // a search off by one would pick the wrong block.
    EXPECT_EQ(idx.locate_with_ord(o), i);
    if (o > 0) {
      EXPECT_EQ(idx.locate_with_ord(o - 1), i - 1);
    }
    // The block's first key is located in it; its last key too.
    EXPECT_EQ(idx.locate_with_key(B(keys[o])), i);
  }
  EXPECT_EQ(idx.locate_with_ord(0), 0u);
  EXPECT_FALSE(idx.locate_with_key(B("zzz")).has_value());
  // With an index, a key above the last block's range has no block to search, so the answer is
  // next(UINT64_MAX) and not the number of terms as in a table of one block.
  EXPECT_EQ(*d.find_term_ordinal(B("zzz")), TermOrdHit::next(UINT64_MAX));
}

TEST(SSTableIndex, VersionTwoIsRead) {
  auto keys = many_keys(20000);
  auto v3 = write_table(keys);
  Dictionary d3 = open(v3);
  std::vector<BlockAddr> blocks;
  while (auto a = d3.index().get_block(blocks.size())) blocks.push_back(*a);
  ASSERT_GT(blocks.size(), 2u);
  uint64_t index_offset = footer(v3).index_offset;
  // Same blocks, with a version-2 index: a table of block addresses keyed by each block's last key.
  std::vector<uint8_t> v2(v3.begin(), v3.begin() + index_offset);
  VecWriter idx_out;
  SSTableWriter iw(idx_out, ValueKind::BlockAddr);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // A block's last ordinal is one less than the next block's first; the final block ends at the
    // last key.
    uint64_t last = i + 1 < blocks.size() ? blocks[i + 1].first_ordinal - 1 : keys.size() - 1;
    ASSERT_TRUE(iw.insert_block_addr(B(keys[last]), blocks[i]).ok());
  }
  ASSERT_TRUE(iw.finish().ok());
  uint64_t idx_blocks_end = footer(idx_out.bytes()).index_offset;  // its blocks and end marker
  v2.insert(v2.end(), idx_out.bytes().begin(), idx_out.bytes().begin() + idx_blocks_end);
  // The version-2 footer has no fst_len, so it is 20 bytes: index offset, number of terms and
  // version. The offset is unchanged because the copied blocks and their end marker are.
  put_u64_le(v2, index_offset);
  put_u64_le(v2, keys.size());
  put_u32_le(v2, 2);
  Dictionary d2 = open(v2);
  for (size_t i = 0; i < keys.size(); i += 97) {
    EXPECT_EQ(*d2.find_term_ordinal(B(keys[i])), TermOrdHit::exact(i));
    EXPECT_EQ(d2.index().locate_with_ord(i), d3.index().locate_with_ord(i));
  }
  EXPECT_EQ(*d2.find_term_ordinal(B("zzz")), TermOrdHit::next(UINT64_MAX));
  // This key extends key00000000 and sorts before key00000001, so the next term is ordinal 1.
  EXPECT_EQ(*d2.find_term_ordinal(B("key00000000x")), TermOrdHit::next(1));
}

TEST(SSTableFormat, OpenErrors) {
  // Enough keys for several blocks, so that the table has an index for the damaged fst_len and
  // index_offset values to contradict.
  auto good = write_table(many_keys(20000));
  struct Case {
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string text;
  };
  auto with_version = [&](uint32_t v) {
    auto b = good;
    std::memcpy(&b[b.size() - 4], &v, 4);
    return b;
  };
  auto with_fst_len = [&](uint64_t t) {
    auto b = good;
    std::memcpy(&b[b.size() - 28], &t, 8);
    return b;
  };
  auto with_index_offset = [&](uint64_t o) {
    auto b = good;
    std::memcpy(&b[b.size() - 20], &o, 8);
    return b;
  };
  // The first input is too short to hold even the version field. The others each change one footer
  // field of a good table: an unknown version, an index length beyond the file, one that fits the
  // file but not its contents, and an index offset beyond the file.
  std::vector<Case> cases = {
      {{1, 2, 3}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {with_version(4), IoErrorKind::Other, "Unsupported sstable version, expected one of [2, 3], found 4"},
      {with_fst_len(1ULL << 40), IoErrorKind::InvalidData, "SSTable corruption"},
      {with_fst_len(5), IoErrorKind::InvalidData, "SSTable corruption"},
      {with_index_offset(1ULL << 40), IoErrorKind::InvalidData, "SSTable corruption"},
  };
  for (auto& c : cases) {
    auto d = Dictionary::open_from_bytes(OwnedBytes(c.bytes), ValueKind::None);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().kind(), c.kind) << c.text;
    EXPECT_EQ(d.error().message(), c.text);
  }
}

TEST(SSTableFormat, TruncatedBlocks) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // The input ends inside the four-byte length, right after it, and then with two of the five
  // announced bytes present.
  std::vector<Case> cases = {
      {{5, 0}, "failed to read block_len"},
      {{5, 0, 0, 0}, "failed to read block content"},
      {{5, 0, 0, 0, 0, 0x10}, "failed to read block content"},
  };
  for (auto& c : cases) {
    BlockReader r{OwnedBytes(c.bytes)};
    auto got = r.read_block();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(got.error().kind(), IoErrorKind::UnexpectedEof);
  }
  // A suffix longer than its block, a keep longer than the previous key, too many values.
  std::vector<std::vector<uint8_t>> bad = {
      {3, 0, 0, 0, 0, 0x30, 'a'},
      {4, 0, 0, 0, 0, 0x10, 'a', 0x12},
  };
  for (auto& b : bad) {
    SSTableReader r(DeltaReader(BlockReader(OwnedBytes(b)), ValueKind::None));
    // Starting from true lets the loop run until an error or the end. The second input needs this:
    // its first key "a" reads well, and only the next entry, which keeps 2 bytes of a one-byte
    // key, fails.
    IoResult<bool> res = true;
    while (res.ok() && *res) res = r.advance();
    EXPECT_FALSE(res.ok());
  }
  // After the flag, 0x7F announces 127 boundaries while two bytes remain, so loading the values
  // fails before any key is read.
  std::vector<uint8_t> values = {4, 0, 0, 0, 0, 0x7F, 0, 0x10};
  DeltaReader dr(BlockReader(OwnedBytes(values)), ValueKind::Range);
  EXPECT_FALSE(dr.advance().ok());
}
