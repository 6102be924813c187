/*
 * Checks that merging columnar segments gives the same result as writing the merged rows directly.
 * The first tests feed small hand-built column indexes and a row order to the index merge and look
 * at the cardinality, rows and start offsets that come out. The later ones write whole segments,
 * open them as readers, merge them and compare bytes, column types or dictionary terms. A row
 * order is either stacked, where segments follow one another, or shuffled, where each merged row
 * names its segment and row and deletions come as one optional bitset per segment.
 */
#include <map>
#include <random>

#include "lumbra/columns/columnar_writer.h"
#include "lumbra/columns/merge.h"
#include "test_util.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {

std::vector<uint32_t> walk_all(const Source<uint32_t>& s) {
  std::vector<uint32_t> out;
  // A source hands out its values in chunks, so they are appended one span at a time to get a list
  // that can be compared.
  s.walk([&](std::span<const uint32_t> v) { out.insert(out.end(), v.begin(), v.end()); });
  return out;
}

ColumnIndex optional_index(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  std::vector<uint8_t> b;
  VecWriter w(&b);
  EXPECT_TRUE(serialize_optional_index(SpanSource<uint32_t>(rows), num_rows, w).ok());
  return ColumnIndex::optional(*open_optional_index(OwnedBytes(b)));
}

// The starts need one entry more than the rows: starts[k] to starts[k + 1] is the value range of
// rows[k]. Opening the written bytes again gives the merge the same kind of index that a stored
// column has.
ColumnIndex multivalued_index(const std::vector<uint32_t>& rows, uint32_t num_rows, const std::vector<uint32_t>& starts) {
  std::vector<uint8_t> b;
  VecWriter w(&b);
  ColumnIndexInput in;
  in.cardinality = Cardinality::Multivalued;
  in.rows = std::make_shared<VecSource<uint32_t>>(rows);
  in.num_rows = num_rows;
  in.start_offsets = std::make_shared<VecSource<uint32_t>>(starts);
  EXPECT_TRUE(serialize_column_index(in, w).ok());
  return *open_column_index(OwnedBytes(b), 2);
}

std::vector<uint8_t> to_bytes(ColumnarWriter& w, uint32_t rows) {
  std::vector<uint8_t> out;
  VecWriter vw(&out);
  EXPECT_TRUE(w.serialize(rows, vw).ok());
  return out;
}

}  // namespace

TEST(MergeColumnIndex, StackedCases) {
  std::vector<ColumnIndex> none;
  auto order0 = MergeRowOrder::stacked({});
  EXPECT_EQ(merge_column_index(none, order0).cardinality, Cardinality::Full);
  EXPECT_EQ(order0.num_rows(), 0u);

  std::vector<ColumnIndex> three = {ColumnIndex::full(), ColumnIndex::empty(2), optional_index({1, 3}, 4)};
  // The numbers are cumulative row ends, so the segments hold 3, 2 and 4 rows. The third one
  // starts at merged row 5, which turns its rows 1 and 3 into 6 and 8, and the column-less second
  // segment leaves 3 and 4 without a value.
  auto order = MergeRowOrder::stacked({3, 5, 9});
  auto in = merge_column_index(three, order);
  EXPECT_EQ(in.cardinality, Cardinality::Optional);
  EXPECT_EQ(in.num_rows, 9u);
  EXPECT_EQ(walk_all(*in.rows), (std::vector<uint32_t>{0, 1, 2, 6, 8}));

  std::vector<ColumnIndex> zero_rows = {ColumnIndex::full(), ColumnIndex::empty(0)};
  // Equal ends give the second segment zero rows. With no row left without a value, the absent
  // column does not turn the result into Optional.
  EXPECT_EQ(merge_column_index(zero_rows, MergeRowOrder::stacked({3, 3})).cardinality, Cardinality::Full);

  std::vector<ColumnIndex> mv = {multivalued_index({0, 2}, 3, {0, 2, 3}), ColumnIndex::full()};
  auto order2 = MergeRowOrder::stacked({3, 5});
  auto in2 = merge_column_index(mv, order2);
  EXPECT_EQ(in2.cardinality, Cardinality::Multivalued);
  EXPECT_EQ(walk_all(*in2.rows), (std::vector<uint32_t>{0, 2, 3, 4}));
  // Segment 0 adds 2 values for row 0 and 1 for row 2. The full segment adds one for each of its
  // two rows, so the offsets go on from 3 to 4 and 5.
  EXPECT_EQ(walk_all(*in2.start_offsets), (std::vector<uint32_t>{0, 2, 3, 4, 5}));
}

TEST(MergeColumnIndex, ShuffledCases) {
  // Segment 0 optional {2} with only row 2 alive, segment 1 full: merged Full.
  std::vector<ColumnIndex> idx = {optional_index({2}, 3), ColumnIndex::full()};
  std::vector<std::optional<AliveBitSet>> alive;
  alive.push_back(AliveBitSet::for_test_from_deleted({0, 1}, 3));
  alive.push_back(std::nullopt);
  auto order = MergeRowOrder::shuffled({{1, 0}, {0, 2}, {1, 1}}, std::move(alive));
  EXPECT_EQ(merge_column_index(idx, order).cardinality, Cardinality::Full);

  // Multivalued: (0,1), (1,0), (0,0) where segment 0 row 0 holds 3 values and row 1 none.
  std::vector<ColumnIndex> mv = {multivalued_index({0}, 2, {0, 3}), ColumnIndex::full()};
  auto order2 = MergeRowOrder::shuffled({{0, 1}, {1, 0}, {0, 0}}, {std::nullopt, std::nullopt});
  auto in = merge_column_index(mv, order2);
  EXPECT_EQ(in.cardinality, Cardinality::Multivalued);
  EXPECT_EQ(in.num_rows, 3u);
  // Merged row 0 comes from the row without values and is therefore not listed. Row 1 brings one
  // value and row 2 brings three, giving the offsets 0, 1 and 1 + 3 = 4.
  EXPECT_EQ(walk_all(*in.rows), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(walk_all(*in.start_offsets), (std::vector<uint32_t>{0, 1, 4}));

  // Every row of a segment deleted: it contributes Full; a segment lacking the column but with
  // rows and no deletions gives Optional.
  std::vector<std::optional<AliveBitSet>> dead;
  dead.push_back(AliveBitSet::for_test_from_deleted({0, 1, 2}, 3));
  dead.push_back(std::nullopt);
  std::vector<ColumnIndex> idx3 = {optional_index({1}, 3), ColumnIndex::full()};
  EXPECT_EQ(merge_column_index(idx3, MergeRowOrder::shuffled({{1, 0}}, std::move(dead))).cardinality,
            Cardinality::Full);
  std::vector<ColumnIndex> idx4 = {ColumnIndex::full(), ColumnIndex::empty(4)};
  // The order takes no row from segment 1, yet the result is Optional: the cardinality follows
  // from the segments' indexes and deletions, not from which rows the order lists.
  EXPECT_EQ(merge_column_index(idx4, MergeRowOrder::shuffled({{0, 0}}, {std::nullopt, std::nullopt})).cardinality,
            Cardinality::Optional);
}

namespace {

// One segment's rows: per row, the values of each column.
struct Row {
  std::vector<int64_t> i;
  std::vector<uint64_t> u;
  std::vector<double> f;
  std::vector<std::string> s;
  std::vector<std::string> by;
  std::vector<Ipv6Addr> ip;
  std::optional<bool> b;
};

// Writes one row's values under the given row id. The merge test uses it both for the segments and
// for the directly written file, so the two sides differ only in row ids and grouping. Strings and
// byte strings share the column name "s", which makes the merge keep two columns of different
// types under one name.
void record(ColumnarWriter& w, uint32_t r, const Row& row) {
  for (auto v : row.i) w.record_numerical(r, "i", NumericalValue::from_i64(v));
  for (auto v : row.u) w.record_numerical(r, "u", NumericalValue::from_u64(v));
  for (auto v : row.f) w.record_numerical(r, "f", NumericalValue::from_f64(v));
  for (auto& v : row.s) w.record_str(r, "s", v);
  for (auto& v : row.by)
    w.record_bytes(r, "s", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  for (auto& v : row.ip) w.record_ip_addr(r, "ip", v);
  if (row.b) w.record_bool(r, "b", *row.b);
}

// The flavour decides the shape of the columns. Flavour 0 gives at most one value per row in each
// column, flavour 1 adds second values to i and s, and flavour 2 adds second values to u and
// leaves out b. Merging segments of different flavours thus mixes cardinalities and, with flavour
// 2, includes a segment that lacks a column.
std::vector<Row> random_rows(std::mt19937& rng, uint32_t n, int flavour) {
  std::vector<Row> rows(n);
  const std::vector<std::string> words = {"apple", "fig", "pear", "plum", "", "kiwi"};
  for (auto& r : rows) {
    // The cast comes before the subtraction because the generator's result is unsigned and would
    // wrap below zero. The values run from -100 to 99.
    if (rng() % 4) r.i.push_back(static_cast<int64_t>(rng() % 200) - 100);
    if (flavour == 1 && rng() % 3 == 0) r.i.push_back(7);
    // Multiples of 1000 share a large common divisor, which the extra values 0 to 2 of flavour 2
    // can break.
    r.u.push_back(1000 * (rng() % 50));
    if (flavour == 2 && rng() % 2) r.u.push_back(rng() % 3);
    // Quarters are exact in binary floating point, so no rounding can disturb the byte comparison.
    if (rng() % 5 == 0) r.f.push_back(static_cast<double>(rng() % 100) / 4.0);
    if (rng() % 3) r.s.push_back(words[rng() % words.size()]);
    if (flavour == 1) r.s.push_back(words[rng() % 3]);
    if (rng() % 2) r.by.push_back(words[rng() % words.size()]);
    // The shift binds tighter than the bitwise or, so the draw below 4 lands at bit 90 and the
    // draw below 9 in the lowest bits. Addresses therefore differ in both 64-bit halves.
    if (rng() % 2) r.ip.push_back(Ipv6Addr::from_u128(static_cast<u128>(rng() % 4) << 90 | (rng() % 9)));
    if (flavour != 2) r.b = rng() % 2;
  }
  return rows;
}

}  // namespace

TEST(MergeColumnar, EqualsWritingTheMergedRowsDirectly) {
  // The fixed seed makes a failing round repeatable. Over six rounds the last segment takes each
  // flavour twice, once with a stacked order (even rounds) and once with a shuffled one (odd
  // rounds): flavour 1, for example, in rounds 4 and 1.
  std::mt19937 rng(31);
  for (int round = 0; round < 6; ++round) {
    const bool shuffled = round % 2 == 1;
    // The third segment has no rows, so the merge must also cope with an empty file between
    // others.
    std::vector<std::vector<Row>> segs = {random_rows(rng, 300, 0), random_rows(rng, 150, 1), random_rows(rng, 0, 0),
                                          random_rows(rng, 200, round % 3)};
    std::vector<std::vector<uint8_t>> files;
    std::vector<ColumnarReader> readers;
    for (auto& seg : segs) {
      ColumnarWriter w;
      w.record_column_type("u", ColumnType::U64, false);
      for (uint32_t r = 0; r < seg.size(); ++r) record(w, r, seg[r]);
      files.push_back(to_bytes(w, static_cast<uint32_t>(seg.size())));
    }
    for (auto& f : files) readers.push_back(*ColumnarReader::open(OwnedBytes(f)));

    ColumnarWriter direct;
    direct.record_column_type("u", ColumnType::U64, false);
    // The type of u is fixed as U64 in the segments, in the direct file and here, so that it does
    // not hang on which values happen to survive.
    std::vector<std::pair<std::string, ColumnType>> required = {{"u", ColumnType::U64}};
    std::optional<MergeRowOrder> order;
    uint32_t out_rows = 0;
    if (!shuffled) {
      order = stacked_row_order(readers);
      // The post-increment numbers the merged rows from 0 in segment order, and the final count is
      // the row total that the direct file is serialized with.
      for (auto& seg : segs)
        for (auto& row : seg) record(direct, out_rows++, row);
    } else {
      std::vector<std::optional<AliveBitSet>> alive;
      std::vector<std::vector<uint32_t>> alive_rows(segs.size());
      for (size_t s = 0; s < segs.size(); ++s) {
        std::vector<uint32_t> deleted;
        for (uint32_t r = 0; r < segs[s].size(); ++r) {
          // Segment 0 keeps its rows and gets no bitset, which covers the mix of segments with and
          // without deletions in one merge.
          if (s != 0 && rng() % 3 == 0) deleted.push_back(r);
          else alive_rows[s].push_back(r);
        }
        if (s == 0) alive.push_back(std::nullopt);
        else alive.push_back(AliveBitSet::for_test_from_deleted(deleted, static_cast<uint32_t>(segs[s].size())));
      }
      // Position in this list is the merged row id. It must name each alive row once and no
      // deleted row, or it would disagree with the bitsets handed over below.
      std::vector<RowAddr> n2o;
      for (size_t s = 0; s < segs.size(); ++s)
        for (uint32_t r : alive_rows[s]) n2o.push_back({static_cast<uint32_t>(s), r});
      std::shuffle(n2o.begin(), n2o.end(), rng);
      // Recording follows the shuffled list, so merged row k is the same source row in both files.
      for (const RowAddr& a : n2o) record(direct, out_rows++, segs[a.segment][a.row]);
      order = MergeRowOrder::shuffled(n2o, std::move(alive));
    }
    std::vector<uint8_t> merged;
    VecWriter mw(&merged);
    auto r = merge_columnar(readers, required, std::move(*order), mw);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto want = to_bytes(direct, out_rows);
    // EXPECT instead of ASSERT lets the test go on to the column-by-column comparison when the
    // bytes differ.
    EXPECT_EQ(merged, want) << "round " << round;
    if (merged != want) {
      // Narrow down which column differs.
      auto mr = *ColumnarReader::open(OwnedBytes(merged));
      auto wr = *ColumnarReader::open(OwnedBytes(want));
      auto mc = *mr.iter_columns();
      auto wc = *wr.iter_columns();
      // This one must stop the test, as the loop uses indexes from mc to read wc.
      ASSERT_EQ(mc.size(), wc.size());
      for (size_t k = 0; k < mc.size(); ++k) {
        EXPECT_EQ(mc[k].first, wc[k].first);
        EXPECT_EQ(mc[k].second.column_type(), wc[k].second.column_type()) << mc[k].first;
        EXPECT_EQ(*mc[k].second.file_slice().read_bytes(), *wc[k].second.file_slice().read_bytes()) << mc[k].first;
      }
    }
  }
}

TEST(MergeColumnar, TypeDecisionsAndErrors) {
  // Builds a one-column file from a callback that fills the writer. The row count is passed
  // separately because a writer cannot infer trailing rows without values.
  auto file = [](auto fill, uint32_t rows) {
    ColumnarWriter w;
    fill(w);
    return to_bytes(w, rows);
  };
  auto i64_neg = file([](ColumnarWriter& w) { w.record_numerical(0, "price", NumericalValue::from_i64(-5)); }, 1);
  auto u64_10 = file(
      [](ColumnarWriter& w) {
        w.record_column_type("price", ColumnType::U64, false);
        w.record_numerical(0, "price", NumericalValue::from_u64(10));
      },
      1);
  auto u64_big = file([](ColumnarWriter& w) { w.record_numerical(0, "price", NumericalValue::from_u64(~0ull)); }, 1);
  auto merge = [](std::vector<std::vector<uint8_t>*> fs, std::vector<std::pair<std::string, ColumnType>> req,
                  std::vector<uint8_t>& out) {
    std::vector<ColumnarReader> readers;
    for (auto* f : fs) readers.push_back(*ColumnarReader::open(OwnedBytes(*f)));
    VecWriter w(&out);
    return merge_columnar(readers, req, stacked_row_order(readers), w);
  };
  // The fallback type only avoids indexing an empty list. The size check before it has already
  // marked the test as failed.
  auto type_of = [](const std::vector<uint8_t>& bytes, std::string_view name) {
    auto r = *ColumnarReader::open(OwnedBytes(bytes));
    auto h = *r.read_columns(name);
    EXPECT_EQ(h.size(), 1u);
    return h.empty() ? ColumnType::Bytes : h[0].column_type();
  };
  std::vector<uint8_t> out;
  // -5 and 10 both fit into I64, so the U64 column is converted and its value must read back as
  // 10.
  ASSERT_TRUE(merge({&i64_neg, &u64_10}, {}, out).ok());
  EXPECT_EQ(type_of(out, "price"), ColumnType::I64);
  auto col = std::get<Column<int64_t>>(*(*(*ColumnarReader::open(OwnedBytes(out))).read_columns("price"))[0].open());
  EXPECT_EQ(col.first(0), -5);
  EXPECT_EQ(col.first(1), 10);
  out.clear();
  // No 64-bit integer type holds both -5 and 2^64 - 1, which leaves F64 as the common type.
  ASSERT_TRUE(merge({&i64_neg, &u64_big}, {}, out).ok());
  EXPECT_EQ(type_of(out, "price"), ColumnType::F64);
  out.clear();
  // A required type is binding: -5 cannot be stored as U64, so the merge fails instead of choosing
  // another type. The empty string means that the error carries no message.
  EXPECT_IO_ERR(merge({&i64_neg}, {{"price", ColumnType::U64}}, out), InvalidInput, "");
  out.clear();
  EXPECT_IO_ERR(merge({}, {{"a", ColumnType::I64}, {"a", ColumnType::U64}}, out), InvalidInput,
                "Required column conflicts with another required column of the same type category.");
  out.clear();
  // Repeating the same requirement is allowed, and Str is in another category than I64, so "a"
  // ends up as two columns. Neither exists in the input, yet both are written, without values, for
  // the single row.
  ASSERT_TRUE(merge({&u64_10}, {{"a", ColumnType::I64}, {"a", ColumnType::I64}, {"a", ColumnType::Str}}, out).ok());
  auto r = *ColumnarReader::open(OwnedBytes(out));
  auto a = *r.read_columns("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].column_type(), ColumnType::I64);
  EXPECT_EQ(a[1].column_type(), ColumnType::Str);
  auto ai = std::get<Column<int64_t>>(*a[0].open());
  EXPECT_EQ(ai.num_docs(), 1u);
  EXPECT_FALSE(ai.first(0).has_value());
  // No readers, no required columns: an empty file with 0 rows.
  out.clear();
  ASSERT_TRUE(merge({}, {}, out).ok());
  EXPECT_EQ(out.size(), 52u);
}

TEST(MergeColumnar, DictionaryTermsOfDeletedRowsAreDropped) {
  auto seg = [](std::vector<std::string> terms) {
    ColumnarWriter w;
    for (uint32_t r = 0; r < terms.size(); ++r) w.record_str(r, "t", terms[r]);
    return to_bytes(w, static_cast<uint32_t>(terms.size()));
  };
  auto a = seg({"apple", "pear"});
  auto b = seg({"apple", "fig"});
  std::vector<ColumnarReader> readers = {*ColumnarReader::open(OwnedBytes(a)), *ColumnarReader::open(OwnedBytes(b))};
  // Lists the dictionary in ordinal order, so the comparisons below check the sorting of the terms
  // as well as the set.
  auto terms_of = [](const std::vector<uint8_t>& bytes) {
    auto r = *ColumnarReader::open(OwnedBytes(bytes));
    auto c = *as_str_column(*(*r.read_columns("t"))[0].open());
    std::vector<std::string> out;
    for (uint64_t o = 0; o < c.bytes.num_terms(); ++o) {
      std::string s;
      EXPECT_TRUE(*c.ord_to_str(o, s));
      out.push_back(s);
    }
    return out;
  };
  std::vector<uint8_t> out;
  VecWriter w(&out);
  ASSERT_TRUE(merge_columnar(readers, {}, stacked_row_order(readers), w).ok());
  EXPECT_EQ(terms_of(out), (std::vector<std::string>{"apple", "fig", "pear"}));
  // B deletes its fig row.
  std::vector<std::optional<AliveBitSet>> alive;
  alive.push_back(std::nullopt);
  alive.push_back(AliveBitSet::for_test_from_deleted({1}, 2));
  out.clear();
  // The rows keep their stacked order, but the shuffled form is what carries the deletions. With
  // its last row gone, "fig" must leave the dictionary and "pear" moves from ordinal 2 to 1.
  ASSERT_TRUE(merge_columnar(readers, {}, MergeRowOrder::shuffled({{0, 0}, {0, 1}, {1, 0}}, std::move(alive)), w).ok());
  EXPECT_EQ(terms_of(out), (std::vector<std::string>{"apple", "pear"}));
}

TEST(MergeColumnar, DeletedValuesTakeNoPartInTheTypeDecision) {
  // The second row carries only "keep", so a segment whose row 0 is deleted still has a live row
  // to contribute.
  auto one = [](NumericalValue v) {
    ColumnarWriter w;
    w.record_numerical(0, "x", v);
    w.record_bool(1, "keep", true);
    return to_bytes(w, 2);
  };
  auto a = one(NumericalValue::from_i64(-1));
  auto b = one(NumericalValue::from_f64(0.5));
  std::vector<ColumnarReader> readers = {*ColumnarReader::open(OwnedBytes(a)), *ColumnarReader::open(OwnedBytes(b))};
  std::vector<std::optional<AliveBitSet>> alive;
  alive.push_back(std::nullopt);
  alive.push_back(AliveBitSet::for_test_from_deleted({0}, 2));  // the only F64 value is deleted
  std::vector<uint8_t> out;
  VecWriter w(&out);
  ASSERT_TRUE(merge_columnar(readers, {}, MergeRowOrder::shuffled({{0, 0}, {0, 1}, {1, 1}}, std::move(alive)), w).ok());
  auto r = *ColumnarReader::open(OwnedBytes(out));
  auto x = *r.read_columns("x");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].column_type(), ColumnType::I64);
  auto col = std::get<Column<int64_t>>(*x[0].open());
  EXPECT_EQ(col.first(0), -1);
  // Merged row 2 is row 1 of the second segment, which never had an x.
  EXPECT_FALSE(col.first(2).has_value());
  EXPECT_EQ(r.num_rows(), 3u);
  // Stacked, the F64 copy counts.
  std::vector<uint8_t> out2;
  VecWriter w2(&out2);
  ASSERT_TRUE(merge_columnar(readers, {}, stacked_row_order(readers), w2).ok());
  EXPECT_EQ((*(*ColumnarReader::open(OwnedBytes(out2))).read_columns("x"))[0].column_type(), ColumnType::F64);
}
