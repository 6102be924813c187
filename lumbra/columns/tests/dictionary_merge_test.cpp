/*
 * Checks how string columns with separate dictionaries are merged into one, and the sorted tables
 * and column directory underneath. For a merge, segment writes a real column file and reopens it,
 * merge first combines the row indexes and then the dictionaries, and parse_body cuts the result
 * back into terms, index kind and ordinals. The later cases drive the table writer, the columnar
 * serializer and the ordinal lookup directly, some with bytes altered by hand.
 */
#include <cstdio>
#include <random>

#include "lumbra/base/binary.h"
#include "lumbra/columns/columnar_writer.h"
#include "lumbra/columns/merge.h"
#include "lumbra/sorted/sstable.h"
#include "test_util.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {

// Views the characters without copying, so a temporary string passed in lasts just until the end
// of the calling statement. A literal's closing zero is not part of the view.
std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One source segment: per row, the terms of column "t" (an empty list leaves the row without a value).
struct Segment {
  std::vector<uint8_t> file;
  ColumnarReader reader;
  BytesColumn column;
};

// Builds the column through the real writer and reader, so ordinals follow the sorted terms and
// not the row order: rows {cat}, {bee} get ordinals 1 and 0. The row count is passed to serialize
// separately, so rows without terms still count. At least one row needs a term, because handles[0]
// is opened below.
Segment segment(const std::vector<std::vector<std::string>>& rows) {
  ColumnarWriter w;
  for (uint32_t r = 0; r < rows.size(); ++r)
    for (const auto& t : rows[r]) w.record_str(r, "t", t);
  std::vector<uint8_t> bytes;
  VecWriter vw(&bytes);
  EXPECT_TRUE(w.serialize(static_cast<uint32_t>(rows.size()), vw).ok());
  auto reader = *ColumnarReader::open(OwnedBytes(bytes));
  auto handles = *reader.read_columns("t");
  EXPECT_EQ(handles.size(), 1u);
  auto col = *as_str_column(*handles[0].open());
  return Segment{bytes, reader, col.bytes};
}

// What merge_dictionary_columns wrote: the merged terms, the index kind byte and the stored ordinals.
struct MergedBody {
  std::vector<std::string> terms;
  // Starts at a value that none of the expected index codes (0, 1 and 2) equals.
  uint8_t index_code = 0xFF;
  std::vector<uint64_t> ordinals;
};

// Reads the body from its end: the last four bytes hold the dictionary length and the four before
// them the index length. The dictionary comes first, then the index, then the ordinals up to the
// two lengths. The checks are EXPECT because ASSERT works only in functions returning void.
MergedBody parse_body(const std::vector<uint8_t>& body) {
  MergedBody out;
  EXPECT_GE(body.size(), 8u);
  const uint32_t index_len = load_u32_le(body.data() + body.size() - 8);
  const uint32_t dict_len = load_u32_le(body.data() + body.size() - 4);
  // The sum is made in 64 bits, since two 32-bit lengths could wrap and pass the check.
  EXPECT_LE(uint64_t{dict_len} + index_len + 8, body.size());
  OwnedBytes all(body);
  auto dict = *sorted::Dictionary::open_from_bytes(all.slice(0, dict_len), sorted::ValueKind::None);
  auto st = *dict.stream();
  while (*st.advance()) out.terms.emplace_back(st.key().begin(), st.key().end());
  EXPECT_EQ(out.terms.size(), dict.num_terms());
  // The index starts right after the dictionary, and its first byte is the kind.
  out.index_code = body[dict_len];
  auto vals = *open_u64_column_values<uint64_t>(all.slice(dict_len + index_len, body.size() - 8));
  for (uint32_t i = 0; i < vals->num_vals(); ++i) out.ordinals.push_back(vals->get_val(i));
  return out;
}

// A null segment stands for a source that lacks the column. rows is read for those sources alone,
// as the others bring their row count in their own index. An error from the dictionary merge is
// returned before the body is parsed.
IoResult<MergedBody> merge(const std::vector<const Segment*>& segs, const std::vector<uint32_t>& rows,
                           const MergeRowOrder& order) {
  std::vector<ColumnIndex> indexes;
  std::vector<std::optional<BytesColumn>> cols;
  for (size_t s = 0; s < segs.size(); ++s) {
    indexes.push_back(segs[s] ? segs[s]->column.term_ord_column.index : ColumnIndex::empty(rows[s]));
    cols.push_back(segs[s] ? std::optional<BytesColumn>(segs[s]->column) : std::nullopt);
  }
  // The index must be merged first, because merge_dictionary_columns takes it as input, and both
  // steps must get the same order.
  const ColumnIndexInput merged_index = merge_column_index(indexes, order);
  std::vector<uint8_t> body;
  VecWriter w(&body);
  LUMBRA_TRY(merge_dictionary_columns(merged_index, cols, order, w));
  return parse_body(body);
}

using Terms = std::vector<std::string>;
using Ords = std::vector<uint64_t>;

}  // namespace

TEST(DictionaryMerge, StackedKeepsEveryTermAndRemapsOrdinals) {
  // Dictionaries {ant, cat} and {bee, cat}: maps [0, 2] and [1, 2].
  Segment a = segment({{"ant"}, {"cat"}});
  Segment c = segment({{"cat"}, {"bee"}});
  // stacked takes running row totals, not sizes: two sources of 2 rows each end at 2 and 4.
  auto m = *merge({&a, &c}, {2, 2}, MergeRowOrder::stacked({2, 4}));
  EXPECT_EQ(m.terms, (Terms{"ant", "bee", "cat"}));
  EXPECT_EQ(m.index_code, 0);  // every merged row has a value
  // The first source has ordinals 0, 1 and maps to 0, 2; the second has 1, 0 and maps to 2, 1.
  EXPECT_EQ(m.ordinals, (Ords{0, 2, 2, 1}));
}

TEST(DictionaryMerge, ShuffledDropsTermsOnlyDeletedRowsUsed) {
  Segment a = segment({{"ant"}, {"cat"}});
  Segment c = segment({{"bee"}, {"cat"}});
  // The first source keeps only its cat row; the second has no deletes, so keeps every term.
  std::vector<std::optional<AliveBitSet>> alive;
  // The list names deleted rows, and the second argument is the number of rows in the source.
  alive.push_back(AliveBitSet::for_test_from_deleted({0}, 2));
  alive.push_back(std::nullopt);
  // Each pair is a source and a row in it, listed in output order. Row 1 of the second source
  // comes first, so its cat leads the ordinals.
  auto order = MergeRowOrder::shuffled({{1, 1}, {0, 1}, {1, 0}}, std::move(alive));
  auto m = *merge({&a, &c}, {2, 2}, order);
  EXPECT_EQ(m.terms, (Terms{"bee", "cat"}));
  EXPECT_EQ(m.ordinals, (Ords{1, 1, 0}));

  // A source whose rows are all alive but whose term is used by nobody else still keeps it.
  std::vector<std::optional<AliveBitSet>> alive2;
  alive2.push_back(AliveBitSet::for_test_from_deleted({}, 2));
  // With both its rows deleted the second source adds no terms: bee goes, and cat survives through
  // the first source.
  alive2.push_back(AliveBitSet::for_test_from_deleted({0, 1}, 2));
  auto order2 = MergeRowOrder::shuffled({{0, 0}, {0, 1}}, std::move(alive2));
  auto m2 = *merge({&a, &c}, {2, 2}, order2);
  EXPECT_EQ(m2.terms, (Terms{"ant", "cat"}));
  EXPECT_EQ(m2.ordinals, (Ords{0, 1}));
}

TEST(DictionaryMerge, SourceWithoutTheColumnAndMultivaluedRows) {
  Segment a = segment({{"x", "y"}, {}, {"y"}});
  Segment c = segment({{"a"}, {"z"}});
  // Source 1 has no such column: no terms, no values, but its rows still count.
  auto m = *merge({&a, nullptr, &c}, {3, 4, 2}, MergeRowOrder::stacked({3, 7, 9}));
  // The first source's x, y map to 1, 2 and the last one's a, z to 0, 3, so the ordinals 0, 1, 1
  // and 0, 1 become 1, 2, 2 and 0, 3.
  EXPECT_EQ(m.terms, (Terms{"a", "x", "y", "z"}));
  // Row 0 holds two values, which needs the multivalued index kind.
  EXPECT_EQ(m.index_code, 2);
  EXPECT_EQ(m.ordinals, (Ords{1, 2, 2, 0, 3}));

  std::vector<std::optional<AliveBitSet>> alive;
  alive.push_back(AliveBitSet::for_test_from_deleted({0}, 3));
  alive.push_back(std::nullopt);
  alive.push_back(std::nullopt);
  auto order = MergeRowOrder::shuffled({{2, 1}, {1, 0}, {0, 2}, {0, 1}}, std::move(alive));
  auto s = *merge({&a, nullptr, &c}, {3, 4, 2}, order);
  // x was used by the deleted row alone and is dropped. a stays although its row is not in the
  // order, because a source without an alive set keeps its whole dictionary.
  EXPECT_EQ(s.terms, (Terms{"a", "y", "z"}));
  // With the two-value row deleted, each output row has at most one value and two have none, so
  // the kind changes from 2 to 1.
  EXPECT_EQ(s.index_code, 1);
  EXPECT_EQ(s.ordinals, (Ords{2, 1}));
}

TEST(DictionaryMerge, AliveSetCountMustMatchSources) {
  Segment a = segment({{"ant"}});
  Segment c = segment({{"bee"}});
  std::vector<std::optional<AliveBitSet>> alive;
  // One alive set is given for two columns. The index is filled in by hand below, so the count is
  // first compared inside merge_dictionary_columns.
  alive.push_back(std::nullopt);
  auto order = MergeRowOrder::shuffled({{0, 0}}, std::move(alive));
  std::vector<std::optional<BytesColumn>> cols = {a.column, c.column};
  ColumnIndexInput idx;
  idx.cardinality = Cardinality::Full;
  idx.num_rows = 1;
  std::vector<uint8_t> body;
  VecWriter w(&body);
  EXPECT_FAULT((void)merge_dictionary_columns(idx, cols, order, w), "left: 1\n right: 2");
}

TEST(DictionaryMerge, OrdinalBeyondItsDictionaryIsAnError) {
  // A source whose ordinal column points past its dictionary is damaged input, not a crash.
  Segment a = segment({{"ant"}, {"bee"}});
  BytesColumn bad = a.column;
  // The rows hold ordinals 0 and 1 but the new dictionary has one term, so ordinal 1 has no match.
  // Replacing the pointer in the copy leaves the segment's own dictionary alone.
  bad.dictionary = std::make_shared<sorted::Dictionary>(
      *sorted::Dictionary::open_from_bytes(OwnedBytes(*sorted::write_keys(std::vector<std::vector<uint8_t>>{{'a'}})),
                                           sorted::ValueKind::None));
  std::vector<std::optional<BytesColumn>> cols = {bad};
  std::vector<ColumnIndex> indexes = {bad.term_ord_column.index};
  // Stacked and shuffled orders must both report the bad ordinal. The alive set is used just for
  // the shuffled one.
  for (bool stacked : {true, false}) {
    std::vector<std::optional<AliveBitSet>> alive;
    alive.push_back(AliveBitSet::for_test_from_deleted({}, 2));
    auto order = stacked ? MergeRowOrder::stacked({2}) : MergeRowOrder::shuffled({{0, 0}, {0, 1}}, std::move(alive));
    std::vector<uint8_t> body;
    VecWriter w(&body);
    EXPECT_IO_ERR(merge_dictionary_columns(merge_column_index(indexes, order), cols, order, w), InvalidData,
                  "Term ordinal beyond its dictionary");
  }
}

TEST(SortedTableWriter, KeyOrderWithinAndAcrossBlocks) {
  struct Case {
    const char* next;
    bool accepted;
    const char* fault;
  };
  // Each key is inserted after ab in a fresh writer. Order is by bytes and strict, so the equal
  // key and the prefix a are both refused.
  const Case cases[] = {
      {"abc", true, ""},
      {"ac", true, ""},
      {"b", true, ""},
      {"ab", false, "Keys should be increasing. ([97, 98] > [97, 98])"},
      {"a", false, "Keys should be increasing. ([97, 98] > [97])"},
      {"aa", false, "Keys should be increasing. ([97, 98] > [97, 97])"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    VecWriter out(&bytes);
    sorted::SSTableWriter w(out, sorted::ValueKind::None);
    ASSERT_TRUE(w.insert(b("ab")).ok());
    if (c.accepted) {
      EXPECT_TRUE(w.insert(b(c.next)).ok()) << c.next;
      EXPECT_TRUE(w.finish().ok());
    } else {
      EXPECT_FAULT((void)w.insert(b(c.next)), c.fault);
    }
  }
  // Four 1000-byte keys close a block; the previous key is gone and the check moves to the index's block key.
  std::vector<uint8_t> bytes;
  VecWriter out(&bytes);
  sorted::SSTableWriter w(out, sorted::ValueKind::None);
  for (char ch = 'b'; ch <= 'e'; ++ch) ASSERT_TRUE(w.insert(b(std::string(1000, ch))).ok());
  // a sorts below all four keys, yet the fault text differs from the one above because another
  // check catches it.
  EXPECT_FAULT((void)w.insert(b("a")), "assertion failed: &left[..] < right");
}

TEST(SortedTableWriter, KeyIndexOnlyWithTwoBlocks) {
  auto fst_len = [](size_t n_keys) {
    std::vector<std::vector<uint8_t>> keys;
    for (size_t i = 0; i < n_keys; ++i) {
      char k[32];  // room for any size_t; the keys used are 11 bytes
      // Zero padding makes byte order match number order, which the writer's increasing-key rule
      // needs.
      std::snprintf(k, sizeof k, "key%08zu", i);
      keys.emplace_back(k, k + 11);
    }
    auto t = *sorted::write_keys(keys);
    // The length of the key index is the 64-bit number just before the footer; 0 means that none
    // was written.
    return load_u64_le(t.data() + t.size() - sorted::FOOTER_LEN - 8);
  };
  EXPECT_EQ(fst_len(0), 0u);
  EXPECT_EQ(fst_len(10), 0u);
  EXPECT_GT(fst_len(5000), 0u);
}

TEST(ColumnarSerializer, DirectoryAndTrailer) {
  // No columns: the empty directory table, its length, the row count, version 2 and the magic.
  std::vector<uint8_t> bytes;
  {
    VecWriter out(&bytes);
    ColumnarSerializer ser(out);
    ASSERT_TRUE(ser.finish(7).ok());
  }
  const auto empty_table = *sorted::write_keys({});
  std::vector<uint8_t> want = empty_table;
  put_u64_le(want, empty_table.size());
  const auto tail = hex_bytes("07000000 02000000 02717742");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(bytes, want);

  // Two columns written back to back get adjacent ranges keyed by name, 0x00 and the type code.
  bytes.clear();
  {
    VecWriter out(&bytes);
    ColumnarSerializer ser(out);
    // The returned start has to be handed back to end_column, which closes the range at the
    // current position.
    uint64_t s = ser.begin_column(b("b"), ColumnType::U64);
    ASSERT_TRUE(ser.writer().write_all(b("xyz")).ok());
    ASSERT_TRUE(ser.end_column(s).ok());
    s = ser.begin_column(b("c"), ColumnType::Str);
    ASSERT_TRUE(ser.writer().write_all(b("pq")).ok());
    ASSERT_TRUE(ser.end_column(s).ok());
    ASSERT_TRUE(ser.finish(3).ok());
  }
  // The trailer takes 20 bytes: 8 for the directory length, then 4 each for row count, version and
  // magic.
  const uint64_t dir_len = load_u64_le(bytes.data() + bytes.size() - 20);
  OwnedBytes all(bytes);
  // The directory begins at 5, right after the 3 + 2 bytes of column data.
  auto dir = *sorted::Dictionary::open_from_bytes(all.slice(5, 5 + dir_len), sorted::ValueKind::Range);
  auto st = *dir.stream();
  std::vector<std::pair<std::vector<uint8_t>, std::pair<uint64_t, uint64_t>>> got;
  while (*st.advance())
    got.push_back({{st.key().begin(), st.key().end()}, {st.range_value().start, st.range_value().end}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, (std::vector<uint8_t>{'b', 0, static_cast<uint8_t>(ColumnType::U64)}));
  EXPECT_EQ(got[0].second, (std::pair<uint64_t, uint64_t>{0, 3}));
  EXPECT_EQ(got[1].first, (std::vector<uint8_t>{'c', 0, static_cast<uint8_t>(ColumnType::Str)}));
  EXPECT_EQ(got[1].second, (std::pair<uint64_t, uint64_t>{3, 5}));
  EXPECT_EQ(load_u32_le(bytes.data() + bytes.size() - 12), 3u);
}

TEST(SortedTableOrdToTerm, LargeDictionary) {
  // Enough keys for several hundred blocks, i.e. more than one group of block addresses.
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> keys;
  for (uint32_t i = 0; i < 200000; ++i) {
    char k[32];
    // The padded counter alone makes the keys increase, whatever random suffix follows it; the
    // suffix varies the key lengths.
    const int n = std::snprintf(k, sizeof k, "%07u-%u", i, static_cast<unsigned>(rng() % 100000));
    keys.emplace_back(k, k + n);
  }
  auto dict = *sorted::Dictionary::open_from_bytes(OwnedBytes(*sorted::write_keys(keys)), sorted::ValueKind::None);
  ASSERT_EQ(dict.num_terms(), keys.size());
  std::vector<uint8_t> got;
  for (uint64_t ord = 0; ord < keys.size(); ord += 1 + rng() % 300) {
    ASSERT_TRUE(*dict.ord_to_term(ord, got)) << ord;
    ASSERT_EQ(got, keys[ord]) << ord;
  }
  // The random steps can miss the last key, so both ends are looked up explicitly.
  for (uint64_t ord : {uint64_t{0}, uint64_t{keys.size() - 1}}) {
    ASSERT_TRUE(*dict.ord_to_term(ord, got));
    EXPECT_EQ(got, keys[ord]);
  }
  EXPECT_FALSE(*dict.ord_to_term(keys.size(), got));
  EXPECT_FALSE(*dict.ord_to_term(UINT64_MAX, got));
  // Block edges: the ordinal each block starts at, and the one before it.
  for (uint64_t block = 1;; ++block) {
    auto addr = dict.index().get_block(block);
    if (!addr) break;
    for (uint64_t ord : {addr->first_ordinal - 1, addr->first_ordinal}) {
      ASSERT_TRUE(*dict.ord_to_term(ord, got));
      ASSERT_EQ(got, keys[ord]) << ord;
    }
  }
  // The empty dictionary has no ordinal 0.
  EXPECT_FALSE(*sorted::Dictionary::empty(sorted::ValueKind::None).ord_to_term(0, got));
}

TEST(SortedTableOrdToTerm, FooterClaimingMoreTermsIsAnError) {
  auto t = *sorted::write_keys(std::vector<std::vector<uint8_t>>{{'a'}, {'b'}});
  const size_t num_terms_at = t.size() - 12;
  std::vector<uint8_t> bumped;
  put_u64_le(bumped, 5);
  std::copy(bumped.begin(), bumped.end(), t.begin() + static_cast<std::ptrdiff_t>(num_terms_at));
  auto dict = *sorted::Dictionary::open_from_bytes(OwnedBytes(t), sorted::ValueKind::None);
  std::vector<uint8_t> got;
  ASSERT_TRUE(*dict.ord_to_term(1, got));
  EXPECT_EQ(got, std::vector<uint8_t>{'b'});
  // Ordinal 3 is below the claimed count of 5 but past the two real keys, so the lookup runs out
  // of data and must give an error, not a plain false.
  EXPECT_IO_ERR(dict.ord_to_term(3, got), InvalidData, "SSTable corruption");
}

TEST(SortedTableOrdToTerm, StrColumnLooksUpThroughIt) {
  Segment a = segment({{"pear"}, {"apple"}, {"fig"}});
  std::vector<uint8_t> got;
  ASSERT_TRUE(*a.column.ord_to_bytes(1, got));
  // Sorted order is apple, fig, pear, so ordinal 1 is fig and 3 is one past the end.
  EXPECT_EQ(std::string(got.begin(), got.end()), "fig");
  EXPECT_FALSE(*a.column.ord_to_bytes(3, got));
}
