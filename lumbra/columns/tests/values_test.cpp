/*
 * Checks how integer columns are encoded, decoded and filtered. A block starts with a codec byte,
 * then holds minimum, gcd, amplitude and count as VInts, and then the codec's own data. The tests
 * fix these bytes for small inputs, compare each codec with the plain vector it was written from,
 * and follow typed views that store signed, floating-point and bool values as ordered u64 keys.
 * Range filters take inclusive value bounds and a half-open row range.
 */
#include <cmath>
#include <limits>
#include <random>

#include "lumbra/base/vint.h"
#include "lumbra/columns/column_values.h"
#include "test_util.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {

// The codec list limits what the serializer may choose from: a one-element list forces that codec,
// while a longer one lets the size estimates decide.
std::vector<uint8_t> write_block(const std::vector<uint64_t>& vals, std::span<const CodecType> codecs) {
  std::vector<uint8_t> out;
  SpanSource<uint64_t> src(vals);
  auto r = serialize_u64_column_values_vec(src, codecs, out);
  EXPECT_TRUE(r.ok());
  return out;
}

ColumnStats stats_of(const std::vector<uint64_t>& vals) {
  ColumnStatsBuilder b;
  for (auto v : vals) b.collect(v);
  return b.stats();
}

template <class T>
ColumnValuesPtr<T> open_vals(const std::vector<uint8_t>& bytes) {
  auto r = open_u64_column_values<T>(OwnedBytes(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return *r;
}

}  // namespace

TEST(ColumnStats, GcdMinMax) {
  struct Case { std::vector<uint64_t> vals; uint64_t gcd, min, max, amplitude; };
  // The gcd is taken over the distances between values, not the values themselves: 1000, 3000,
  // 7000 differ by 2000 and 4000, so the gcd is 2000 and the amplitude (7000 - 1000) / 2000 = 3.
  // Without any distance, as for no values or equal ones, the gcd is 1, which keeps the division
  // defined.
  for (const Case& c : {Case{{}, 1, 0, 0, 0}, Case{{9, 9, 9}, 1, 9, 9, 0}, Case{{1000, 3000, 7000}, 2000, 1000, 7000, 3},
                        Case{{5, 3}, 2, 3, 5, 1}, Case{{12, 30, 18}, 6, 12, 30, 3}, Case{{0, ~0ull}, ~0ull, 0, ~0ull, 1},
                        Case{{7, 7 + 6, 7 + 9, 7 + 3 * 35}, 3, 7, 112, 35}}) {
    auto s = stats_of(c.vals);
    EXPECT_EQ(s.gcd, c.gcd);
    EXPECT_EQ(s.min_value, c.min);
    EXPECT_EQ(s.max_value, c.max);
    EXPECT_EQ(s.amplitude(), c.amplitude);
    EXPECT_EQ(s.num_rows, c.vals.size());
  }
}

TEST(ValuesBlock, GoldenBytes) {
  // No values: bitpacked (estimate 4 < 8), min 0, gcd 1, amplitude 0, count 0.
  EXPECT_EQ(write_block({}, COLUMN_VALUE_CODECS), hex_bytes("00 80 81 80 80"));
  // One value 5.
  EXPECT_EQ(write_block({5}, COLUMN_VALUE_CODECS), hex_bytes("00 85 81 80 81"));

  // 1000 values 5,000,000 + 1000 i: blockwise linear wins through the gcd gain; body of 29 bytes.
  std::vector<uint64_t> ts;
  for (uint64_t i = 0; i < 1000; ++i) ts.push_back(5000000 + 1000 * i);
  auto blk = write_block(ts, COLUMN_VALUE_CODECS);
  // That is 1 codec byte, 10 bytes of statistics (4 for the minimum, 2 each for gcd, amplitude and
  // count), records of 7 and 8 bytes, and a 4-byte footer length.
  ASSERT_EQ(blk.size(), 30u);
  EXPECT_EQ(blk[0], 2);
  // After subtracting the minimum and dividing by 1000 the values are 0 to 999, a perfect line, so
  // the residuals take no bits. The second record starts at row 512, hence its intercept.
  std::vector<uint8_t> tail(blk.end() - 19, blk.end());
  // records: slope 2^32 (5 bytes), intercept 0, width 0; slope 2^32, intercept 512, width 0; footer 15.
  EXPECT_EQ(tail, hex_bytes("00 00 00 00 90 80 00  00 00 00 00 90 00 84 00  0F 00 00 00"));
  auto cv = open_vals<uint64_t>(blk);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(cv->get_val(i), ts[i]);
}

TEST(ValuesBlock, LinearChosenForRegularStartOffsets) {
  std::vector<uint32_t> offs;
  for (uint32_t i = 0; i < 600; ++i) offs.push_back(3 * i);
  std::vector<uint8_t> out;
  VecWriter w(&out);
  ASSERT_TRUE(serialize_u64_column_values(SpanSource<uint32_t>(offs), START_OFFSET_CODECS, w).ok());
  // Dividing by the gcd 3 leaves 0 to 599. The 13 bytes are 6 of statistics, 5 for the slope, 1
  // for the intercept and 1 for the residual width 0.
  ASSERT_EQ(out.size(), 1u + 13u);
  EXPECT_EQ(out[0], 1);
  auto cv = open_vals<uint32_t>(out);
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(cv->get_val(i), offs[i]);

  // One outlier sets the width for the whole column: a residual of 1000 needs 10 bits, and 600 *
  // 10 / 8 = 750 bytes come on top of the 13.
  offs[550] += 1000;
  out.clear();
  ASSERT_TRUE(serialize_u64_column_values(SpanSource<uint32_t>(offs), START_OFFSET_CODECS, w).ok());
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out.size(), 1u + 763u);
  cv = open_vals<uint32_t>(out);
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(cv->get_val(i), offs[i]);

  // 511 entries: linear not applicable.
  offs.assign(511, 0);
  for (uint32_t i = 0; i < 511; ++i) offs[i] = 3 * i;
  out.clear();
  ASSERT_TRUE(serialize_u64_column_values(SpanSource<uint32_t>(offs), START_OFFSET_CODECS, w).ok());
  EXPECT_EQ(out[0], 0);
}

TEST(Line, FitExamples) {
  Line one = Line::fit(std::vector<uint64_t>{42});
  EXPECT_EQ(one, (Line{0, 0}));
  Line down = Line::fit(std::vector<uint64_t>{100, 90, 80});
  // The slope is a 32.32 fixed-point number held in an unsigned word. The complement of 10 * 2^32
  // is one less than -10 * 2^32, so rounding down gives -11 at position 1 and -21 at position 2,
  // and the line runs one below the values 90 and 80.
  EXPECT_EQ(down.slope, ~(10ull << 32));
  EXPECT_EQ(down.intercept, 100u);
  EXPECT_EQ(down.eval(1), 89u);
  EXPECT_EQ(down.eval(2), 79u);
  std::vector<uint64_t> up;
  for (uint64_t i = 0; i < 512; ++i) up.push_back(10 * i);
  Line l = Line::fit(up);
  EXPECT_EQ(l.slope, 10ull << 32);
  for (uint32_t i = 0; i < 512; ++i) EXPECT_EQ(l.eval(i), up[i]);
  // A step of 2^32 per row is too steep for this slope format, and the fit falls back to a flat
  // line.
  EXPECT_EQ(Line::fit(std::vector<uint64_t>{0, 1ull << 32}).slope, 0u);
}

TEST(ValuesBlock, OpenErrors) {
  EXPECT_IO_ERR(open_u64_column_values<uint64_t>(OwnedBytes()), InvalidData, "Failed to read codec type");
  EXPECT_IO_ERR(open_u64_column_values<uint64_t>(OwnedBytes(hex_bytes("03 80 81 80 80"))), InvalidData,
                "Failed to read codec type");
  EXPECT_IO_ERR(open_u64_column_values<uint64_t>(OwnedBytes(hex_bytes("00 80 80 80 80"))), InvalidData,
                "GCD of 0 is forbidden");
  EXPECT_IO_ERR(open_u64_column_values<uint64_t>(OwnedBytes(hex_bytes("00 80 81"))), InvalidData,
                "Reach end of buffer while reading VInt");
  // The statistics are complete and two more VInts follow for the slope and intercept, but the
  // input ends before the residual width.
  EXPECT_IO_ERR(open_u64_column_values<uint64_t>(OwnedBytes(hex_bytes("01 80 81 80 80 80 80"))), UnexpectedEof,
                "failed to fill whole buffer");
  // Count above 2^32 - 1 keeps its low 32 bits.
  std::vector<uint8_t> b = {0x00, 0x80, 0x81, 0x80};
  vint::append_u64(b, (1ull << 32) + 2);
  auto cv = open_vals<uint64_t>(b);
  EXPECT_EQ(cv->num_vals(), 2u);
}

TEST(ValuesBlock, EveryCodecRoundTripsAndFiltersLikeAScan) {
  std::mt19937_64 rng(1);
  std::vector<std::vector<uint64_t>> datasets;
  {
    std::vector<uint64_t> v(3000);
    for (auto& x : v) x = rng() % 1000;
    datasets.push_back(v);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 1000000 + 17 * i + rng() % 5;  // slowly rising
    datasets.push_back(v);
    // Values close to 2^64 with a negative slope exercise the wrapping arithmetic of the line
    // codecs.
    for (size_t i = 0; i < v.size(); ++i) v[i] = ~0ull - 3 * i;  // falling near the top
    datasets.push_back(v);
    for (auto& x : v) x = rng();  // full width
    datasets.push_back(v);
    for (auto& x : v) x = 40 + 8 * (rng() % 64);  // gcd 8
    datasets.push_back(v);
    // 1,025 values are two blocks of 512 plus a last block with a single value.
    datasets.push_back(std::vector<uint64_t>(1025, 77));
  }
  for (size_t d = 0; d < datasets.size(); ++d) {
    const auto& vals = datasets[d];
    for (CodecType c : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
      CodecType one[] = {c};
      auto bytes = write_block(vals, one);
      ASSERT_EQ(bytes[0], static_cast<uint8_t>(c));
      auto cv = open_vals<uint64_t>(bytes);
      ASSERT_EQ(cv->num_vals(), vals.size());
      auto s = stats_of(vals);
      EXPECT_EQ(cv->min_value(), s.min_value);
      EXPECT_EQ(cv->max_value(), s.max_value);
      for (uint32_t i = 0; i < vals.size(); ++i) ASSERT_EQ(cv->get_val(i), vals[i]) << d << " codec " << int(c);
      const uint32_t n = static_cast<uint32_t>(vals.size());
      // The indexes are unsorted and lie on both sides of the 512-value block edge. Index 1024 is
      // valid for the shortest dataset too, where it is the last one.
      std::vector<uint32_t> idx = {5, 0, n - 1, 1024, 511, 512, 7};
      std::vector<uint64_t> got(idx.size());
      cv->get_vals(idx, got);
      for (size_t k = 0; k < idx.size(); ++k) ASSERT_EQ(got[k], vals[idx[k]]);
      std::vector<uint64_t> run(10);
      // In the 1,025-value dataset this run goes from row 1015 to 1024 and so crosses into the
      // last block.
      cv->get_consecutive_vals(n - 10, run);
      for (size_t k = 0; k < 10; ++k) ASSERT_EQ(run[k], vals[n - 10 + k]);
      for (int q = 0; q < 20; ++q) {
        uint64_t a = vals[rng() % vals.size()], b = vals[rng() % vals.size()];
        if (q % 5 == 0) std::swap(a, b);  // sometimes an empty range
        // The end can lie far beyond the last row. The filter has to stop at the number of values,
        // as the reference scan does with its min.
        uint32_t first = static_cast<uint32_t>(rng() % vals.size()), end = first + static_cast<uint32_t>(rng() % 4000);
        std::vector<uint32_t> out;
        cv->row_ids_in_value_range(a, b, first, end, out);
        std::vector<uint32_t> want;
        for (uint32_t r = first; r < std::min<uint32_t>(end, vals.size()); ++r)
          if (vals[r] >= a && vals[r] <= b) want.push_back(r);
        ASSERT_EQ(out, want) << d << " codec " << int(c);
      }
    }
  }
}

TEST(ValuesBlock, BitpackedFilterBoundsInPackedDomain) {
  std::vector<uint64_t> vals = {100, 110, 120, 130, 140, 150};
  CodecType bp[] = {CodecType::Bitpacked};
  auto cv = open_vals<uint64_t>(write_block(vals, bp));
  auto q = [&](uint64_t a, uint64_t b, uint32_t f = 0, uint32_t e = 100) {
    // The leftover 99 proves that the filter replaces what is in the output vector, even when
    // nothing matches.
    std::vector<uint32_t> out{99};
    cv->row_ids_in_value_range(a, b, f, e, out);
    return out;
  };
  // Stored values are (v - 100) / 10, so the lower bound is rounded up (5 / 10 becomes 1) and the
  // upper one down (34 / 10 becomes 3). Rounding the other way would let in 100 or 140.
  EXPECT_EQ(q(105, 134), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(q(95, 100), (std::vector<uint32_t>{0}));
  // The range ends below the minimum, so subtracting 100 from its upper bound would wrap around.
  // It has to come out as no match.
  EXPECT_EQ(q(0, 99), std::vector<uint32_t>{});
  EXPECT_EQ(q(200, 150), std::vector<uint32_t>{});
  EXPECT_EQ(q(0, 1000, 3, 3), std::vector<uint32_t>{});
  EXPECT_EQ(q(150, 150), (std::vector<uint32_t>{5}));
}

TEST(Mappings, OrderPreservingForms) {
  // Flipping the sign bit makes unsigned order equal signed order: the smallest i64 becomes 0 and
  // -1 lands just below 0.
  EXPECT_EQ(MapU64ToI64::inverse(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(MapU64ToI64::inverse(-1), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(MapU64ToI64::inverse(0), 0x8000000000000000ull);
  EXPECT_EQ(MapU64ToI64::inverse(std::numeric_limits<int64_t>::max()), ~0ull);
  EXPECT_EQ(MapU64ToF64::inverse(0.0), 0x8000000000000000ull);
  // Non-negative doubles get their sign bit set and negative ones have all bits inverted, which
  // reverses their order. That places -0.0 directly below 0.0.
  EXPECT_EQ(MapU64ToF64::inverse(-0.0), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(MapU64ToF64::inverse(-INFINITY), 0x000FFFFFFFFFFFFFull);
  EXPECT_EQ(MapU64ToF64::inverse(INFINITY), 0xFFF0000000000000ull);
  std::mt19937_64 rng(2);
  for (int i = 0; i < 1000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    uint64_t back;
    double rt = MapU64ToF64::forward(MapU64ToF64::inverse(d));
    // Bits are compared instead of doubles because a NaN is unequal to itself and -0.0 == 0.0
    // would hide a lost sign.
    std::memcpy(&back, &rt, 8);
    ASSERT_EQ(back, bits);
    int64_t a = static_cast<int64_t>(rng()), b = static_cast<int64_t>(rng());
    ASSERT_EQ(a < b, MapU64ToI64::inverse(a) < MapU64ToI64::inverse(b));
  }
  EXPECT_TRUE(MapU64ToBool::forward(2));
  EXPECT_EQ(MapU64ToRowId::forward((1ull << 32) + 5), 5u);
  // Conversion from double truncates toward zero, turns NaN into 0 and clamps values outside the
  // integer range to its nearest end.
  EXPECT_EQ(MapI64AsF64::inverse(2.9), 2);
  EXPECT_EQ(MapI64AsF64::inverse(-1.5), -1);
  EXPECT_EQ(MapI64AsF64::inverse(NAN), 0);
  EXPECT_EQ(MapI64AsF64::inverse(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MapU64AsF64::inverse(-3.0), 0u);
}

TEST(Mappings, TypedViewsFilterThroughStoredOrder) {
  std::vector<int64_t> ivals = {-7, -5, 0, 5, 6, std::numeric_limits<int64_t>::min()};
  std::vector<uint64_t> stored;
  for (auto v : ivals) stored.push_back(MapU64ToI64::inverse(v));
  auto iv = open_vals<int64_t>(write_block(stored, COLUMN_VALUE_CODECS));
  std::vector<uint32_t> out;
  iv->row_ids_in_value_range(-5, 5, 0, 10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(iv->min_value(), std::numeric_limits<int64_t>::min());

  std::vector<double> dvals = {-0.0, 0.0, -1.0, 2.5, NAN};
  stored.clear();
  for (auto v : dvals) stored.push_back(MapU64ToF64::inverse(v));
  auto fv = open_vals<double>(write_block(stored, COLUMN_VALUE_CODECS));
  out.clear();
  // The two zeros have neighbouring keys, so this range matches exactly them. The NaN has a key
  // outside the range and is not returned.
  fv->row_ids_in_value_range(-0.0, 0.0, 0, 10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1}));

  auto bv = open_vals<bool>(write_block({0, 1, 1, 0}, COLUMN_VALUE_CODECS));
  out.clear();
  // With the bounds reversed the range is empty, though both values occur in the column.
  bv->row_ids_in_value_range(true, false, 0, 10, out);
  EXPECT_TRUE(out.empty());
  bv->row_ids_in_value_range(false, true, 0, 10, out);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_FALSE(bv->min_value());

  // A u64 view over a bool column maps [2, 5] to [true, true].
  MappedColumnValues<uint64_t, bool, Inverted<MapU64ToBool>> u64_of_bool(bv);
  out.clear();
  u64_of_bool.row_ids_in_value_range(2, 5, 0, 10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));
}

TEST(ColumnValuesApi, BatchContractsAndVecColumn) {
  VecColumn v({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  std::vector<uint32_t> idx3 = {0, 1, 2};
  std::vector<uint64_t> out4(4);
  EXPECT_FAULT(v.get_vals(idx3, out4), "assertion failed: indexes.len() == output.len()");
  // Indexes may repeat and need no order; output slot k belongs to idx5[k].
  std::vector<uint32_t> idx5 = {9, 0, 3, 3, 1};
  std::vector<std::optional<uint64_t>> opt(5);
  v.get_optional_vals(idx5, opt);
  EXPECT_EQ(opt[0], 10u);
  EXPECT_EQ(opt[4], 2u);
  std::vector<uint64_t> two(2), three(3);
  v.get_consecutive_vals(8, two);
  EXPECT_EQ(two, (std::vector<uint64_t>{9, 10}));
  // Rows 8 to 10 would be needed, but the column ends at row 9, so the call faults instead of
  // filling the slice partly.
  EXPECT_FAULT(v.get_consecutive_vals(8, three), "out of range");
  EXPECT_FAULT(v.get_val(10), "index out of bounds");
  VecColumn empty({});
  EXPECT_EQ(empty.num_vals(), 0u);
  EXPECT_EQ(empty.min_value(), 0u);
  EXPECT_FALSE(empty.iter().next().has_value());
  auto it = v.iter();
  // Skipping 8 of the 10 values leaves 9 and 10, and after next has returned 9 one value remains.
  it.skip(8);
  EXPECT_EQ(it.next(), 9u);
  EXPECT_EQ(it.remaining(), 1u);
}
