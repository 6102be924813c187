/*
 * Checks the compact space, which cuts large unused gaps out of a set of 128-bit values and
 * numbers what is left from 1, and the column block built on it. The first two cases compare
 * ranges and codes worked out by hand. The block cases get their bytes from write128 and reopen
 * them as IP addresses or as compact codes. The random case holds both views against a plain scan
 * of the same values, so the scan is the reference.
 */
#include <random>
#include <set>

#include "lumbra/columns/compact_space.h"
#include "test_util.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {
constexpr u128 kMax = ~u128{0};

std::vector<uint8_t> write128(const std::vector<u128>& vals) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(serialize_u128_column_values_vec(SpanSource<u128>(vals), out).ok());
  return out;
}
}  // namespace

TEST(CompactSpace, WorkedExampleDependsOnTotal) {
  std::set<u128> vals = {10, 11, 12, 1000, 1002, 5000};
  CompactSpace many = compact_space_from_values(vals, 100, 36);
  ASSERT_EQ(many.ranges.size(), 3u);
  // Codes run on from range to range: 10..12 takes 1 to 3, 1000..1002 takes 4 to 6 with the
  // unstored 1001 included, and 5000 takes 7.
  EXPECT_EQ(many.ranges[0], (CompactRange{10, 12, 1}));
  EXPECT_EQ(many.ranges[1], (CompactRange{1000, 1002, 4}));
  EXPECT_EQ(many.ranges[2], (CompactRange{5000, 5000, 7}));
  EXPECT_EQ(many.amplitude(), 7u);
  EXPECT_EQ(many.value_to_compact(1002).value, 6u);
  EXPECT_FALSE(many.value_to_compact(2000).found);
  // For a value inside a gap the result is not a code but the index of the next range, here
  // ranges[2].
  EXPECT_EQ(many.value_to_compact(2000).value, 2u);
  std::vector<uint8_t> ser;
  many.serialize(ser);
  // 0x83 is the count 3, with the high bit marking the last byte of a number. Distances from the
  // previous end alternate with range widths: 5C 87 is 92 + 7 * 128 = 988 = 1000 - 12.
  EXPECT_EQ(ser, hex_bytes("83 8A 82 5C 87 82 1E 9F 80"));
  CompactSpace few = compact_space_from_values(vals, 6, 36);
  ASSERT_EQ(few.ranges.size(), 1u);
  EXPECT_EQ(few.ranges[0], (CompactRange{10, 5000, 1}));
  // With a total of 6 the gaps stay in, so the range spans 5000 - 10 + 1 = 4991 codes.
  EXPECT_EQ(few.amplitude(), 4991u);
}

TEST(CompactSpace, EdgeSpaces) {
  CompactSpace ends = compact_space_from_values({0, kMax}, 2, 36);
  ASSERT_EQ(ends.ranges.size(), 2u);
  EXPECT_EQ(ends.ranges[0], (CompactRange{0, 0, 1}));
  EXPECT_EQ(ends.ranges[1], (CompactRange{kMax, kMax, 2}));
  CompactSpace near = compact_space_from_values({5, 8}, 100, 36);
  EXPECT_EQ(near.ranges.size(), 1u);
  EXPECT_EQ(near.amplitude(), 4u);
  // The total decides whether this pair is split: 2 keeps 5..9 whole, 100 cuts it in two.
  EXPECT_EQ(compact_space_from_values({5, 9}, 2, 36).ranges.size(), 1u);
  CompactSpace split = compact_space_from_values({5, 9}, 100, 36);
  ASSERT_EQ(split.ranges.size(), 2u);
  EXPECT_EQ(split.ranges[1], (CompactRange{9, 9, 2}));
  // An empty set still yields a range, so ranges[0] exists.
  CompactSpace none = compact_space_from_values({}, 0, 36);
  EXPECT_EQ(none.ranges[0], (CompactRange{0, 0, 1}));
  EXPECT_FAULT(compact_space_from_gaps({Gap{5, 10}, Gap{10, 20}}), "overlapping or adjacent ranges detected");
}

TEST(CompactSpaceBlock, EmptyAndSingleValue) {
  auto bytes = write128({});
  auto ip = open_u128_ip_column_values(OwnedBytes(bytes));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ((*ip)->num_vals(), 0u);
  EXPECT_EQ((*ip)->min_value(), Ipv6Addr{});
  auto cu = open_u128_compact_column_values(OwnedBytes(bytes));
  EXPECT_EQ((*cu)->min_value(), 1u);
  EXPECT_EQ((*cu)->max_value(), 1u);
  // One value 20 times: width 1, ceil(20/8) = 3 packed bytes of ones.
  auto one = write128(std::vector<u128>(20, 77));
  // 0x94 is the count 20 with the end bit set; the byte after it is the codec code.
  EXPECT_EQ(one[0], 0x94);
  EXPECT_EQ(one[1], 1);
  EXPECT_EQ(std::vector<uint8_t>(one.begin() + 2, one.begin() + 5), hex_bytes("FF FF 0F"));
}

TEST(CompactSpaceBlock, RoundTripAndFiltersLikeAScan) {
  std::mt19937_64 rng(8);
  std::vector<u128> pool = {0, kMax, 1, 2, 3};
  for (int i = 0; i < 40; ++i) pool.push_back((static_cast<u128>(rng()) << 64) | rng());
  for (int i = 0; i < 40; ++i) pool.push_back(1000 + rng() % 300);
  std::vector<u128> vals;
  for (int i = 0; i < 2000; ++i) vals.push_back(pool[rng() % pool.size()]);
  auto bytes = write128(vals);
  auto ip = *open_u128_ip_column_values(OwnedBytes(bytes));
  auto cu = *open_u128_compact_column_values(OwnedBytes(bytes));
  ASSERT_EQ(ip->num_vals(), vals.size());
  for (uint32_t i = 0; i < vals.size(); ++i) ASSERT_EQ(ip->get_val(i).to_u128(), vals[i]);
  for (int q = 0; q < 200; ++q) {
    // The shifts by one put bounds just beside stored values, where they can fall into a removed
    // gap. At 0 and kMax they wrap around, and the scan uses the same wrapped bounds.
    u128 a = pool[rng() % pool.size()] + (q % 3) - 1, b = pool[rng() % pool.size()] + (q % 2);
    // end can reach 1999 + 2999 = 4998, so the reader has to stop at row 2000 as the scan does.
    const uint32_t first = static_cast<uint32_t>(rng() % 2000), end = first + static_cast<uint32_t>(rng() % 3000);
    std::vector<uint32_t> out;
    ip->row_ids_in_value_range(Ipv6Addr::from_u128(a), Ipv6Addr::from_u128(b), first, end, out);
    std::vector<uint32_t> want;
    for (uint32_t r = first; r < std::min<uint32_t>(end, 2000); ++r)
      if (vals[r] >= a && vals[r] <= b) want.push_back(r);
    ASSERT_EQ(out, want) << q;
    // Compact view: the same rows for the compact codes of two stored values.
    const uint32_t ra = static_cast<uint32_t>(rng() % 2000), rb = static_cast<uint32_t>(rng() % 2000);
    std::vector<uint32_t> cout, cwant;
    // Codes keep the order of the values, so both ranges select the same rows. If the first value
    // is the larger one, both lists are empty.
    const uint64_t ca = cu->get_val(ra), cb = cu->get_val(rb);
    cu->row_ids_in_value_range(ca, cb, 0, 2000, cout);
    for (uint32_t r = 0; r < 2000; ++r)
      if (vals[r] >= vals[ra] && vals[r] <= vals[rb]) cwant.push_back(r);
    ASSERT_EQ(cout, cwant);
  }
  // Both bounds inside one removed gap: the output keeps what it held.
  std::vector<uint32_t> keep = {42};
  std::vector<u128> two_vals;
  for (int i = 0; i < 50; ++i) two_vals.push_back(i % 2 ? 10 : 100000);
  auto small = *open_u128_ip_column_values(OwnedBytes(write128(two_vals)));
  small->row_ids_in_value_range(Ipv6Addr::from_u128(200), Ipv6Addr::from_u128(300), 0, 50, keep);
  EXPECT_EQ(keep, (std::vector<uint32_t>{42}));
}

TEST(CompactSpaceBlock, DamagedBlocks) {
  auto bytes = write128({1, 2, 3});
  auto b2 = bytes;
  b2[1] = 2;
  EXPECT_IO_ERR(open_u128_ip_column_values(OwnedBytes(b2)), InvalidData, "Unknown code `2.`");
  std::vector<uint8_t> short_footer = {0x83, 0x01, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_IO_ERR(open_u128_ip_column_values(OwnedBytes(short_footer)), UnexpectedEof, "failed to fill whole buffer");
  // Neither byte has the high bit that ends a VInt.
  EXPECT_IO_ERR(open_u128_ip_column_values(OwnedBytes(hex_bytes("00 00"))), InvalidData,
                "Reach end of buffer while reading VInt");
  // A shortened block may open or fail; either is accepted as long as nothing crashes. The empty
  // prefix is included.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = open_u128_ip_column_values(OwnedBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)));
    if (r.ok()) (void)(*r)->num_vals();
  }
}
