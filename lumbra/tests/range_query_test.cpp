/*
 * Checks range queries, and equality queries answered from fast-field columns, by comparing them
 * with plain scans of the values written. Data comes from a real two-commit index, from a columnar
 * file read directly, or from a segment that supplies columns and no postings. Bounds given as
 * terms become a weight, the weight yields a scorer per segment or column, and the scorer is
 * drained or counted. The lower-level tests also pin down batch growth in the document set and the
 * choice between an empty, a full and a scanning scorer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "lumbra/columns/columnar_writer.h"
#include "lumbra/src/fastfield/readers.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/range_query/range_docset.h"
#include "lumbra/src/query/range_query/range_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/query_fixture.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using namespace lumbra::query;

// Sets the first and the last of the 16 bytes. Arrays compare from byte 0 on, so ip(0, 0x20) is
// greater than ip(255): the high byte decides before the low one.
IpAddr ip(uint8_t last, uint8_t hi = 0) {
  IpAddr a{};
  a[0] = hi;
  a[15] = last;
  return a;
}

// Fast-only text, bytes, address and bool fields, some documents without a value, over two segments.
struct Fixture {
  // Declared first and thus destroyed last, so the directory object outlives the index and views
  // opened from it.
  lumbra::testing::TempDir dir;
  Schema schema;
  Field word, blob, addr, flag;
  // What was written for one document; an empty optional means the field was left out. The flag is
  // not kept, since no scan needs it.
  struct Row {
    std::optional<std::string> word;
    std::optional<std::vector<uint8_t>> blob;
    std::optional<IpAddr> addr;
  };
  // In insertion order over both commits, so an entry's position equals its document id only
  // within the first segment.
  std::vector<Row> rows;
  std::vector<std::shared_ptr<const SegmentView>> views;
  // Optional because the index can be created only once the constructor has built the schema.
  std::optional<index::Index> index;

  Fixture() {
    auto b = Schema::builder();
    TextOptions text;
    text.fast = FastFieldTextOptions::enabled(true);
    word = b.add_text_field("word", text);
    BytesOptions bo;
    bo.fast = true;
    blob = b.add_field(FieldEntry("blob", FieldType::bytes(bo)));
    IpAddrOptions io;
    io.fast = true;
    addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(io)));
    NumericOptions no;
    no.fast = true;
    flag = b.add_field(FieldEntry("flag", FieldType::boolean(no)));
    schema = std::move(b).build();
    index = index::Index::create_in_dir(dir.path(), schema).value();
    const std::vector<std::string> words = {"apple", "kiwi", "mango", "pear"};
    std::mt19937 rng(9);
    auto w = index->writer(20'000'000).value();
    for (int i = 0; i < 400; ++i) {
      Row r;
      std::vector<std::pair<Field, OwnedValue>> doc;
      // A nonzero remainder means a value is present: about four in five documents get a word,
      // three in four a blob and two in three an address.
      if (rng() % 5) r.word = words[rng() % words.size()];
      if (rng() % 4) r.blob = std::vector<uint8_t>{uint8_t(rng() % 3), uint8_t(rng() % 2)};
      // Two groups of six addresses, low bytes 0 to 5 under high byte 0 or 0x20, leave a wide gap
      // that ranges can fall into.
      if (rng() % 3) r.addr = ip(uint8_t(rng() % 6), uint8_t(rng() % 2 ? 0 : 0x20));
      if (r.word) doc.emplace_back(word, OwnedValue(*r.word));
      if (r.blob) doc.emplace_back(blob, OwnedValue(*r.blob));
      if (r.addr) doc.emplace_back(addr, OwnedValue(*r.addr));
      doc.emplace_back(flag, OwnedValue(i % 2 == 0));
      EXPECT_TRUE(w->add_document(std::move(doc)).ok());
      // The row is moved away, so this must come after the document has been filled from it.
      rows.push_back(std::move(r));
      // Rows 0 to 150, 151 in all, go into the first commit and the other 249 into the second.
      // WeightRangesAndErrors relies on that number.
      if (i == 150) {
        EXPECT_TRUE(w->commit().ok());
      }
    }
    EXPECT_TRUE(w->commit().ok());
    auto snapshot = index->reader().value()->searcher();
    // Views are taken after the final commit, so the snapshot covers both.
    for (auto& seg : snapshot->segment_readers()) views.push_back(std::make_shared<SegmentReaderView>(seg));
  }

  // The expected count over both segments together. Predicates may compare an optional directly
  // with a value, since an empty one equals none.
  template <class Pred>
  uint64_t brute(Pred p) const {
    return uint64_t(std::count_if(rows.begin(), rows.end(), p));
  }
  // On an error the test is marked failed and the largest 64-bit number is returned, which no scan
  // of 400 rows can equal.
  uint64_t count(const Term& t) const {
    core::SegmentSearcher searcher(schema, views);
    auto n = searcher.count(TermQuery(t, RecordOption::Basic));
    EXPECT_TRUE(n.ok()) << n.error().display();
    return n.ok() ? *n : ~0ull;
  }
};

// Equality on fast-only fields, answered from their columns, agrees with a scan of what was written.
TEST(RangeQuery, TextAndBytesColumnsMatchAScan) {
  Fixture f;
  // Present words, one before the first, one between two and one after the last key.
  for (std::string w : {"apple", "kiwi", "pear", "aaa", "banana", "zzz", "mang"}) {
    EXPECT_EQ(f.count(Term::from_field_text(f.word, w)), f.brute([&](auto& r) { return r.word == w; })) << w;
  }
  // Stored blobs are two bytes long, the first from 0 to 2 and the second 0 or 1. So {1} is a mere
  // prefix of stored keys, {3, 0} lies after the last one and {} before the first; none of these
  // may match.
  for (std::vector<uint8_t> v : {std::vector<uint8_t>{0, 0}, {2, 1}, {1}, {3, 0}, {}}) {
    EXPECT_EQ(f.count(Term::from_field_bytes(f.blob, v)), f.brute([&](auto& r) { return r.blob == v; })) << v.size();
  }
}

// Explicit ranges over the weight: ordinal bounds from keys between dictionary entries; address bounds.
TEST(RangeQuery, WeightRangesAndErrors) {
  Fixture f;
  // Counts the matches of a range with both ends included, one weight and scorer per segment, and
  // checks on the way that each match scores exactly the boost passed in.
  auto run = [&](Term lo, Term hi) {
    uint64_t n = 0;
    for (auto& v : f.views) {
      auto w = FastFieldRangeWeight::for_bounds(f.schema, lo, hi);
      EXPECT_TRUE(w.ok());
      auto s = (*w)->scorer(*v, 2.5f);
      EXPECT_TRUE(s.ok()) << s.error().display();
      // A new scorer already stands on its first match, so doc() is read before the first
      // advance(). Advancing first would lose a document.
      for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) {
        EXPECT_EQ((*s)->score(), 2.5f);
        ++n;
      }
    }
    return n;
  };
  struct WordCase {
    std::string lo, hi;
  };
  // "b".."m" holds just kiwi, as "mango" sorts after "m"; "kiwj" falls between kiwi and mango, so
  // that range holds just mango. The reversed pair and the range after pear must be empty, not
  // errors.
  for (auto c : {WordCase{"b", "m"}, WordCase{"kiwi", "pear"}, WordCase{"a", "zz"}, WordCase{"kiwj", "mango"},
                 WordCase{"pear", "kiwi"}, WordCase{"q", "z"}}) {
    EXPECT_EQ(run(Term::from_field_text(f.word, c.lo), Term::from_field_text(f.word, c.hi)),
              f.brute([&](auto& r) { return r.word && *r.word >= c.lo && *r.word <= c.hi; }))
        << c.lo << ".." << c.hi;
  }

  // A document outside the range cannot be explained; the first matching one can.
  auto w = FastFieldRangeWeight::for_bounds(f.schema, Term::from_field_text(f.word, "pear"), Term::from_field_text(f.word, "pear")).value();
  // Finds the first row that is not pear; a row without a word qualifies too, because an empty
  // optional differs from any value.
  size_t miss = size_t(std::find_if(f.rows.begin(), f.rows.end(), [](auto& r) { return r.word != "pear"; }) - f.rows.begin());
  // The row number is used as a document id of the first segment, which holds just for the 151
  // rows of the first commit.
  ASSERT_LT(miss, 151u);
  auto e = w->explain(*f.views[0], DocId(miss));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), LumbraError::Kind::InvalidArgument);
  EXPECT_NE(e.error().display().find("Document #(" + std::to_string(miss) + ") does not match"), std::string::npos);

  // A term that carries no address on an address field, and a range on a bool field, are refused.
  auto bad = FastFieldRangeWeight::for_bounds(f.schema, Term::from_field_u64(f.addr, 1), Term::from_field_u64(f.addr, 1)).value();
  // Building the weight succeeds with the wrong kind of term; the mismatch is reported when the
  // scorer meets the address column.
  auto s = bad->scorer(*f.views[0], 1.0f);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().display().find("Expected ip address"), std::string::npos) << s.error().display();
  core::SegmentSearcher searcher(f.schema, f.views);
  auto flag = searcher.count(TermQuery(Term::from_field_bool(f.flag, true), RecordOption::Basic));
  ASSERT_FALSE(flag.ok());
  EXPECT_NE(flag.error().display().find("Expected term with u64, i64, f64 or date, but got "), std::string::npos)
      << flag.error().display();
}

// Address ranges over a multivalued address column compare as 128-bit numbers, each document once.
TEST(RangeQuery, AddressColumnMatchesAScan) {
  auto b = Schema::builder();
  IpAddrOptions io;
  io.fast = true;
  Field addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(io)));
  Schema schema = std::move(b).build();
  const uint32_t rows = 300;
  std::vector<std::vector<IpAddr>> want(rows);
  columns::ColumnarWriter cw;
  std::mt19937 rng(3);
  for (uint32_t r = 0; r < rows; ++r) {
    // Zero, one or two addresses per row. The two may be equal or both in range, which is what
    // tests that a document comes out once.
    for (uint32_t k = rng() % 3; k > 0; --k) {
      IpAddr a = ip(uint8_t(rng() % 6), uint8_t(rng() % 2 ? 0 : 0x20));
      columns::Ipv6Addr v;
      v.octets = a;
      cw.record_ip_addr(r, "addr", v);
      want[r].push_back(a);
    }
  }
  std::vector<uint8_t> bytes;
  VecWriter vw(&bytes);
  // The row count is passed separately, so rows at the end without an address still belong to the
  // column.
  ASSERT_TRUE(cw.serialize(rows, vw).ok());
  auto columnar = columns::ColumnarReader::open(OwnedBytes(bytes));
  ASSERT_TRUE(columnar.ok());
  fastfield::FastFieldReaders readers(std::make_shared<const columns::ColumnarReader>(std::move(*columnar)), schema);

  struct Case {
    IpAddr lo, hi;
  };
  // ip(0)..ip(0, 0x20) takes the whole low group and the first address of the high one.
  // ip(6)..ip(255) lies in the gap: inside the column's span, yet matching nothing. ip(4)..ip(1)
  // is reversed and must be empty.
  for (auto c : {Case{ip(1), ip(4)}, Case{ip(0), ip(0, 0x20)}, Case{ip(3, 0x20), ip(255, 0xff)}, Case{ip(5), ip(5)},
                 Case{ip(4), ip(1)}, Case{ip(6), ip(255)}}) {
    auto w = FastFieldRangeWeight::for_bounds(schema, Term::from_field_ip_addr(addr, c.lo), Term::from_field_ip_addr(addr, c.hi));
    ASSERT_TRUE(w.ok());
    // column_scorer belongs to the concrete weight, so the cast is needed to run on bare columns
    // without a segment.
    auto* range = dynamic_cast<FastFieldRangeWeight*>(w->get());
    ASSERT_NE(range, nullptr);
    auto s = range->column_scorer(readers, rows, 1.5f);
    ASSERT_TRUE(s.ok()) << s.error().display();
    std::vector<DocId> got;
    for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) got.push_back(d);
    std::vector<DocId> expect;
    for (uint32_t r = 0; r < rows; ++r) {
      // A row enters once however many of its addresses fit. Comparing whole lists also requires
      // ascending order without duplicates.
      if (std::any_of(want[r].begin(), want[r].end(), [&](auto& a) { return a >= c.lo && a <= c.hi; })) expect.push_back(r);
    }
    EXPECT_EQ(got, expect);
  }
  // Excluded bounds at either end of the address space leave nothing instead of wrapping around;
  // open sides reach the column's ends.
  IpAddr ones;
  // The largest address: nothing lies above it, just as nothing lies below the all-zero one.
  // Stepping past either end in 128-bit arithmetic would wrap and turn an empty range into a full
  // one.
  ones.fill(0xff);
  auto count = [&](TermBound lo, TermBound hi) {
    auto w = FastFieldRangeWeight::for_term_bounds(schema, std::move(lo), std::move(hi)).value();
    auto s = dynamic_cast<FastFieldRangeWeight*>(w.get())->column_scorer(readers, rows, 1.0f).value();
    return s->count_including_deleted();
  };
  EXPECT_EQ(count(TermBound::unbounded(), TermBound::excluded(Term::from_field_ip_addr(addr, IpAddr{}))), 0u);
  EXPECT_EQ(count(TermBound::excluded(Term::from_field_ip_addr(addr, ones)), TermBound::unbounded()), 0u);
  // Counts rows with at least one address, not addresses, so rows holding two add one.
  uint32_t with_value = uint32_t(std::count_if(want.begin(), want.end(), [](auto& v) { return !v.empty(); }));
  EXPECT_EQ(count(TermBound::unbounded(), TermBound::included(Term::from_field_ip_addr(addr, ones))), with_value);
}

// A segment that has nothing but fast-field columns, held in memory.
class ColumnSegment final : public SegmentView {
 public:
  // Serializes the writer to memory and opens the result again, so tests read columns through the
  // real format. The row count fixes max_doc, including rows without values.
  ColumnSegment(const Schema& schema, columns::ColumnarWriter& cw, uint32_t rows) : rows_(rows) {
    std::vector<uint8_t> bytes;
    VecWriter vw(&bytes);
    EXPECT_TRUE(cw.serialize(rows, vw).ok());
    auto columnar = columns::ColumnarReader::open(OwnedBytes(bytes));
    EXPECT_TRUE(columnar.ok());
    readers_ = std::make_shared<const fastfield::FastFieldReaders>(
        std::make_shared<const columns::ColumnarReader>(std::move(*columnar)), schema);
  }
  uint32_t max_doc() const override { return rows_; }
  uint32_t num_docs() const override { return rows_; }
  // No bitset, and num_docs equal to max_doc, mean that nothing is deleted.
  const AliveBitSet* alive_bitset() const override { return nullptr; }
  // Term lookups succeed but find nothing, here and in the postings methods below. A match in this
  // segment can therefore come only from its columns.
  LResult<std::optional<uint32_t>> doc_freq(const Term&) const override { return std::optional<uint32_t>(); }
  LResult<uint64_t> total_num_tokens(Field) const override { return uint64_t{0}; }
  LResult<std::unique_ptr<TermPostings>> postings(const Term&, RecordOption) const override {
    return std::unique_ptr<TermPostings>();
  }
  LResult<std::vector<std::unique_ptr<TermPostings>>> postings_matching(Field, const LevenshteinDfa&, RecordOption,
                                                                        std::span<const uint8_t> = {}) const override {
    return std::vector<std::unique_ptr<TermPostings>>();
  }
  LResult<std::optional<fieldnorm::FieldNormReader>> fieldnorms(Field) const override {
    return std::optional<fieldnorm::FieldNormReader>();
  }
  LResult<std::shared_ptr<const fastfield::FastFieldReaders>> fast_fields() const override { return readers_; }
  // The reference is valid as long as the segment lives.
  const fastfield::FastFieldReaders& readers() const { return *readers_; }

 private:
  uint32_t rows_;
  std::shared_ptr<const fastfield::FastFieldReaders> readers_;
};

// The order of the calls matters: "n" becomes field 0 and "word" field 1, and
// BoundsOverColumnSegments builds its terms from those numbers.
Schema number_and_word_schema() {
  auto b = Schema::builder();
  NumericOptions no;
  no.fast = true;
  b.add_u64_field("n", no);
  TextOptions text;
  text.fast = FastFieldTextOptions::enabled(true);
  b.add_text_field("word", text);
  return std::move(b).build();
}

// Collects from the current document on and leaves the set at its end, so a set can be drained
// once.
std::vector<DocId> drain(DocSet& s) {
  std::vector<DocId> out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

// Batches over a multivalued column give each matching document once, by advance and by seek,
// and a far seek drops the batch size back to its start.
TEST(RangeQuery, DocSetBatchesMatchAScan) {
  Schema schema = number_and_word_schema();
  const uint32_t rows = 3000;
  std::vector<std::vector<uint64_t>> vals(rows);
  columns::ColumnarWriter cw;
  // Fixes the column as u64 up front, so its type does not depend on the values recorded.
  cw.record_column_type("n", columns::ColumnType::U64, false);
  for (uint32_t r = 0; r < rows; ++r) {
    // Every fifth row stays empty, leaving 2400 of 3000 rows with two values each.
    if (r % 5 == 0) continue;
    // The two values can coincide, as for row 77 where both are 0, or both lie in the range; the
    // row must still appear once.
    for (uint64_t v : {uint64_t(r % 7), uint64_t((r * 3) % 11)}) {
      cw.record_numerical(r, "n", columns::NumericalValue::from_u64(v));
      vals[r].push_back(v);
    }
  }
  ColumnSegment seg(schema, cw, rows);
  auto col = seg.readers().u64_lenient_for_type(std::nullopt, "n").value();
  ASSERT_TRUE(col);
  auto column = std::make_shared<const columns::Column<uint64_t>>(std::move(col->first));
  // The expected matches from a given row on, so one helper serves both the full walk and the
  // seeks.
  auto want = [&](uint64_t lo, uint64_t hi, DocId from) {
    std::vector<DocId> out;
    for (DocId d = from; d < rows; ++d)
      if (std::any_of(vals[d].begin(), vals[d].end(), [&](uint64_t v) { return v >= lo && v <= hi; })) out.push_back(d);
    return out;
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    uint64_t lo = rng() % 12, hi = lo + rng() % 4;
    RangeDocSet<uint64_t> all(column, lo, hi);
    EXPECT_EQ(drain(all), want(lo, hi, 0)) << lo << ".." << hi;
    RangeDocSet<uint64_t> jumps(column, lo, hi);
    // Steps from 1 to 700 mix seeks inside a loaded batch with far ones, and targets at or past
    // the last row must give TERMINATED. A target may also lie before the current match, which
    // then stays the answer.
    for (DocId t = rng() % 50; t < rows + 10; t += 1 + rng() % 700) {
      auto rest = want(lo, hi, t);
      ASSERT_EQ(jumps.seek(t), rest.empty() ? TERMINATED : rest.front()) << t;
    }
  }

  // Values run from 0 to 10, so this range takes each row that has a value. That makes the targets
  // predictable: 10 is an empty row and leads to 11, 300 to 301 and 460 to 461.
  RangeDocSet<uint64_t> ds(column, 0, 10);
  EXPECT_EQ(ds.fetch_horizon(), 256u);  // the first batch did not reach the end
  EXPECT_EQ(ds.seek(10), 11u);
  EXPECT_EQ(ds.fetch_horizon(), 128u);  // first seek
  ds.seek(60);
  while (ds.doc() < 128) ds.advance();
  EXPECT_EQ(ds.fetch_horizon(), 256u);
  EXPECT_EQ(ds.seek(300), 301u);  // 240 past the last target: back to 128, then one batch
  EXPECT_EQ(ds.fetch_horizon(), 256u);
  // Still inside the batch loaded by the seek to 300, so nothing is fetched and the size does not
  // change.
  ds.seek(350);
  EXPECT_EQ(ds.fetch_horizon(), 256u);
  EXPECT_EQ(ds.seek(460), 461u);  // 110 past: the size keeps growing
  EXPECT_EQ(ds.fetch_horizon(), 512u);
  // An estimate from the number of rows, 300 here, although 2400 documents match.
  EXPECT_EQ(ds.size_hint(), rows / 10);
  EXPECT_EQ(ds.cost(), uint64_t(rows * 0.8));
  // Bounds outside the column's values never scan.
  RangeDocSet<uint64_t> above(column, 50, 60);
  EXPECT_EQ(above.doc(), TERMINATED);
  // A finished set stays finished, even for a small target.
  EXPECT_EQ(above.seek(5), TERMINATED);
}

// The shortcuts of a range on a full column: nothing, every document, or a scan.
TEST(RangeQuery, U64RangeShortcuts) {
  Schema schema = number_and_word_schema();
  const uint32_t rows = 500;
  columns::ColumnarWriter full_w, sparse_w;
  full_w.record_column_type("n", columns::ColumnType::U64, false);
  sparse_w.record_column_type("n", columns::ColumnType::U64, false);
  for (uint32_t r = 0; r < rows; ++r) {
    // Values 10 to 19, each in 50 of the 500 rows. The sparse column omits rows divisible by 3.
    full_w.record_numerical(r, "n", columns::NumericalValue::from_u64(10 + r % 10));
    if (r % 3) sparse_w.record_numerical(r, "n", columns::NumericalValue::from_u64(10 + r % 10));
  }
  ColumnSegment full(schema, full_w, rows), sparse(schema, sparse_w, rows);
  auto column_of = [](const ColumnSegment& s) {
    return std::make_shared<const columns::Column<uint64_t>>(s.readers().u64_lenient_for_type(std::nullopt, "n").value()->first);
  };
  using K = TermBound::Kind;
  struct Case {
    U64Bound lo, hi;
    ScorerKind kind;
    uint32_t count;
  };
  const uint64_t MAX = ~uint64_t{0};
  // Included 0..100 covers 10..19, so no scan is needed. Excluding the largest number from below,
  // or 0 from above, must be empty instead of wrapping. A range at 5, under the smallest value,
  // gives an empty scorer, while one at 30 gives a scanning scorer that finds nothing. From 12 up
  // to but without 14 leaves two values, 100 rows.
  for (auto c : {Case{{K::Included, 0}, {K::Included, 100}, ScorerKind::All, rows},
                 Case{{K::Unbounded, 0}, {K::Unbounded, 0}, ScorerKind::All, rows},
                 Case{{K::Excluded, 10}, {K::Unbounded, 0}, ScorerKind::Other, rows - rows / 10},
                 Case{{K::Excluded, MAX}, {K::Unbounded, 0}, ScorerKind::Empty, 0},
                 Case{{K::Unbounded, 0}, {K::Excluded, 0}, ScorerKind::Empty, 0},
                 Case{{K::Included, 30}, {K::Included, 30}, ScorerKind::Other, 0},
                 Case{{K::Included, 5}, {K::Included, 5}, ScorerKind::Empty, 0},
                 Case{{K::Included, 12}, {K::Excluded, 14}, ScorerKind::Other, 2 * rows / 10}}) {
    ScorerPtr s = u64_range_scorer(column_of(full), 1.0f, c.lo, c.hi);
    EXPECT_EQ(s->kind(), c.kind);
    EXPECT_EQ(s->count_including_deleted(), c.count);
  }
  // Boosted, every document scores the boost; a column with gaps never takes the shortcut.
  ScorerPtr boosted = u64_range_scorer(column_of(full), 2.5f, {}, {});
  EXPECT_EQ(boosted->score(), 2.5f);
  EXPECT_EQ(boosted->count_including_deleted(), rows);
  ScorerPtr gaps = u64_range_scorer(column_of(sparse), 1.0f, {}, {});
  // Open bounds still require a value, so the rows without one must not match and the scorer for
  // all documents would be wrong.
  EXPECT_NE(gaps->kind(), ScorerKind::All);
  // Rows divisible by 3 number (500+2)/3=167, which leaves 333.
  EXPECT_EQ(gaps->count_including_deleted(), rows - (rows + 2) / 3);
}

// Ranges with open and excluded sides run on any segment that supplies columns, not only on the
// engine's own segment readers.
TEST(RangeQuery, BoundsOverColumnSegments) {
  Schema schema = number_and_word_schema();
  const std::vector<std::string> words = {"apple", "kiwi", "mango", "pear"};
  struct Row {
    std::optional<uint64_t> n;
    std::optional<std::string> w;
  };
  // Rows of both segments in one list, which is enough because just totals are compared; row
  // numbers start again at 0 in each segment.
  std::vector<Row> all;
  std::vector<std::shared_ptr<const SegmentView>> views;
  std::mt19937 rng(8);
  // Two segments of different size, each with its own writer and so its own columns and words.
  for (uint32_t rows : {300u, 170u}) {
    columns::ColumnarWriter cw;
    cw.record_column_type("n", columns::ColumnType::U64, false);
    for (uint32_t r = 0; r < rows; ++r) {
      Row row;
      if (rng() % 4) row.n = rng() % 50;
      if (rng() % 4) row.w = words[rng() % words.size()];
      if (row.n) cw.record_numerical(r, "n", columns::NumericalValue::from_u64(*row.n));
      if (row.w) cw.record_str(r, "word", *row.w);
      all.push_back(row);
    }
    views.push_back(std::make_shared<ColumnSegment>(schema, cw, rows));
  }
  core::SegmentSearcher searcher(schema, views);
  // Runs a range over both segments. A failure is reported and yields a number no scan can
  // produce.
  auto count = [&](TermBound lo, TermBound hi) {
    auto n = searcher.count(RangeQuery(std::move(lo), std::move(hi)));
    EXPECT_TRUE(n.ok()) << n.error().display();
    return n.ok() ? *n : ~0ull;
  };
  auto brute = [&](auto pred) { return uint64_t(std::count_if(all.begin(), all.end(), pred)); };
  Field n = 0, word = 1;
  // One side excluded and one included: of the whole numbers, 11 to 20 remain.
  EXPECT_EQ(count(TermBound::excluded(Term::from_field_u64(n, 10)), TermBound::included(Term::from_field_u64(n, 20))),
            brute([](const Row& r) { return r.n && *r.n > 10 && *r.n <= 20; }));
  EXPECT_EQ(count(TermBound::unbounded(), TermBound::excluded(Term::from_field_u64(n, 7))),
            brute([](const Row& r) { return r.n && *r.n < 7; }));
  EXPECT_EQ(count(TermBound::included(Term::from_field_u64(n, 45)), TermBound::unbounded()),
            brute([](const Row& r) { return r.n && *r.n >= 45; }));
  EXPECT_EQ(count(TermBound::excluded(Term::from_field_text(word, "kiwi")), TermBound::unbounded()),
            brute([](const Row& r) { return r.w && *r.w > "kiwi"; }));
  // "b" is no stored word and falls between apple and kiwi, so the range begins at kiwi; pear is
  // excluded, leaving kiwi and mango.
  EXPECT_EQ(count(TermBound::included(Term::from_field_text(word, "b")), TermBound::excluded(Term::from_field_text(word, "pear"))),
            brute([](const Row& r) { return r.w && *r.w >= "b" && *r.w < "pear"; }));
  // apple is the smallest word, so excluding it from above leaves nothing.
  EXPECT_EQ(count(TermBound::unbounded(), TermBound::excluded(Term::from_field_text(word, "apple"))), 0u);
  // Equality on the fast-only number goes through its column when no score is needed.
  auto eq = searcher.count(TermQuery(Term::from_field_u64(n, 3), RecordOption::Basic));
  ASSERT_TRUE(eq.ok());
  EXPECT_EQ(*eq, brute([](const Row& r) { return r.n == 3u; }));
  // A segment without columns matches nothing and fails nothing.
  EXPECT_EQ(RangeQuery(TermBound::included(Term::from_field_u64(n, 0)), TermBound::unbounded())
                .weight(EnableScoring::disabled(schema))
                .value()
                ->count(*std::make_shared<testing::MemSegment>(std::vector<std::vector<std::string>>{{"a"}}))
                .value(),
            0u);
}

}  // namespace
}  // namespace lumbra
