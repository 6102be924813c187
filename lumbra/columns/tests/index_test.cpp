/*
 * Pins the serialized bytes of column indexes and checks opened indexes against plain sorted row
 * lists. Two helpers turn row ids into bytes and open such bytes, and the tests compare rank,
 * select, membership and row-to-value mappings with answers worked out from the input.
 * Column-level bytes start with a cardinality byte, 0 for full, 1 for optional and 2 for
 * multivalued, and the index body follows. Row ids are grouped into blocks of 65,536, so several
 * inputs sit right at that boundary.
 */
#include <algorithm>
#include <random>
#include <set>

#include "lumbra/columns/column_index.h"
#include "test_util.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {

std::vector<uint8_t> write_optional(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  std::vector<uint8_t> out;
  VecWriter w(&out);
  // EXPECT is needed here because a failing ASSERT does a bare return, which does not compile in a
  // function that returns a value.
  EXPECT_TRUE(serialize_optional_index(SpanSource<uint32_t>(rows), num_rows, w).ok());
  return out;
}

OptionalIndex open_opt(const std::vector<uint8_t>& b) {
  auto r = open_optional_index(OwnedBytes(b));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return *r;
}

}  // namespace

TEST(OptionalIndex, GoldenBytes) {
  // 83 is the VInt 3 (the high bit marks the last byte), then come the 16-bit offsets 0 and 2, the
  // table entry (block 0, row count minus one = 1) and the block count 1, all little-endian.
  EXPECT_EQ(write_optional({0, 2}, 3), hex_bytes("83 00 00 02 00 00 00 01 00 01 00"));
  EXPECT_EQ(write_optional({}, 0), hex_bytes("80 00 00"));
  EXPECT_EQ(write_optional({}, 10), hex_bytes("8A 00 00"));
  auto two = write_optional({65535, 65536}, 70000);
  // The two rows fall on either side of a block boundary, so the tail holds entries for blocks 0
  // and 1, each with one row stored as 0, and then the block count 2.
  EXPECT_EQ(std::vector<uint8_t>(two.end() - 10, two.end()), hex_bytes("00 00 00 00  01 00 00 00  02 00"));
  auto idx = open_opt(write_optional({}, 0));
  EXPECT_EQ(idx.rank(0), 0u);
  EXPECT_FALSE(idx.rank_if_exists(0).has_value());
}

TEST(OptionalIndex, DenseSparseThresholdAndDenseLayout) {
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < 5119; ++i) rows.push_back(i);
  // The sum is 3 bytes for the VInt 65,536, 2 bytes per row, a 4-byte table entry and the 2-byte
  // block count. At 5,120 rows the sparse form would reach 10,240 bytes, the fixed size of a dense
  // block, and the dense form takes over.
  EXPECT_EQ(write_optional(rows, 65536).size(), 3u + 10238u + 4u + 2u);
  rows.push_back(5119);
  auto dense = write_optional(rows, 65536);
  ASSERT_EQ(dense.size(), 3u + 10240u + 4u + 2u);
  const uint8_t* blk = dense.data() + 3;
  // A dense block is 1,024 mini-blocks of 10 bytes: a 64-bit bitmap, then the number of rows set
  // before it in the block. Rows 0 to 5,119 fill the first 80 bitmaps (80 * 64 = 5,120), and later
  // ranks stay at 5,120.
  for (uint32_t m = 0; m < 1024; ++m) {
    uint64_t bm;
    uint16_t rank;
    std::memcpy(&bm, blk + 10 * m, 8);
    std::memcpy(&rank, blk + 10 * m + 8, 2);
    ASSERT_EQ(bm, m < 80 ? ~0ull : 0ull) << m;
    ASSERT_EQ(rank, m < 80 ? 64 * m : 5120) << m;
  }
  // Every row of a block: table entry 00 00 FF FF; offset 65,535 is bit 63 of mini-block 1,023.
  rows.clear();
  for (uint32_t i = 0; i < 65536; ++i) rows.push_back(i);
  auto full = write_optional(rows, 65536);
  EXPECT_EQ(std::vector<uint8_t>(full.end() - 6, full.end()), hex_bytes("00 00 FF FF 01 00"));
  auto idx = open_opt(full);
  EXPECT_TRUE(idx.contains(65535));
  EXPECT_EQ(idx.rank_if_exists(65535), 65535u);
}

TEST(OptionalIndex, RankSelectMatchReferenceSet) {
  std::mt19937 rng(4);
  const uint32_t num_rows = 300000;
  // Densities give sparse blocks, dense blocks and empty blocks between them.
  for (double density : {0.0005, 0.05, 0.5, 0.97}) {
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < num_rows; ++r) {
      const bool skip_block = (r >> 16) == 1 || (r >> 16) == 2;
      if (!skip_block && std::uniform_real_distribution<>(0, 1)(rng) < density) rows.push_back(r);
    }
    auto idx = open_opt(write_optional(rows, num_rows));
    ASSERT_EQ(idx.num_non_null_rows(), rows.size());
    // 300,000 rows span blocks 0 to 4, and the emptied blocks 1 and 2 keep their metadata entries,
    // so a block id can index the list directly.
    ASSERT_EQ(idx.block_metas().size(), 5u);
    EXPECT_EQ(idx.rows(), rows);
    for (int q = 0; q < 3000; ++q) {
      // Up to 10 row ids past the end are drawn too. For those, rank must return the total count
      // and membership must be false.
      const uint32_t r = rng() % (num_rows + 10);
      const uint32_t want_rank = static_cast<uint32_t>(std::lower_bound(rows.begin(), rows.end(), r) - rows.begin());
      const bool present = std::binary_search(rows.begin(), rows.end(), r);
      ASSERT_EQ(idx.rank(r), r >= num_rows ? rows.size() : want_rank) << r;
      ASSERT_EQ(idx.contains(r), present);
      ASSERT_EQ(idx.rank_if_exists(r), present ? std::optional<uint32_t>(want_rank) : std::nullopt);
    }
    if (rows.size() > 10) {
      SelectCursor c = idx.select_cursor();
      // The ranks never decrease: with more than 10 rows, half the size is at least 5. The
      // repeated 0 checks that the cursor can answer the same rank twice.
      std::vector<uint32_t> ranks = {0, 0, 5, static_cast<uint32_t>(rows.size() / 2), static_cast<uint32_t>(rows.size() - 1)};
      for (uint32_t k : ranks) ASSERT_EQ(c.select(k), rows[k]);
    }
  }
}

TEST(OptionalIndex, DamagedBytesAreRefused) {
  auto good = write_optional({1, 5, 9, 70000}, 80000);
  EXPECT_IO_ERR(open_optional_index(OwnedBytes(hex_bytes("00"))), InvalidData, "Optional index is truncated");
  // The last two bytes are read as block count 0, which leaves a single 00 for the row count. It
  // lacks the high bit that ends a VInt, so the reader runs out of input.
  EXPECT_IO_ERR(open_optional_index(OwnedBytes(hex_bytes("00 00 00"))), InvalidData,
                "Reach end of buffer while reading VInt");
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<uint8_t> b(good.begin(), good.begin() + cut);
    auto r = open_optional_index(OwnedBytes(b));
    (void)r;  // must not crash; most cuts are refused
  }
  auto bad = good;
  bad[bad.size() - 2] = 9;  // block count beyond the bytes
  EXPECT_FALSE(open_optional_index(OwnedBytes(bad)).ok());
}

TEST(ColumnIndexBytes, FullOptionalMultivalued) {
  std::vector<uint8_t> out;
  VecWriter w(&out);
  EXPECT_EQ(*serialize_column_index(ColumnIndexInput::full(), w), 1u);
  EXPECT_EQ(out, hex_bytes("00"));
  out.clear();
  ColumnIndexInput opt;
  opt.cardinality = Cardinality::Optional;
  opt.rows = std::make_shared<VecSource<uint32_t>>(std::vector<uint32_t>{});
  opt.num_rows = 10;
  EXPECT_EQ(*serialize_column_index(opt, w), 4u);
  EXPECT_EQ(out, hex_bytes("01 8A 00 00"));

  // Rows 0, 1, 2 holding 2, 0 and 3 values.
  out.clear();
  ColumnIndexInput mv;
  mv.cardinality = Cardinality::Multivalued;
  mv.rows = std::make_shared<VecSource<uint32_t>>(std::vector<uint32_t>{0, 2});
  mv.num_rows = 3;
  // There is one start offset per row that has values, plus a final end: row 0 owns values 0 to 1
  // and row 2 owns values 2 to 4. Row 1 appears only by its absence from the row list.
  mv.start_offsets = std::make_shared<VecSource<uint32_t>>(std::vector<uint32_t>{0, 2, 5});
  auto n = serialize_column_index(mv, w);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, out.size());
  auto idx = open_column_index(OwnedBytes(out), 2);
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(column_index_value_row_ids(*idx, 0), (std::pair<uint32_t, uint32_t>{0, 2}));
  EXPECT_EQ(column_index_value_row_ids(*idx, 1), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(column_index_value_row_ids(*idx, 2), (std::pair<uint32_t, uint32_t>{2, 5}));
  EXPECT_EQ(idx->as_multivalued().num_docs(), 3u);
  EXPECT_FALSE(idx->has_value(1));
  // Rows 1 and 2 are asked for, and as row 1 is empty the value range is that of row 2.
  EXPECT_EQ(column_index_select(*idx, 1, 3), (std::pair<uint32_t, uint32_t>{2, 5}));
  // Value ids are replaced in place by their row ids, with repeats collapsed: 0 and 1 belong to
  // row 0, 3 and 4 to row 2.
  std::vector<uint32_t> ranks = {0, 1, 3, 4};
  column_index_select_batch(*idx, 0, ranks);
  EXPECT_EQ(ranks, (std::vector<uint32_t>{0, 2}));
  ranks = {2};
  column_index_select_batch(*idx, 0, ranks);
  EXPECT_EQ(ranks, (std::vector<uint32_t>{2}));

  // The same values in the version-1 layout: start offsets 0, 2, 2, 5 over every row.
  std::vector<uint8_t> v1 = {2};
  // The writer appends, so the cardinality byte already in v1 stays in front of the offsets.
  VecWriter w1(&v1);
  ASSERT_TRUE(serialize_u64_column_values(SpanSource<uint32_t>(std::vector<uint32_t>{0, 2, 2, 5}),
                                          START_OFFSET_CODECS, w1).ok());
  auto idx1 = open_column_index(OwnedBytes(v1), 1);
  ASSERT_TRUE(idx1.ok());
  // Here an empty row yields the empty range at its own offset, 2 to 2, while the newer layout
  // gives 0 to 0. Row 3 lies past the three rows and also gives 0 to 0.
  EXPECT_EQ(column_index_value_row_ids(*idx1, 1), (std::pair<uint32_t, uint32_t>{2, 2}));
  EXPECT_FALSE(idx1->has_value(1));
  EXPECT_EQ(column_index_value_row_ids(*idx1, 3), (std::pair<uint32_t, uint32_t>{0, 0}));
  ranks = {0, 1, 3, 4};
  column_index_select_batch(*idx1, 0, ranks);
  EXPECT_EQ(ranks, (std::vector<uint32_t>{0, 2}));

  EXPECT_IO_ERR(open_column_index(OwnedBytes(), 2), UnexpectedEof,
                "Failed to deserialize column index. Empty buffer.");
  EXPECT_IO_ERR(open_column_index(OwnedBytes(hex_bytes("03")), 2), InvalidData, "Invalid data");
  EXPECT_FALSE(open_column_index(OwnedBytes(hex_bytes("02 00 01")), 2).ok());
}

TEST(ColumnIndexOps, EmptyFullOptional) {
  ColumnIndex e = ColumnIndex::empty(5);
  std::vector<uint32_t> v = {1, 2};
  column_index_select_batch(e, 0, v);
  EXPECT_TRUE(v.empty());
  ColumnIndex f = ColumnIndex::full();
  v = {1, 2};
  column_index_select_batch(f, 0, v);
  EXPECT_EQ(v, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(column_index_select(f, 3, 9), (std::pair<uint32_t, uint32_t>{3, 9}));
  auto bytes = write_optional({2, 4, 6}, 8);
  bytes.insert(bytes.begin(), 1);
  auto o = open_column_index(OwnedBytes(bytes), 2);
  ASSERT_TRUE(o.ok());
  // Rows 4 and 6 are the second and third rows with a value, hence value ids 1 up to but excluding
  // 3. The row end 100 is past the 8 rows and is accepted.
  EXPECT_EQ(column_index_select(*o, 3, 100), (std::pair<uint32_t, uint32_t>{1, 3}));
  v = {1, 2};
  // The start row 3 does not shift the value ids: they still count from the beginning of the
  // column, so 1 and 2 map to rows 4 and 6.
  column_index_select_batch(*o, 3, v);
  EXPECT_EQ(v, (std::vector<uint32_t>{4, 6}));
}
