/*
 * Checks the columnar format from both ends: values are recorded in a ColumnarWriter, serialized
 * to a byte vector and read back through ColumnarReader. The early tests pin intermediate state,
 * namely the encoded operation bytes, the cardinality and the numerical type chosen at
 * serialization, while later ones pin exact file bytes, compare random data with plain in-memory
 * rows, and feed in damaged files. The helpers serialize, open_reader and ops carry most of that
 * path. Random inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include <map>
#include <random>
#include <set>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/columns/columnar_writer.h"
#include "test_util.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {

// The row count is passed separately because the recorded values cannot show it: rows after the
// last recorded one, or a file with no columns at all, still count. EXPECT does not stop the test,
// so after a failed write the caller goes on with whatever bytes were produced.
std::vector<uint8_t> serialize(ColumnarWriter& w, uint32_t num_rows) {
  std::vector<uint8_t> out;
  VecWriter vw(&out);
  auto r = w.serialize(num_rows, vw);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return out;
}

ColumnarReader open_reader(const std::vector<uint8_t>& bytes) {
  auto r = ColumnarReader::open(OwnedBytes(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(*r);
}

// Returns the raw operation list of one column, picked by name and type. A missing column is
// reported and then yields an empty list, so the caller's byte comparison fails with a readable
// difference instead of dereferencing nothing.
std::vector<uint8_t> ops(const ColumnarWriter& w, std::string_view name, ColumnType t) {
  auto o = w.operations_of(name, t);
  EXPECT_TRUE(o.has_value());
  return o.value_or(std::vector<uint8_t>{});
}

}  // namespace

TEST(ColumnOperations, EncodedBytes) {
  // Only the first len bytes belong to the operation, so the comparison must cut the buffer there.
  auto bytes = [](const EncodedOp& op) { return std::vector<uint8_t>(op.bytes, op.bytes + op.len); };
  EXPECT_EQ(bytes(encode_new_doc(0)), hex_bytes("00"));
  // The low bits of the first byte give the payload length, and the payload is little-endian with
  // high zero bytes dropped: 300 is 0x012C, so 02 is followed by 2C 01. Row 0 needs no payload and
  // is the single byte 00.
  EXPECT_EQ(bytes(encode_new_doc(300)), hex_bytes("02 2C 01"));
  // Values set 0x40 in the first byte, which tells them apart from row markers: 0x41 is a value
  // with one payload byte.
  EXPECT_EQ(bytes(encode_value_id(5)), hex_bytes("41 05"));
  EXPECT_EQ(bytes(encode_value_bool(true)), hex_bytes("41 01"));
  // Numerical payloads start with a type byte, 00 for I64, 01 for U64 and 02 for F64, and the
  // length counts it. Signed values are zigzag encoded, so -1 becomes 1 and 7 becomes 14 (0E). A
  // U64 zero leaves just the type byte, hence 41 01.
  EXPECT_EQ(bytes(encode_value_numerical(NumericalValue::from_i64(-1))), hex_bytes("42 00 01"));
  EXPECT_EQ(bytes(encode_value_numerical(NumericalValue::from_u64(0))), hex_bytes("41 01"));
  EXPECT_EQ(bytes(encode_value_numerical(NumericalValue::from_i64(7))), hex_bytes("42 00 0E"));
  EXPECT_EQ(bytes(encode_value_numerical(NumericalValue::from_f64(0.5))), hex_bytes("49 02 00 00 00 00 00 00 E0 3F"));
  // An address keeps its full 16 bytes even when it is all zero: 0x50 is 0x40 plus 16.
  EXPECT_EQ(encode_value_ip(Ipv6Addr{}).bytes[0], 0x50);
  // Decoding gives the values back, zigzag included.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX}) {
    auto op = encode_value_numerical(NumericalValue::from_i64(v));
    // deserialize moves this span forward past what it read, so an empty span afterwards proves
    // that the whole operation was consumed and nothing more.
    std::span<const uint8_t> cur = op.span();
    auto d = ColumnOperation::deserialize(cur, ValueKind::Numerical);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->numerical.i64, v);
    EXPECT_TRUE(cur.empty());
  }
  // 0x80 is neither a row marker nor a value, so decoding must fault rather than guess a length.
  std::vector<uint8_t> bad = {0x80};
  std::span<const uint8_t> cur(bad);
  EXPECT_FAULT(ColumnOperation::deserialize(cur, ValueKind::Id), "Invalid op metadata byte");
}

TEST(ColumnarWriter, OperationListsAndCardinality) {
  ColumnarWriter w;
  w.record_numerical(0, "n", NumericalValue::from_u64(5));
  w.record_numerical(0, "n", NumericalValue::from_u64(6));
  w.record_numerical(2, "n", NumericalValue::from_u64(300));
  // A row marker is written only when the row changes. Row 0 gives 00, then 42 01 05 and 42 01 06
  // for its two values; row 1 leaves no trace; row 2 gives 01 02, then 43 01 2C 01 for 300.
  EXPECT_EQ(ops(w, "n", ColumnType::I64), hex_bytes("00 42 01 05 42 01 06 01 02 43 01 2C 01"));
  // Row 1 is empty and row 0 has two values; one row with several values is enough for
  // Multivalued, whatever gaps there are.
  EXPECT_EQ(w.cardinality_of("n", ColumnType::I64, 3), Cardinality::Multivalued);

  for (uint32_t r = 0; r < 3; ++r) w.record_bool(r, "full", true);
  // Cardinality depends on the row count given at the end. The same three values fill a segment of
  // 3 rows, but leave row 3 empty in a segment of 4.
  EXPECT_EQ(w.cardinality_of("full", ColumnType::Bool, 3), Cardinality::Full);
  EXPECT_EQ(w.cardinality_of("full", ColumnType::Bool, 4), Cardinality::Optional);
  w.record_bool(0, "gap", true);
  w.record_bool(2, "gap", true);
  EXPECT_EQ(w.cardinality_of("gap", ColumnType::Bool, 3), Cardinality::Optional);
  w.record_datetime(5, "late", 1);
  // Date-times use the signed numerical form: 01 05 opens row 5, and timestamp 1 is zigzagged to 2
  // behind type byte 00.
  EXPECT_EQ(ops(w, "late", ColumnType::DateTime), hex_bytes("01 05 42 00 02"));

  w.record_str(0, "s", "b");
  w.record_str(0, "s", "a");
  w.record_str(1, "s", "b");
  // Strings are recorded as ids given in order of first appearance, not sorted order: "b" gets 0
  // (40) and "a" gets 1 (41 01). The second "b" in row 1 reuses id 0.
  EXPECT_EQ(ops(w, "s", ColumnType::Str), hex_bytes("00 40 41 01 01 01 40"));
  w.record_str(0, "s2", "zzz");
  // Ids are counted per column, so the first string here is 0 again although "s" has already used
  // that id.
  EXPECT_EQ(ops(w, "s2", ColumnType::Str), hex_bytes("00 40"));

  w.record_column_type("declared", ColumnType::Bool, false);
  EXPECT_EQ(w.cardinality_of("declared", ColumnType::Bool, 1), Cardinality::Optional);
  // With no rows there is no row lacking a value, so a column without values counts as Full; a
  // single row already makes it Optional.
  EXPECT_EQ(w.cardinality_of("declared", ColumnType::Bool, 0), Cardinality::Full);
  EXPECT_FAULT(w.record_column_type("x", ColumnType::U64, true),
               "sort_values_within_row is only allowed for Bytes and Str columns");
  EXPECT_GE(w.mem_usage(), 7u * 1048576u);
}

TEST(ColumnarWriter, NumericalTypeChoice) {
  struct Case { std::vector<NumericalValue> vals; ColumnType want; };
  using NV = NumericalValue;
  // The narrowest type that holds all values wins, trying I64, then U64, then F64. A U64 value
  // fits I64 only strictly below INT64_MAX: 9223372036854775806 stays I64, while
  // 9223372036854775807 already gives U64. Mixing -1 with 1 << 63 fits neither integer type and
  // falls back to F64.
  const std::vector<Case> cases = {
      {{NV::from_i64(5), NV::from_u64(7)}, ColumnType::I64},
      {{NV::from_i64(-1), NV::from_u64(7)}, ColumnType::I64},
      {{NV::from_i64(1), NV::from_u64(1ull << 63)}, ColumnType::U64},
      {{NV::from_i64(-1), NV::from_u64(1ull << 63)}, ColumnType::F64},
      {{NV::from_u64(9223372036854775807ull)}, ColumnType::U64},
      {{NV::from_u64(9223372036854775806ull)}, ColumnType::I64},
      {{NV::from_u64(~0ull), NV::from_f64(0.5)}, ColumnType::F64},
      {{}, ColumnType::I64},
  };
  for (const Case& c : cases) {
    ColumnarWriter w;
    w.record_column_type("c", ColumnType::I64, false);  // exists even without values
    ColumnarWriter dyn;
    for (uint32_t i = 0; i < c.vals.size(); ++i) dyn.record_numerical(i, "c", c.vals[i]);
    // A column comes into being by a value or a declaration; without this one the empty case would
    // have no handle to look at.
    if (c.vals.empty()) dyn.record_column_type("c", ColumnType::I64, false);
    auto reader = open_reader(serialize(dyn, static_cast<uint32_t>(c.vals.size())));
    auto handles = reader.read_columns("c");
    ASSERT_TRUE(handles.ok());
    ASSERT_EQ(handles->size(), 1u);
    EXPECT_EQ((*handles)[0].column_type(), c.want);
    // Both F64 cases begin with an integer, so the expected double is converted from the u64 or
    // i64 member according to the value's tag. For ~0 that conversion rounds to 2^64.
    if (c.want == ColumnType::F64 && !c.vals.empty()) {
      auto col = std::get<Column<double>>(*(*handles)[0].open());
      EXPECT_EQ(col.first(0), c.vals[0].type == NumericalType::U64 ? static_cast<double>(c.vals[0].u64)
                                                                   : static_cast<double>(c.vals[0].i64));
    }
  }
  ColumnarWriter forced;
  forced.record_column_type("c", ColumnType::U64, false);
  forced.record_numerical(0, "c", NumericalValue::from_u64(3));
  // Once a type is forced, a value that does not fit is refused when it is recorded, not at
  // serialization.
  EXPECT_FAULT(forced.record_numerical(1, "c", NumericalValue::from_i64(-3)),
               "Input type forbidden. This column has been forced to type U64, received I64(-3)");
  ColumnarWriter neg;
  neg.record_numerical(0, "c", NumericalValue::from_i64(-1));
  neg.record_column_type("c", ColumnType::I64, false);
  // Declaring a type after values is checked against those already seen: -1 agrees with I64 but
  // rules out U64.
  EXPECT_FAULT(neg.record_column_type("c", ColumnType::U64, false),
               "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
}

TEST(ColumnarFile, GoldenBytes) {
  ColumnarWriter empty;
  auto e = serialize(empty, 7);
  // With no columns the file is an empty column directory plus a footer. The directory takes
  // 4+8+8+8+4 = 32 bytes, which is the 20 hex that follows; then come the row count 7, the version
  // 2 and the magic bytes.
  EXPECT_EQ(e, hex_bytes("00000000 0000000000000000 0400000000000000 0000000000000000 03000000"
                         "2000000000000000 07000000 02000000 02717742"));
  auto er = open_reader(e);
  EXPECT_EQ(er.num_rows(), 7u);
  EXPECT_TRUE(er.read_columns("a")->empty());
  EXPECT_TRUE(er.iter_columns()->empty());

  ColumnarWriter one;
  one.record_numerical(0, "a", NumericalValue::from_u64(5));
  // Without this declaration the value 5 would be stored as I64, since it fits there, and the
  // bytes below would differ.
  one.record_column_type("a", ColumnType::U64, false);
  // The ten body bytes come first, then the directory of 16+28 = 44 bytes (2C), then one row,
  // version and magic. The directory key is the name 'a' (61), a zero byte and the column type
  // byte 01.
  EXPECT_EQ(serialize(one, 1), hex_bytes("00 00 85 81 80 81 01 00 00 00"
                                         "08 00 00 00 00 02 00 0A 30 61 00 01 00 00 00 00"
                                         "0000000000000000 1000000000000000 0100000000000000 03000000"
                                         "2C00000000000000 01000000 02000000 02717742"));

  ColumnarWriter s;
  s.record_str(0, "s", "x");
  auto sb = serialize(s, 1);
  const auto dict = hex_bytes("03 00 00 00 00 10 78 00 00 00 00 0000000000000000 0B00000000000000 0100000000000000 03000000");
  ASSERT_EQ(dict.size(), 39u);
  std::vector<uint8_t> body = dict;
  // A string body is the dictionary, then the term ordinal column, then the dictionary's length in
  // four bytes: 27 hex is the 39 checked above. The length sits at the end, so a reader has to
  // start from there to split the body.
  for (uint8_t b : hex_bytes("00 00 80 81 80 81 01 00 00 00 27 00 00 00")) body.push_back(b);
  // Only the front of the file is compared; the directory and footer follow the body.
  EXPECT_EQ(std::vector<uint8_t>(sb.begin(), sb.begin() + body.size()), body);
}

TEST(ColumnarFile, KeysOrderAndLookup) {
  ColumnarWriter w;
  w.record_str(0, "a", "x");
  w.record_numerical(0, "a", NumericalValue::from_u64(1));
  w.record_column_type("a", ColumnType::U64, false);
  w.record_bool(0, "a\x01", true);
  w.record_bool(0, "ab", true);
  // The explicit length keeps the zero byte inside the name. This column is absent from the
  // expected list below, because a zero byte separates name and type in directory keys.
  w.record_bool(0, std::string_view("n\0ul", 4), true);
  w.record_bool(0, std::string_view("bad\xFF", 4), false);
  auto bytes = serialize(w, 1);
  auto r = open_reader(bytes);
  auto all = r.iter_columns();
  ASSERT_TRUE(all.ok());
  std::vector<std::pair<std::string, ColumnType>> got;
  uint64_t prev_end = 0;
  for (auto& [name, h] : *all) {
    got.emplace_back(name, h.column_type());
    EXPECT_EQ(h.file_slice().start(), prev_end);  // adjacent bodies from 0
    prev_end = h.file_slice().end();
  }
  // Directory order is by key bytes: "a" comes first with its two types in type order, then
  // "a\x01", then "ab". The invalid byte FF in a name comes back as the replacement character EF
  // BF BD.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{{"a", ColumnType::U64},
                                                                 {"a", ColumnType::Str},
                                                                 {"a\x01", ColumnType::Bool},
                                                                 {"ab", ColumnType::Bool},
                                                                 {"bad\xEF\xBF\xBD", ColumnType::Bool}}));
  // Looking up "a" must give its two types but not "a\x01" or "ab", which merely share the prefix.
  auto a = r.read_columns("a");
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].column_type(), ColumnType::U64);
  EXPECT_EQ((*a)[1].column_type(), ColumnType::Str);
  EXPECT_FALSE(as_str_column(*(*a)[0].open()).has_value());
  auto lenient = (*a)[1].open_u64_lenient();
  ASSERT_TRUE(lenient.ok());
  // The lenient view of a string column exposes term ordinals; "x" is the only term, so its
  // ordinal is 0.
  EXPECT_EQ(lenient->first(0), 0u);
}

TEST(ColumnarFile, SortValuesWithinRow) {
  for (bool sort : {true, false}) {
    ColumnarWriter w;
    w.record_column_type("f", ColumnType::Str, true);
    // The second declaration decides: sorting switched on above is switched off again when sort is
    // false.
    w.record_column_type("f", ColumnType::Str, sort);
    w.record_str(0, "f", "b");
    w.record_str(0, "f", "a");
    w.record_str(0, "f", "b");
    auto col = as_str_column(*(*open_reader(serialize(w, 1)).read_columns("f"))[0].open());
    ASSERT_TRUE(col.has_value());
    std::vector<uint64_t> ords;
    col->bytes.term_ord_column.values_for_row(0, ords);
    // In the written dictionary "a" is 0 and "b" is 1, so b, a, b reads back as 1, 0, 1 in
    // recorded order, or 0, 1, 1 when sorted. Sorting keeps the duplicate.
    EXPECT_EQ(ords, sort ? (std::vector<uint64_t>{0, 1, 1}) : (std::vector<uint64_t>{1, 0, 1}));
  }
}

namespace {

// Expected contents of one column: per row, its values.
template <class T>
using RowValues = std::vector<std::vector<T>>;

// Compares a column with the expected rows, first row by row and then through random value-range
// queries whose answers are worked out by brute force. A failing ASSERT leaves only this helper,
// so the calling test goes on with its next column.
template <class T>
void check_column(const Column<T>& col, const RowValues<T>& want, std::mt19937& rng) {
  ASSERT_EQ(col.num_docs(), want.size());
  std::vector<T> all;
  for (uint32_t r = 0; r < want.size(); ++r) {
    std::vector<T> got;
    col.values_for_row(r, got);
    ASSERT_EQ(got, want[r]) << "row " << r;
    ASSERT_EQ(col.index.has_value(r), !want[r].empty());
    all.insert(all.end(), want[r].begin(), want[r].end());
  }
  // The query bounds are drawn from the stored values, and a remainder by a size of zero would be
  // undefined.
  if (all.empty()) return;
  for (int q = 0; q < 30; ++q) {
    T lo = all[rng() % all.size()], hi = all[rng() % all.size()];
    if (hi < lo) std::swap(lo, hi);
    const uint32_t rs = static_cast<uint32_t>(rng() % want.size());
    // The row range is half-open and may be empty or reach up to four or more rows past the end,
    // so the column has to clip it as the expected loop does with std::min.
    const uint32_t re = rs + static_cast<uint32_t>(rng() % (want.size() + 5));
    std::vector<uint32_t> got;
    col.row_ids_for_value_range(lo, hi, rs, re, got);
    std::vector<uint32_t> exp;
    for (uint32_t r = rs; r < std::min<uint32_t>(re, want.size()); ++r)
      for (const T& v : want[r])
        if (!(v < lo) && !(hi < v)) {
          // Value bounds are inclusive at both ends, and a row is listed once however many of its
          // values match.
          exp.push_back(r);
          break;
        }
    ASSERT_EQ(got, exp) << "query " << q;
  }
}

}  // namespace

TEST(ColumnarFile, EveryTypeAndCardinalityRoundTrips) {
  std::mt19937 rng(21);
  const uint32_t num_rows = 3000;
  for (Cardinality card : {Cardinality::Full, Cardinality::Optional, Cardinality::Multivalued}) {
    auto count_for = [&](uint32_t) -> uint32_t {
      if (card == Cardinality::Full) return 1;
      if (card == Cardinality::Optional) return rng() % 3 == 0 ? 0 : 1;
      return rng() % 4;
    };
    ColumnarWriter w;
    // The values stay below about 3 billion and would otherwise be stored as I64, making the
    // std::get of a uint64_t column throw.
    w.record_column_type("u", ColumnType::U64, false);
    RowValues<int64_t> i64s(num_rows);
    RowValues<uint64_t> u64s(num_rows);
    RowValues<double> f64s(num_rows);
    RowValues<bool> bools(num_rows);
    RowValues<DateTime> dates(num_rows);
    RowValues<Ipv6Addr> ips(num_rows);
    RowValues<std::string> strs(num_rows);
    std::vector<std::string> words = {"", "apple", "pear", "plum", "fig", std::string(300, 'z')};
    for (uint32_t r = 0; r < num_rows; ++r) {
      for (uint32_t k = count_for(r); k > 0; --k) {
        int64_t iv = static_cast<int64_t>(rng() % 2000) - 1000;
        w.record_numerical(r, "i", NumericalValue::from_i64(iv));
        i64s[r].push_back(iv);
      }
      for (uint32_t k = count_for(r); k > 0; --k) {
        uint64_t uv = 1000000ull * r + rng() % 7;  // slowly rising: blockwise linear
        w.record_numerical(r, "u", NumericalValue::from_u64(uv));
        u64s[r].push_back(uv);
      }
      for (uint32_t k = count_for(r); k > 0; --k) {
        // Eighths between -62.5 and 62.375 are exact in binary, so the round trip can be compared
        // with plain equality.
        double fv = (static_cast<double>(rng() % 1000) - 500.0) / 8.0;
        w.record_numerical(r, "f", NumericalValue::from_f64(fv));
        f64s[r].push_back(fv);
      }
      for (uint32_t k = count_for(r); k > 0; --k) {
        bool b = rng() % 2;
        w.record_bool(r, "b", b);
        bools[r].push_back(b);
      }
      for (uint32_t k = count_for(r); k > 0; --k) {
        int64_t ts = 1700000000000000000ll + 1000000000ll * (rng() % 100);
        w.record_datetime(r, "d", ts);
        dates[r].push_back(DateTime::from_timestamp_nanos(ts));
      }
      for (uint32_t k = count_for(r); k > 0; --k) {
        // Varies bits from 100 upwards as well as the low ones, so an address whose halves were
        // swapped or cut off would not compare equal.
        Ipv6Addr a = Ipv6Addr::from_u128((static_cast<u128>(rng() % 5) << 100) | (rng() % 50));
        w.record_ip_addr(r, "ip", a);
        ips[r].push_back(a);
      }
      for (uint32_t k = count_for(r); k > 0; --k) {
        const std::string& s = words[rng() % words.size()];
        w.record_str(r, "s", s);
        strs[r].push_back(s);
      }
    }
    if (card == Cardinality::Optional) {
      // Make sure rows at the end lack values for some columns.
      w.record_column_type("i", ColumnType::I64, false);
    }
    auto bytes = serialize(w, num_rows);
    auto reader = open_reader(bytes);
    auto get = [&](std::string_view name) { return *(*reader.read_columns(name))[0].open(); };
    check_column(std::get<Column<int64_t>>(get("i")), i64s, rng);
    check_column(std::get<Column<uint64_t>>(get("u")), u64s, rng);
    check_column(std::get<Column<double>>(get("f")), f64s, rng);
    check_column(std::get<Column<bool>>(get("b")), bools, rng);
    check_column(std::get<Column<DateTime>>(get("d")), dates, rng);
    check_column(std::get<Column<Ipv6Addr>>(get("ip")), ips, rng);
    auto sc = std::get<StrColumn>(get("s"));
    for (uint32_t r = 0; r < num_rows; r += 7) {
      std::vector<uint64_t> ords;
      sc.bytes.term_ord_column.values_for_row(r, ords);
      ASSERT_EQ(ords.size(), strs[r].size());
      // Sorting within rows was not requested for "s", so ordinals must map back to the words in
      // the order they were recorded.
      for (size_t k = 0; k < ords.size(); ++k) {
        std::string got;
        ASSERT_TRUE(*sc.ord_to_str(ords[k], got));
        ASSERT_EQ(got, strs[r][k]);
      }
    }
    // In sorted order the words are "", "apple", "fig", "pear", "plum" and the run of z, which
    // puts "pear" at ordinal 3.
    EXPECT_EQ(*sc.bytes.term_ord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pear"), 4)), 3u);
  }
}

TEST(ColumnarFile, DamagedFilesGiveErrorsNotCrashes) {
  ColumnarWriter w;
  for (uint32_t r = 0; r < 40; ++r) {
    w.record_numerical(r, "n", NumericalValue::from_u64(r * 3));
    // Together the columns cover the three cardinalities: "n" and "ip" have a value in every row,
    // "s" skips each third row, and "b" has two values in each fifth row and none elsewhere.
    if (r % 3) w.record_str(r, "s", r % 2 ? "odd" : "even");
    w.record_ip_addr(r, "ip", Ipv6Addr::from_u128(r % 4));
    if (r % 5 == 0) w.record_bool(r, "b", true), w.record_bool(r, "b", false);
  }
  const auto good = serialize(w, 40);
  // Opens and reads whatever the bytes allow. An error result at any stage is an acceptable
  // outcome; only an exception or a crash counts as failure.
  auto exercise = [](const std::vector<uint8_t>& bytes) {
    auto r = ColumnarReader::open(OwnedBytes(bytes));
    if (!r.ok()) return;
    auto cols = r->iter_columns();
    if (!cols.ok()) return;
    for (auto& [name, h] : *cols) {
      auto c = h.open();
      if (c.ok()) {
        std::visit(
            [&](auto& col) {
              using C = std::decay_t<decltype(col)>;
              if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
              } else {
                for (uint32_t row = 0; row < 40; ++row) {
                  auto [s, e] = col.value_row_ids(row);
                  // A damaged index may name value positions beyond the stored values, so the loop
                  // also stops at num_vals.
                  for (uint32_t i = s; i < e && i < col.values->num_vals(); ++i) (void)col.values->get_val(i);
                }
              }
            },
            *c);
      }
      (void)h.open_u64_lenient();
    }
  };
  exercise(good);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<uint8_t> t(good.begin(), good.begin() + cut);
    EXPECT_NO_THROW(exercise(t)) << "truncated at " << cut;
  }
  std::mt19937 rng(5);
  for (size_t pos = 0; pos < good.size(); ++pos) {
    std::vector<uint8_t> f = good;
    // Flips one random bit in each byte position in turn, so header, body, directory and footer
    // bytes are all hit.
    f[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
    try {
      exercise(f);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "flipped byte " << pos << ": " << e.what();
    }
  }
  // A row count that disagrees with a full column's values: the column is refused at open.
  std::vector<uint8_t> rows2 = good;
  // The footer's row count starts twelve bytes before the end. Raising it from 40 to 41 leaves the
  // file readable as a whole, but "n" has only 40 values, so the disagreement surfaces when that
  // column is opened.
  rows2[rows2.size() - 12] = 41;
  auto r2 = ColumnarReader::open(OwnedBytes(rows2));
  ASSERT_TRUE(r2.ok());
  EXPECT_IO_ERR((*r2->read_columns("n"))[0].open(), InvalidData, "Column index and values do not agree");
  std::vector<uint8_t> bad_magic = good;
  bad_magic.back() ^= 1;
  EXPECT_IO_ERR(ColumnarReader::open(OwnedBytes(bad_magic)), InvalidData, "Invalid data");
  std::vector<uint8_t> v3 = good;
  // The version starts eight bytes before the end; 3 in place of 2 must be refused by open itself.
  v3[v3.size() - 8] = 3;
  EXPECT_IO_ERR(ColumnarReader::open(OwnedBytes(v3)), InvalidData, "Invalid data");
}

TEST(ColumnarWriter, MillionsOfValuesWithArenaAccounting) {
  ColumnarWriter w;
  const uint64_t base = w.mem_usage();
  EXPECT_EQ(base, 7u * 1048576u + 6u * 4u * 8u);
  const uint32_t rows = 2'000'000;
  for (uint32_t r = 0; r < rows; ++r) {
    w.record_numerical(r, "id", NumericalValue::from_u64(r * 3ull));
    // Every tenth row gets a tag, 200000 in all, numbered modulo 100000, so each distinct string
    // is recorded twice and the dictionary must end with 100000 terms.
    if (r % 10 == 0) w.record_str(r, "tag", "t" + std::to_string((r / 10) % 100000));
  }
  // Operation lists and dictionary entries live in the shared arena, which grows by whole pages.
  const uint64_t used = w.mem_usage();
  EXPECT_GT(used, base + 8u * 1048576u);
  EXPECT_EQ((used - base) % 8, 0u);
  std::vector<uint8_t> out;
  VecWriter vw(&out);
  ASSERT_TRUE(w.serialize(rows, vw).ok());
  auto reader = *ColumnarReader::open(OwnedBytes(out));
  auto id = std::get<Column<int64_t>>(*(*reader.read_columns("id"))[0].open());
  EXPECT_EQ(id.index.kind(), ColumnIndex::Kind::Full);
  for (uint32_t r = 0; r < rows; r += 9973) ASSERT_EQ(id.first(r), static_cast<int64_t>(r) * 3);
  auto tag = std::get<StrColumn>(*(*reader.read_columns("tag"))[0].open());
  EXPECT_EQ(tag.bytes.num_terms(), 100000u);
  EXPECT_EQ(tag.bytes.term_ord_column.index.kind(), ColumnIndex::Kind::Optional);
  std::string s;
  // Row 1234560 is a multiple of ten, so it has exactly one value: 123456 modulo 100000 is 23456,
  // hence "t23456".
  auto [a, b] = tag.bytes.term_ord_column.value_row_ids(1'234'560);
  ASSERT_EQ(b, a + 1);
  ASSERT_TRUE(*tag.ord_to_str(tag.bytes.term_ord_column.values->get_val(a), s));
  EXPECT_EQ(s, "t23456");
}

TEST(ColumnarFile, DeclaredColumnWithoutValues) {
  for (uint32_t rows : {0u, 3u}) {
    ColumnarWriter w;
    w.record_column_type("d", ColumnType::Bool, false);
    std::vector<uint8_t> out;
    VecWriter vw(&out);
    ASSERT_TRUE(w.serialize(rows, vw).ok());
    auto r = *ColumnarReader::open(OwnedBytes(out));
    auto col = std::get<Column<bool>>(*(*r.read_columns("d"))[0].open());
    EXPECT_EQ(col.values->num_vals(), 0u);
    EXPECT_EQ(col.num_docs(), rows);
    // Zero rows leave no gap and give a Full index over no values; three rows without values must
    // be Optional, since Full would demand a value for each row.
    EXPECT_EQ(col.index.kind(), rows == 0 ? ColumnIndex::Kind::Full : ColumnIndex::Kind::Optional);
    for (uint32_t row = 0; row < rows; ++row) EXPECT_FALSE(col.first(row).has_value());
  }
}
