/*
 * Writes small documents through the index writer and checks the fast-field columns that come out,
 * either by reading rows back as text or by comparing range and term queries with a plain scan of
 * the source rows. Commits placed between batches spread the documents over several segments.
 * Several tests run one set of expectations twice, before and after merge_all, so written and
 * merged columns are held to the same result. Segment lists are fetched again after a commit or
 * merge, since a list taken earlier still describes the old segments. Random rows come from fixed
 * seeds and are kept in memory as the reference.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "lumbra/src/core/search.h"
#include "lumbra/src/fastfield/readers.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/range_query/range_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using columns::ColumnType;
using namespace lumbra::query;

// Each right-hand side converts to an OwnedValue by its C++ type, so callers spell out uint64_t(1)
// or int64_t(-3) to choose the stored number type.
OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> e) { return OwnedValue(ObjectEntries(std::move(e))); }
OwnedValue arr(std::vector<OwnedValue> e) { return OwnedValue(OwnedValue::Array(std::move(e))); }

// The values of one row of a column, as text ("" when the column is absent).
std::vector<std::string> row_values(const fastfield::FastFieldReaders& r, const std::string& name, ColumnType type,
                                    uint32_t row) {
  // Two outcomes are kept apart here: an error fails the test, while a successful but empty handle
  // means the column does not exist. Both return the single marker "<absent>", which differs from
  // the empty list of a row without values.
  auto h = r.dynamic_column_handle(name, type);
  EXPECT_TRUE(h.ok()) << h.error().display();
  if (!h.ok() || !*h) return {"<absent>"};
  auto col = (*h)->open();
  EXPECT_TRUE(col.ok());
  std::vector<std::string> out;
  // The opened column is a variant, and the branch is picked at compile time from its element
  // type. A column type with no branch below leaves the list empty.
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, columns::StrColumn>) {
          std::vector<uint64_t> ords;
          // A text column stores term ordinals per row, so each ordinal is turned back into its
          // text through the column's dictionary.
          c.bytes.term_ord_column.values_for_row(row, ords);
          for (uint64_t o : ords) {
            std::string s;
            EXPECT_TRUE(c.ord_to_str(o, s).ok());
            out.push_back(s);
          }
        } else if constexpr (std::is_same_v<C, columns::Column<int64_t>> || std::is_same_v<C, columns::Column<uint64_t>>) {
          // One branch serves both integer widths; the element type is taken from what first()
          // yields, so unsigned values above INT64_MAX are not squeezed into a signed vector.
          std::vector<std::decay_t<decltype(*c.first(0))>> vs;
          c.values_for_row(row, vs);
          for (auto v : vs) out.push_back(std::to_string(v));
        } else if constexpr (std::is_same_v<C, columns::Column<double>>) {
          std::vector<double> vs;
          c.values_for_row(row, vs);
          // std::to_string prints doubles with six decimals, so 2.5 would read "2.500000".
          for (auto v : vs) out.push_back(std::to_string(v));
        } else if constexpr (std::is_same_v<C, columns::Column<bool>>) {
          std::vector<bool> vs;
          c.values_for_row(row, vs);
          for (bool v : vs) out.push_back(v ? "true" : "false");
        } else if constexpr (std::is_same_v<C, columns::Column<DateTime>>) {
          std::vector<DateTime> vs;
          c.values_for_row(row, vs);
          // Dates are compared as nanoseconds, which makes any loss of precision visible in the
          // text.
          for (auto v : vs) out.push_back(std::to_string(v.into_timestamp_nanos()));
        }
      },
      *col);
  return out;
}

// A temporary index with one field for each kind of fast column under test. Members are destroyed
// in reverse order, so the index goes away before the directory that holds its files.
struct FastIndex {
  lumbra::testing::TempDir dir;
  Schema schema;
  Field j, k, words, when, addr;
  // Optional because the index can only be created at the end of the constructor body, once the
  // schema is built.
  std::optional<index::Index> index;

  FastIndex() {
    auto b = Schema::builder();
    JsonObjectOptions jo;
    // Fast text without a tokenizer: a whole string becomes one column value, as the "Hello World"
    // check on j.b.c shows.
    jo.fast = FastFieldTextOptions::enabled(true);
    j = b.add_field(FieldEntry("j", FieldType::json_object(jo)));
    JsonObjectOptions ko;
    ko.fast = FastFieldTextOptions::with_tokenizer("default");
    // With expansion a dotted key of k is stored as nested segments, while j keeps such a key in
    // one piece. The two fields differ here on purpose, so one document can show both behaviours.
    ko.expand_dots_enabled = true;
    k = b.add_field(FieldEntry("k", FieldType::json_object(ko)));
    TextOptions to;
    to.fast = FastFieldTextOptions::with_tokenizer("default");
    words = b.add_text_field("words", to);
    DateOptions dopt;
    dopt.fast = true;
    // The field's precision is coarser than the nanosecond input used below, so the cut can be
    // observed.
    dopt.precision = DateTimePrecision::Milliseconds;
    when = b.add_field(FieldEntry("when", FieldType::date(dopt)));
    IpAddrOptions io;
    io.fast = true;
    addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(io)));
    schema = std::move(b).build();
    index = index::Index::create_in_dir(dir.path(), schema).value();
  }
  // Asks the index for a reader on each call, so a call after a commit or merge reports the new
  // segment list. Returning the vector by value keeps the segments alive after the temporary
  // searcher is gone.
  std::vector<std::shared_ptr<reader::SegmentReader>> segments() const {
    return index->reader().value()->searcher()->segment_readers();
  }
};

// Leaves of a JSON field land in one column per path and type; dots split keys only with
// expansion; leaves deeper than the limit get no column; merging keeps every column.
TEST(JsonFast, ColumnsPerPath) {
  FastIndex ix;
  // Each leaf holds its own nesting depth as its value, 20 or 21, so a mixed-up path would show in
  // the result.
  OwnedValue deep = OwnedValue(uint64_t(20));
  OwnedValue deeper = OwnedValue(uint64_t(21));
  // Leaves reached through 20 and 21 nested keys.
  for (int i = 0; i < 20; ++i) deep = obj({{"x", deep}});
  for (int i = 0; i < 21; ++i) deeper = obj({{"y", deeper}});
  // Query paths begin with the field name, followed by one dotted segment per nested key: twenty
  // ".x" reach the first leaf, twenty-one ".y" the second.
  std::string deep_path = "j", deeper_path = "j";
  for (int i = 0; i < 20; ++i) deep_path += ".x";
  for (int i = 0; i < 21; ++i) deeper_path += ".y";
  auto w = ix.index->writer(20'000'000).value();
  // The field j is given three times in one document. Its values share one row, so all paths below
  // are read at the same row number.
  ASSERT_TRUE(w->add_document({{ix.j, obj({{"a", uint64_t(1)},
                                           {"b", obj({{"c", "Hello World"}})},
                                           {"d", arr({true, false})},
                                           {"t", DateTime::from_timestamp_nanos(1'234'567'891)},
                                           {"a.b", int64_t(-3)}})},
                               {ix.j, deep},
                               {ix.j, deeper},
                               {ix.k, obj({{"a.b", "Hello World"}})}})
                  .ok());
  // Committing between the two documents puts them into separate segments, which gives the later
  // merge something to combine.
  ASSERT_TRUE(w->commit().ok());
  ASSERT_TRUE(w->add_document({{ix.j, obj({{"a", uint64_t(7)}, {"b", obj({{"c", arr({"x", "y"})}})}})}}).ok());
  ASSERT_TRUE(w->commit().ok());

  using Readers = fastfield::FastFieldReaders;
  // Takes a reader and a row for each document, so the same expectations serve two segments with
  // row 0 each and one merged segment with rows 0 and 1.
  auto check = [&](const Readers& r0, uint32_t d0, const Readers& r1, uint32_t d1) {
    // The value was given as uint64_t(1) but is found in the I64 column: unsigned numbers that fit
    // the signed type are stored there.
    EXPECT_EQ(row_values(r0, "j.a", ColumnType::I64, d0), std::vector<std::string>{"1"});
    EXPECT_EQ(row_values(r0, "j.b.c", ColumnType::Str, d0), std::vector<std::string>{"Hello World"});
    // Both array elements belong to the same row and path, and they come back in the order they
    // were given.
    EXPECT_EQ(row_values(r0, "j.d", ColumnType::Bool, d0), (std::vector<std::string>{"true", "false"}));
    // JSON dates keep their full precision.
    EXPECT_EQ(row_values(r0, "j.t", ColumnType::DateTime, d0), std::vector<std::string>{"1234567891"});
    // Without expansion the key a.b is one segment; a typed path with an escaped dot names it.
    EXPECT_EQ(row_values(r0, "j.a\\.b", ColumnType::I64, d0), std::vector<std::string>{"-3"});
    // Twenty nested keys are still within the depth limit; the next line shows that one more key
    // leaves the leaf without a column.
    EXPECT_EQ(row_values(r0, deep_path, ColumnType::I64, d0), std::vector<std::string>{"20"});
    EXPECT_EQ(row_values(r0, deeper_path, ColumnType::I64, d0), std::vector<std::string>{"<absent>"});
    // The fast tokenizer of k lower-cases and splits; with expansion a.b is two segments.
    EXPECT_EQ(row_values(r0, "k.a.b", ColumnType::Str, d0), (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(row_values(r1, "j.a", ColumnType::I64, d1), std::vector<std::string>{"7"});
    EXPECT_EQ(row_values(r1, "j.b.c", ColumnType::Str, d1), (std::vector<std::string>{"x", "y"}));
  };
  auto open = [&](const reader::SegmentReader& seg) { return Readers::open(seg.fast_fields_file(), ix.schema).value(); };
  // Only the first document has 1 at j.a, so this tells which segment or row holds it. No order of
  // segments or merged rows is assumed.
  auto first_doc_at = [&](const Readers& r, uint32_t row) {
    return row_values(r, "j.a", ColumnType::I64, row) == std::vector<std::string>{"1"};
  };
  {
    auto segs = ix.segments();
    ASSERT_EQ(segs.size(), 2u);
    auto a = open(*segs[0]), b = open(*segs[1]);
    if (first_doc_at(a, 0)) check(a, 0, b, 0);
    else check(b, 0, a, 0);
  }
  auto m = w->merge_all();
  ASSERT_TRUE(m.ok()) << m.error().display();
  auto segs = ix.segments();
  ASSERT_EQ(segs.size(), 1u);
  auto r = open(*segs[0]);
  // The merged segment has exactly two rows, so once the first document's row is known, 1 - d0 is
  // the other one.
  const uint32_t d0 = first_doc_at(r, 0) ? 0 : 1;
  check(r, d0, r, 1 - d0);
}

// Text fast fields with a tokenizer keep each token; dates are cut to the field's precision.
TEST(JsonFast, TokenizedTextAndDatePrecision) {
  FastIndex ix;
  auto w = ix.index->writer(20'000'000).value();
  ASSERT_TRUE(w->add_document({{ix.words, OwnedValue("Big Red Dog")},
                               {ix.when, OwnedValue(DateTime::from_timestamp_nanos(1'234'567'891))}})
                  .ok());
  ASSERT_TRUE(w->commit().ok());
  auto segs = ix.segments();
  ASSERT_EQ(segs.size(), 1u);
  auto r = fastfield::FastFieldReaders::open(segs[0]->fast_fields_file(), ix.schema).value();
  EXPECT_EQ(row_values(r, "words", ColumnType::Str, 0), (std::vector<std::string>{"big", "red", "dog"}));
  // 1'234'567'891 ns is 1234 ms plus 567'891 ns; the remainder is dropped, not rounded, giving
  // 1'234'000'000. The JSON date in the test above keeps all its digits instead.
  EXPECT_EQ(row_values(r, "when", ColumnType::DateTime, 0), std::vector<std::string>{"1234000000"});
}

// The index's own fast-field registry serves fast tokenizers registered by the application.
TEST(JsonFast, RegisteredFastTokenizer) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  TextOptions to;
  to.fast = FastFieldTextOptions::with_tokenizer("lower_ws");
  Field f = b.add_text_field("t", to);
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  // The name has to be registered before documents are added, because the segment writer looks its
  // fast tokenizers up when it is created and fails on an unknown name.
  index.fast_field_tokenizers().register_analyzer(
      "lower_ws", tokenizer::TextAnalyzer(tokenizer::lowercase_filter(tokenizer::whitespace_tokenizer())));
  auto w = index.writer(20'000'000).value();
  ASSERT_TRUE(w->add_document({{f, OwnedValue("Wi-Fi ROUTER")}}).ok());
  ASSERT_TRUE(w->commit().ok());
  auto segs = index.reader().value()->searcher()->segment_readers();
  auto r = fastfield::FastFieldReaders::open(segs.at(0)->fast_fields_file(), schema).value();
  // Splitting happens on whitespace and the parts are lower-cased, so the hyphen in "Wi-Fi"
  // survives.
  EXPECT_EQ(row_values(r, "t", ColumnType::Str, 0), (std::vector<std::string>{"wi-fi", "router"}));
  // The indexing registry is a different one.
  EXPECT_FALSE(index.tokenizers().get("lower_ws").has_value());
}

// A fast tokenizer the registry does not know stops the segment writer's creation.
TEST(JsonFast, UnknownFastTokenizer) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  TextOptions to;
  to.fast = FastFieldTextOptions::with_tokenizer("nope");
  Field f = b.add_text_field("t", to);
  auto index = index::Index::create_in_dir(dir.path(), std::move(b).build()).value();
  // Creating the writer succeeds even with an unknown tokenizer name; the lookup comes later, when
  // a segment is started.
  auto w = index.writer(20'000'000).value();
  // The worker that starts the segment fails; the commit reports it.
  auto r = w->add_document({{f, OwnedValue("x")}});
  // The failure can surface in add_document already or only in commit. Both ways are folded into
  // one result, so the test does not depend on which call sees it first.
  auto c = r.ok() ? w->commit() : LResult<Opstamp>(fail(std::move(r).error()));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().display().find("Tokenizer \"nope\" not found"), std::string::npos) << c.error().display();
}

// Builds a 16-byte address with only the first and last byte set. Compared from byte 0 on, every
// address with hi 0x30 lies above every address with hi 0, which leaves a wide gap between two
// small groups.
IpAddr ip(uint8_t last, uint8_t hi = 0) {
  IpAddr a{};
  a[0] = hi;
  a[15] = last;
  return a;
}

// Fast-only addresses written by the segment writer answer equality and ranges exactly as a scan
// does, over several segments and after a merge.
TEST(JsonFast, AddressValuesWrittenMergedAndSearched) {
  FastIndex ix;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(5);
  std::vector<std::vector<IpAddr>> rows;
  auto w = ix.index->writer(20'000'000).value();
  for (int i = 0; i < 240; ++i) {
    std::vector<IpAddr> vals;
    // A row gets zero, one or two addresses out of 16 possible ones (eight last bytes, two first
    // bytes). Absent, multiple and repeated values therefore all occur.
    for (uint32_t n = rng() % 3; n > 0; --n) vals.push_back(ip(uint8_t(rng() % 8), uint8_t(rng() % 2 ? 0 : 0x30)));
    std::vector<std::pair<Field, OwnedValue>> doc;
    for (auto& a : vals) doc.emplace_back(ix.addr, OwnedValue(a));
    // The row number as text serves as the document's identity. It is also there for rows without
    // addresses, which must exist as documents and yet not match.
    doc.emplace_back(ix.words, OwnedValue(std::to_string(i)));
    ASSERT_TRUE(w->add_document(std::move(doc)).ok());
    rows.push_back(vals);
    // Commits fall after rows 79, 159 and 239, giving three batches of 80.
    if (i % 80 == 79) {
      ASSERT_TRUE(w->commit().ok());
    }
  }
  auto docs_in = [&](IpAddr lo, IpAddr hi) {
    // A multiset rather than a set: a document with two addresses in the range must be returned
    // once, and a second hit would show up as a difference from the scan.
    std::multiset<std::string> out;
    for (auto& seg : ix.segments()) {
      SegmentReaderView v(seg);
      auto weight = FastFieldRangeWeight::for_bounds(ix.schema, Term::from_field_ip_addr(ix.addr, lo),
                                                     Term::from_field_ip_addr(ix.addr, hi));
      EXPECT_TRUE(weight.ok());
      auto s = (*weight)->scorer(v, 1.0f);
      EXPECT_TRUE(s.ok()) << s.error().display();
      auto r = fastfield::FastFieldReaders::open(seg->fast_fields_file(), ix.schema).value();
      // A scorer already stands on its first match when it is created, so doc() is read before the
      // first advance(). With no match it starts at TERMINATED and the loop body does not run.
      for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance())
        out.insert(row_values(r, "words", ColumnType::Str, d).at(0));
    }
    return out;
  };
  auto scan = [&](IpAddr lo, IpAddr hi) {
    std::multiset<std::string> out;
    for (size_t i = 0; i < rows.size(); ++i)
      if (std::any_of(rows[i].begin(), rows[i].end(), [&](auto& a) { return a >= lo && a <= hi; }))
        out.insert(std::to_string(i));
    return out;
  };
  struct Case {
    IpAddr lo, hi;
  };
  // Besides single values and plain ranges, ip(0) to ip(0, 0x30) spans the gap and takes the low
  // group plus the lowest high address. ip(6) to ip(1) is reversed and ip(9) to ip(200) falls
  // inside the gap, so both match nothing.
  const std::vector<Case> cases = {{ip(2), ip(2)},      {ip(1), ip(5)},       {ip(0), ip(0, 0x30)},
                                   {ip(3, 0x30), ip(7, 0x30)}, {ip(6), ip(1)}, {ip(9), ip(200)}};
  auto check = [&](const char* stage) {
    for (auto& c : cases) EXPECT_EQ(docs_in(c.lo, c.hi), scan(c.lo, c.hi)) << stage;
    // Equality through a term query with scoring off.
    std::vector<std::shared_ptr<const SegmentView>> views;
    // The views are built inside the check, since the segments present before the merge are
    // replaced by it.
    for (auto& seg : ix.segments()) views.push_back(std::make_shared<SegmentReaderView>(seg));
    core::SegmentSearcher searcher(ix.schema, views);
    // The addr field is fast but not indexed, so this equality has to be answered from the column
    // instead of a term dictionary.
    auto n = searcher.count(TermQuery(Term::from_field_ip_addr(ix.addr, ip(4, 0x30)), RecordOption::Basic));
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, scan(ip(4, 0x30), ip(4, 0x30)).size()) << stage;
  };
  ASSERT_TRUE(w->commit().ok());
  // Without several segments the first round would not exercise what its label says, so their
  // number is asserted before checking.
  ASSERT_GE(ix.segments().size(), 3u);
  check("segments");
  ASSERT_TRUE(w->merge_all().ok());
  ASSERT_EQ(ix.segments().size(), 1u);
  check("merged");
}

}  // namespace
}  // namespace lumbra

namespace lumbra {
namespace {

// Ranges on the paths of a fast-only JSON field, bounds of every numeric type against columns of
// every numeric type, texts and dates, agree with a scan; over segments and after a merge.
TEST(JsonFast, RangesOnPathsMatchAScan) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  NumericOptions no;
  no.fast = true;
  Field id = b.add_u64_field("id", no);
  JsonObjectOptions jo;
  jo.fast = FastFieldTextOptions::enabled(true);
  Field f = b.add_field(FieldEntry("f", FieldType::json_object(jo)));
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  std::mt19937 rng(17);
  // 2^63 is the first value that does not fit an int64_t, so numbers from here on need an unsigned
  // column.
  const uint64_t two63 = uint64_t{1} << 63;
  // The reference copy: for each document, the values under each path. A path the document lacks
  // has no entry.
  std::vector<std::map<std::string, std::vector<OwnedValue>>> rows;
  auto w = index.writer(20'000'000).value();
  const std::vector<std::string> words = {"apple", "kiwi", "mango", "pear"};
  for (uint64_t i = 0; i < 200; ++i) {
    std::map<std::string, std::vector<OwnedValue>> row;
    // Each path is left out of about a quarter of the rows, so columns have gaps. The values of u
    // run from 0 to 29.
    if (rng() % 4) row["u"].push_back(OwnedValue(uint64_t(rng() % 30)));
    if (rng() % 4) row["i"].push_back(OwnedValue(int64_t(rng() % 21) - 10));
    // Quarter steps from -2.0 to 7.75 are exact in binary, so comparisons with bounds such as 2.5
    // involve no rounding.
    if (rng() % 4) row["f"].push_back(OwnedValue(double(rng() % 40) / 4.0 - 2.0));
    if (rng() % 4) row["big"].push_back(OwnedValue(two63 + rng() % 10));
    if (rng() % 4) row["s"].push_back(OwnedValue(words[rng() % words.size()]));
    if (rng() % 4) row["d"].push_back(OwnedValue(DateTime::from_timestamp_secs(int64_t(rng() % 10))));
    // A third of the rows get another value for i. Together with the earlier draw a row holds
    // zero, one or two of them.
    if (rng() % 3 == 0) row["i"].push_back(OwnedValue(int64_t(rng() % 21) - 10));
    ObjectEntries o;
    // A single value is written bare and two as an array; both forms must land in the same column.
    for (auto& [k, vs] : row) o.emplace_back(k, vs.size() == 1 ? vs[0] : OwnedValue(OwnedValue::Array(vs)));
    ASSERT_TRUE(w->add_document({{id, OwnedValue(i)}, {f, OwnedValue(std::move(o))}}).ok());
    rows.push_back(std::move(row));
    // Commits after rows 69 and 139; the commit after the loop takes the remaining 60 rows.
    if (i % 70 == 69) {
      ASSERT_TRUE(w->commit().ok());
    }
  }
  ASSERT_TRUE(w->commit().ok());

  using LD = long double;
  // Brings every numeric type to one scale for the reference comparison. Where long double has a
  // 64-bit mantissa, both integer types stay exact, while a double would round two63 + 1 to two63.
  // Texts give nullopt, so callers must rule them out before dereferencing.
  auto num = [](const OwnedValue& v) -> std::optional<LD> {
    if (auto* u = std::get_if<uint64_t>(&v.v)) return LD(*u);
    if (auto* i = std::get_if<int64_t>(&v.v)) return LD(*i);
    if (auto* d = std::get_if<double>(&v.v)) return LD(*d);
    if (auto* t = std::get_if<DateTime>(&v.v)) return LD(t->into_timestamp_nanos());
    return std::nullopt;
  };
  // The default branch reads a date, so only numeric and date terms may be passed in.
  auto inner_num = [](const Term& t) -> LD {
    switch (t.typ()) {
      case Type::U64: return LD(*t.value().as_u64());
      case Type::I64: return LD(*t.value().as_i64());
      case Type::F64: return LD(*t.value().as_f64());
      default: return LD(t.value().as_date()->into_timestamp_nanos());
    }
  };
  // One range on one path. An unbounded side still carries a term of the path's own kind, text for
  // text and numeric for numeric, because scan decodes both terms before it looks at the bound
  // kinds.
  struct Case {
    std::string path;
    Term lo, hi;
    TermBound::Kind lk = TermBound::Kind::Included, hk = TermBound::Kind::Included;
  };
  using K = TermBound::Kind;
  // Field 0 is a placeholder; the typed value is put under the real field and path in run.
  auto U = [](uint64_t v) { return Term::from_field_u64(0, v); };
  auto I = [](int64_t v) { return Term::from_field_i64(0, v); };
  auto F = [](double v) { return Term::from_field_f64(0, v); };
  auto D = [](int64_t s) { return Term::from_field_date(0, DateTime::from_timestamp_secs(s)); };
  auto S = [](std::string s) { return Term::from_field_text(0, s); };
  // Bounds often differ in type from the column. On u, 2.5 to 7.5 means 3 to 7, and -5 to 4 means
  // 0 to 4; on i, bounds above 2^63 match nothing. The path "nothing" has no column, and 20 to 3
  // is reversed, so both stay empty. Texts compare by bytes: "b" to "m" takes kiwi but not mango,
  // which sorts after its own prefix "m".
  const std::vector<Case> cases = {
      {"u", I(3), I(10)},        {"u", U(5), U(5)},        {"u", F(2.5), F(7.5)},    {"u", I(-5), I(4)},
      {"u", F(-1e30), F(1e30)},  {"u", I(20), I(3)},       {"u", I(-5), I(-5)},      {"i", I(-5), I(5)},
      {"i", U(0), U(3)},         {"i", F(-2.5), F(2.5)},   {"i", U(two63 + 1), U(two63 + 9)},
      {"f", F(1.0), F(3.0)},     {"f", I(1), I(3)},        {"f", U(2), U(2)},        {"f", F(-0.5), F(-0.25)},
      {"big", U(two63), U(two63 + 5)}, {"big", I(-1), I(5)}, {"big", I(0), U(~0ull)}, {"big", F(-1.0), F(1e19)},
      {"d", D(2), D(5)},         {"d", D(7), D(7)},        {"nothing", I(0), I(100)},
      {"s", S("b"), S("m")},     {"s", S("kiwi"), S("pear")}, {"s", S("a"), S("apple")}, {"s", S("q"), S("z")},
      // Excluded and open sides.
      {"u", I(3), I(10), K::Excluded, K::Excluded}, {"u", F(2.5), F(7.0), K::Excluded, K::Excluded},
      {"u", I(0), I(4), K::Unbounded, K::Excluded},  {"i", I(-3), I(0), K::Excluded, K::Unbounded},
      {"i", U(two63), U(0), K::Included, K::Unbounded}, {"f", F(0.5), F(2.0), K::Excluded, K::Included},
      {"big", U(two63 + 2), U(0), K::Excluded, K::Unbounded}, {"d", D(3), D(6), K::Excluded, K::Excluded},
      {"s", S("kiwi"), S("pear"), K::Excluded, K::Excluded}, {"s", S("kiwi"), S("x"), K::Unbounded, K::Excluded},
  };
  auto run = [&](const Case& c) {
    std::set<uint64_t> got;
    auto segs = index.reader().value()->searcher()->segment_readers();
    for (auto& seg : segs) {
      SegmentReaderView v(seg);
      // The terms are what carries field and path into the weight, so in each case at least one
      // side is bounded. An unbounded side drops its term.
      auto bound = [&](K k, const Term& t) {
        if (k == K::Unbounded) return TermBound::unbounded();
        Term j = Term::from_json_path(f, c.path, t);
        return k == K::Included ? TermBound::included(j) : TermBound::excluded(j);
      };
      auto weight = FastFieldRangeWeight::for_term_bounds(schema, bound(c.lk, c.lo), bound(c.hk, c.hi));
      EXPECT_TRUE(weight.ok()) << weight.error().display();
      auto s = (*weight)->scorer(v, 1.0f);
      EXPECT_TRUE(s.ok()) << s.error().display();
      // Moves on to the next segment after a recorded failure, so the empty result is not
      // dereferenced.
      if (!s.ok()) continue;
      auto ids = v.fast_u64_first_values("id").value();
      for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) got.insert(*(*ids)(d));
    }
    return got;
  };
  auto scan = [&](const Case& c) {
    std::set<uint64_t> want;
    for (uint64_t i = 0; i < rows.size(); ++i) {
      auto it = rows[i].find(c.path);
      // A document without the path does not match, even when one side is open.
      if (it == rows[i].end()) continue;
      // Inclusive and exclusive differ only at the bound itself: with a lower bound of 3, the
      // value 3 passes as Included and fails as Excluded.
      auto side = [](K k, auto x, auto b, bool lower) {
        if (k == K::Unbounded) return true;
        if (k == K::Included) return lower ? x >= b : x <= b;
        return lower ? x > b : x < b;
      };
      // One value has to satisfy both sides by itself. A row with i = -10 and 10 does not match -5
      // to 5, although one value meets the lower bound and the other the upper.
      for (const OwnedValue& v : it->second) {
        bool in;
        if (auto* s = std::get_if<std::string>(&v.v)) {
          in = side(c.lk, *s, std::string(*c.lo.value().as_str()), true) &&
               side(c.hk, *s, std::string(*c.hi.value().as_str()), false);
        } else {
          in = side(c.lk, *num(v), inner_num(c.lo), true) && side(c.hk, *num(v), inner_num(c.hi), false);
        }
        if (in) want.insert(i);
      }
    }
    return want;
  };
  auto check = [&](const char* stage) {
    for (const Case& c : cases) EXPECT_EQ(run(c), scan(c)) << stage << " " << c.path << " " << c.lo.debug() << ".." << c.hi.debug();
  };
  check("segments");
  ASSERT_TRUE(w->merge_all().ok());
  check("merged");

  // Equality through a term query on the fast-only field, and value types without a column form.
  std::vector<std::shared_ptr<const SegmentView>> views;
  // Held in a variable so the searcher lives through the whole loop over its segment readers.
  auto snapshot = index.reader().value()->searcher();
  for (auto& seg : snapshot->segment_readers())
    views.push_back(std::make_shared<SegmentReaderView>(seg));
  core::SegmentSearcher searcher(schema, views);
  auto n = searcher.count(TermQuery(Term::from_json_path(f, "s", S("kiwi")), RecordOption::Basic));
  ASSERT_TRUE(n.ok()) << n.error().display();
  // Equality is the range with the same included bound on both sides, so the scan can serve as
  // reference here too.
  EXPECT_EQ(*n, scan({"s", S("kiwi"), S("kiwi")}).size());
  // A bool term on a JSON path is refused with an error; a count of zero would hide that the
  // question cannot be answered from the columns.
  auto bad = searcher.count(TermQuery(Term::from_json_path(f, "u", Term::from_field_bool(0, true)), RecordOption::Basic));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().display().find("unsupported value bytes type in json term value_bytes Json"), std::string::npos)
      << bad.error().display();
}

}  // namespace
}  // namespace lumbra
