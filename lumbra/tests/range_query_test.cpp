#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "lumbra/columns/columnar_writer.h"
#include "lumbra/src/fastfield/readers.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/range_query/range_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/query_fixture.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using namespace lumbra::query;

IpAddr ip(uint8_t last, uint8_t hi = 0) {
  IpAddr a{};
  a[0] = hi;
  a[15] = last;
  return a;
}

// Fast-only text, bytes, address and bool fields, some documents without a value, over two segments.
struct Fixture {
  lumbra::testing::TempDir dir;
  Schema schema;
  Field word, blob, addr, flag;
  struct Row {
    std::optional<std::string> word;
    std::optional<std::vector<uint8_t>> blob;
    std::optional<IpAddr> addr;
  };
  std::vector<Row> rows;
  std::vector<std::shared_ptr<const SegmentView>> views;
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
      if (rng() % 5) r.word = words[rng() % words.size()];
      if (rng() % 4) r.blob = std::vector<uint8_t>{uint8_t(rng() % 3), uint8_t(rng() % 2)};
      if (rng() % 3) r.addr = ip(uint8_t(rng() % 6), uint8_t(rng() % 2 ? 0 : 0x20));
      if (r.word) doc.emplace_back(word, OwnedValue(*r.word));
      if (r.blob) doc.emplace_back(blob, OwnedValue(*r.blob));
      if (r.addr) doc.emplace_back(addr, OwnedValue(*r.addr));
      doc.emplace_back(flag, OwnedValue(i % 2 == 0));
      EXPECT_TRUE(w->add_document(std::move(doc)).ok());
      rows.push_back(std::move(r));
      if (i == 150) {
        EXPECT_TRUE(w->commit().ok());
      }
    }
    EXPECT_TRUE(w->commit().ok());
    auto snapshot = index->reader().value()->searcher();
    for (auto& seg : snapshot->segment_readers()) views.push_back(std::make_shared<SegmentReaderView>(seg));
  }

  template <class Pred>
  uint64_t brute(Pred p) const {
    return uint64_t(std::count_if(rows.begin(), rows.end(), p));
  }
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
  for (std::vector<uint8_t> v : {std::vector<uint8_t>{0, 0}, {2, 1}, {1}, {3, 0}, {}}) {
    EXPECT_EQ(f.count(Term::from_field_bytes(f.blob, v)), f.brute([&](auto& r) { return r.blob == v; })) << v.size();
  }
}

// Explicit ranges over the weight: ordinal bounds from keys between dictionary entries; address bounds.
TEST(RangeQuery, WeightRangesAndErrors) {
  Fixture f;
  auto run = [&](Term lo, Term hi) {
    uint64_t n = 0;
    for (auto& v : f.views) {
      auto w = FastFieldRangeWeight::for_bounds(f.schema, lo, hi);
      EXPECT_TRUE(w.ok());
      auto s = (*w)->scorer(*v, 2.5f);
      EXPECT_TRUE(s.ok()) << s.error().display();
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
  for (auto c : {WordCase{"b", "m"}, WordCase{"kiwi", "pear"}, WordCase{"a", "zz"}, WordCase{"kiwj", "mango"},
                 WordCase{"pear", "kiwi"}, WordCase{"q", "z"}}) {
    EXPECT_EQ(run(Term::from_field_text(f.word, c.lo), Term::from_field_text(f.word, c.hi)),
              f.brute([&](auto& r) { return r.word && *r.word >= c.lo && *r.word <= c.hi; }))
        << c.lo << ".." << c.hi;
  }

  // A document outside the range cannot be explained; the first matching one can.
  auto w = FastFieldRangeWeight::for_bounds(f.schema, Term::from_field_text(f.word, "pear"), Term::from_field_text(f.word, "pear")).value();
  size_t miss = size_t(std::find_if(f.rows.begin(), f.rows.end(), [](auto& r) { return r.word != "pear"; }) - f.rows.begin());
  ASSERT_LT(miss, 151u);
  auto e = w->explain(*f.views[0], DocId(miss));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), LumbraError::Kind::InvalidArgument);
  EXPECT_NE(e.error().display().find("Document #(" + std::to_string(miss) + ") does not match"), std::string::npos);

  // A term that carries no address on an address field, and a range on a bool field, are refused.
  auto bad = FastFieldRangeWeight::for_bounds(f.schema, Term::from_field_u64(f.addr, 1), Term::from_field_u64(f.addr, 1)).value();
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
  ASSERT_TRUE(cw.serialize(rows, vw).ok());
  auto columnar = columns::ColumnarReader::open(OwnedBytes(bytes));
  ASSERT_TRUE(columnar.ok());
  fastfield::FastFieldReaders readers(std::make_shared<const columns::ColumnarReader>(std::move(*columnar)), schema);

  struct Case {
    IpAddr lo, hi;
  };
  for (auto c : {Case{ip(1), ip(4)}, Case{ip(0), ip(0, 0x20)}, Case{ip(3, 0x20), ip(255, 0xff)}, Case{ip(5), ip(5)},
                 Case{ip(4), ip(1)}, Case{ip(6), ip(255)}}) {
    auto w = FastFieldRangeWeight::for_bounds(schema, Term::from_field_ip_addr(addr, c.lo), Term::from_field_ip_addr(addr, c.hi));
    ASSERT_TRUE(w.ok());
    auto* range = dynamic_cast<FastFieldRangeWeight*>(w->get());
    ASSERT_NE(range, nullptr);
    auto s = range->column_scorer(readers, rows, 1.5f);
    ASSERT_TRUE(s.ok()) << s.error().display();
    std::vector<DocId> got;
    for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) got.push_back(d);
    std::vector<DocId> expect;
    for (uint32_t r = 0; r < rows; ++r) {
      if (std::any_of(want[r].begin(), want[r].end(), [&](auto& a) { return a >= c.lo && a <= c.hi; })) expect.push_back(r);
    }
    EXPECT_EQ(got, expect);
  }
}

}  // namespace
}  // namespace lumbra
