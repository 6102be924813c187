/*
 * Checks how JSON values turn into index terms and how term, fuzzy and phrase queries find them
 * again. Random documents are fed both to the index writer and to a simple in-memory model of
 * their leaves, and query results are compared with a scan of that model, over several segments
 * and in one test after a merge too. Handwritten documents cover phrase positions, number
 * encodings, special keys and refused value types. The model repeats the indexer's rules on its
 * own, so a change to tokenizing, number conversion or path building has to be made in both
 * places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "lumbra/base/utf8.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/core/search.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/segment_writer.h"
#include "lumbra/src/query/fuzzy_query.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using namespace lumbra::query;

// A leaf the way a query names it: path as stored (segments joined by 0x01) and the typed value.
struct LeafKey {
  Field field;
  // Segments are joined without a leading separator, so a top-level key is its own path.
  std::string path;
  Term inner;  // field-less typed value (type code + bytes)
  // Orders by field, path and then the serialized value. Two leaves that give the same term
  // compare equal, so a set keeps a repeated word once. The type code is part of the bytes, so an
  // i64 5 and a u64 5 remain different keys.
  friend bool operator<(const LeafKey& a, const LeafKey& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.path != b.path) return a.path < b.path;
    return a.inner.serialized_term() < b.inner.serialized_term();
  }
};

// Stands in for the "default" tokenizer on the plain ASCII texts used here: "red red sky" gives
// red, red, sky and "Blue" gives blue. Texts with punctuation would need more than this split on
// blanks.
std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      // The cast matters because std::tolower is undefined for negative values, which a plain char
      // may hold.
      cur.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  // The last word has no blank after it, so it is added here.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The value a query must use to reach a JSON leaf: whole numbers that fit an i64 meet as i64.
std::optional<Term> numeric_term(const OwnedValue& v) {
  // The limit is INT64_MAX: 3 becomes an i64 term, while INT64_MAX + 10 stays u64.
  if (auto* u = std::get_if<uint64_t>(&v.v))
    return *u <= uint64_t(INT64_MAX) ? Term::from_field_i64(0, int64_t(*u)) : Term::from_field_u64(0, *u);
  if (auto* i = std::get_if<int64_t>(&v.v)) return Term::from_field_i64(0, *i);
  if (auto* d = std::get_if<double>(&v.v)) {
    // NaN and the infinities produce no term at all.
    if (!std::isfinite(*d)) return std::nullopt;
    // A whole float meets the integers, so 2.0 gives the same term as uint64_t(2), while 2.5 stays
    // a float. The limit of 9e18 lies below 2^63, about 9.22e18, which keeps the cast within
    // range.
    if (*d == std::trunc(*d) && std::fabs(*d) < 9e18) return Term::from_field_i64(0, int64_t(*d));
    return Term::from_field_f64(0, *d);
  }
  if (auto* b = std::get_if<bool>(&v.v)) return Term::from_field_bool(0, *b);
  if (auto* t = std::get_if<DateTime>(&v.v)) return Term::from_field_date(0, *t);
  // Null ends up here and leaves no key.
  return std::nullopt;
}

// Brute-force leaves of one JSON value, independent of the indexer's walk.
void model_leaves(Field f, const OwnedValue& v, const std::string& path, bool expand, std::set<LeafKey>& out) {
  if (auto* o = std::get_if<ObjectEntries>(&v.v)) {
    for (auto& [k, c] : *o) {
      // A zero byte separates the path from the value in a term, so a key that contains one is
      // skipped together with everything below it.
      if (k.find('\0') != std::string::npos) continue;
      std::string seg = k;
      // With expansion the key c.d becomes the two segments c and d, the same path a nested object
      // would give.
      if (expand) std::replace(seg.begin(), seg.end(), '.', '\x01');
      model_leaves(f, c, path.empty() ? seg : path + '\x01' + seg, expand, out);
    }
    return;
  }
  if (auto* a = std::get_if<OwnedValue::Array>(&v.v)) {
    // Elements take the path of their array without any index, so nested arrays flatten into the
    // same path.
    for (auto& e : *a) model_leaves(f, e, path, expand, out);
    return;
  }
  if (auto* s = std::get_if<std::string>(&v.v)) {
    for (auto& w : words_of(*s)) out.insert({f, path, Term::from_field_text(0, w)});
    return;
  }
  if (auto t = numeric_term(v)) out.insert({f, path, *t});
}

// The path is given in its stored form, with 0x01 between segments. A dot in it is an ordinary
// character, so "a.b" and a 0x01 b name different leaves.
Term json_term(Field f, const std::string& path, const Term& inner) { return Term::from_json_path(f, path, inner); }

// An index with a unique id and two JSON fields. j keeps dots inside keys and records positions; k
// expands dots and records frequencies only. Queries go through matches, which answers with ids,
// so results do not depend on how documents are spread over segments.
struct JsonIndex {
  lumbra::testing::TempDir dir;
  Schema schema;
  Field id, j, k;
  std::optional<index::Index> index;

  JsonIndex() {
    auto b = Schema::builder();
    NumericOptions no;
    no.fast = true;
    no.stored = true;
    id = b.add_u64_field("id", no);
    JsonObjectOptions jo;
    // Positions are needed for the phrase queries, which all run on j.
    jo.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "default"};
    jo.fast = FastFieldTextOptions::enabled(true);
    jo.stored = true;
    j = b.add_field(FieldEntry("j", FieldType::json_object(jo)));
    JsonObjectOptions ko;
    ko.indexing = TextFieldIndexing{RecordOption::WithFreqs, false, "default"};
    ko.expand_dots_enabled = true;
    ko.fast = FastFieldTextOptions::enabled(true);
    k = b.add_field(FieldEntry("k", FieldType::json_object(ko)));
    schema = std::move(b).build();
    index = index::Index::create_in_dir(dir.path(), schema).value();
  }

  // Builds the views from a reader requested on each call, so a call after a commit or merge
  // covers the segments of that moment.
  std::vector<std::shared_ptr<const SegmentView>> views() const {
    std::vector<std::shared_ptr<const SegmentView>> out;
    auto s = index->reader().value()->searcher();
    for (auto& seg : s->segment_readers()) out.push_back(std::make_shared<SegmentReaderView>(seg));
    return out;
  }

  // The ids of the alive documents a query matches.
  std::set<uint64_t> matches(const Query& q) const {
    std::set<uint64_t> out;
    // With scoring off the weight is made from the schema alone, so one weight serves all
    // segments.
    auto w = q.weight(EnableScoring::disabled(schema));
    EXPECT_TRUE(w.ok()) << w.error().display();
    if (!w.ok()) return out;
    for (auto& v : views()) {
      auto ids = v->fast_u64_first_values("id").value();
      auto s = (*w)->scorer(*v, 1.0f);
      EXPECT_TRUE(s.ok()) << s.error().display();
      if (!s.ok()) continue;
      // The scorer's hits are filtered against the segment's alive set here, so a deleted document
      // does not count even if its postings are still there. The set may be null, in which case no
      // filtering is done.
      for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance())
        if (!v->alive_bitset() || !v->alive_bitset()->is_deleted(d)) out.insert(*(*ids)(d));
    }
    return out;
  }
};

OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> e) { return OwnedValue(ObjectEntries(std::move(e))); }
OwnedValue arr(std::vector<OwnedValue> e) { return OwnedValue(OwnedValue::Array(std::move(e))); }

// Below the depth limit a draw gives an object in three cases of ten, an array in one, and a
// scalar otherwise. At depth 0 only scalars are left, which ends the recursion.
OwnedValue random_json(std::mt19937& rng, int depth) {
  static const std::vector<std::string> keys = {"a", "b", "c.d", "n"};
  static const std::vector<std::string> texts = {"red fox", "Blue", "red red sky", "quick brown fox"};
  const uint32_t r = rng() % 10;
  if (depth > 0 && r < 3) {
    ObjectEntries e;
    // Keys are drawn independently, so one object may carry the same key twice; the model walks
    // both entries.
    for (uint32_t i = 1 + rng() % 3; i > 0; --i) e.emplace_back(keys[rng() % keys.size()], random_json(rng, depth - 1));
    return OwnedValue(std::move(e));
  }
  if (depth > 0 && r == 3) return arr({random_json(rng, depth - 1), random_json(rng, depth - 1)});
  switch (rng() % 8) {
    case 0: return OwnedValue(uint64_t(rng() % 4));
    case 1: return OwnedValue(-int64_t(1 + rng() % 3));
    // 2.0 is there to collide with the integer 2 from the first case, 2.5 to stay a float.
    case 2: return OwnedValue(rng() % 2 ? 2.0 : 2.5);
    case 3: return OwnedValue(bool(rng() % 2));
    case 4: return OwnedValue(DateTime::from_timestamp_nanos(int64_t(rng() % 3) * 1'000'000'000 + int64_t(rng() % 900'000'000)));
    case 5: return OwnedValue::null();
    // Two of the eight draws end here, so texts are twice as likely as any other scalar kind.
    default: return OwnedValue(texts[rng() % texts.size()]);
  }
}

// Edit distance between byte strings; with transpositions an adjacent swap costs one.
size_t distance(const std::string& a, const std::string& b, bool transposition) {
  // d[i][j] is the cost of turning the first i bytes of a into the first j bytes of b. The first
  // row and column are pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Turning "rde" into "red" costs 1 with this step and 2 without it. It looks two cells back
      // in both directions, hence the checks that i and j exceed 1.
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Fills the index and the model side by side. A failed ASSERT in here leaves only this helper, not
// the test that called it.
void add_random_docs(JsonIndex& ix, index::IndexWriter& w, std::map<uint64_t, std::set<LeafKey>>& model) {
  std::mt19937 rng(11);
  for (uint64_t i = 0; i < 300; ++i) {
    std::vector<std::pair<Field, OwnedValue>> doc{{ix.id, OwnedValue(i)}};
    for (Field f : {ix.j, ix.k}) {
      // Each field gets zero, one or two values per document, so leaves of separate values of one
      // field are covered as well.
      for (uint32_t n = rng() % 3; n > 0; --n) {
        ObjectEntries top;
        top.emplace_back(rng() % 2 ? "a" : "c.d", random_json(rng, 3));
        OwnedValue v(std::move(top));
        // The model has to read the value first, because the next line moves it into the document.
        model_leaves(f, v, "", f == ix.k, model[i]);
        doc.emplace_back(f, std::move(v));
      }
    }
    ASSERT_TRUE(w.add_document(std::move(doc)).ok());
    // Commits after documents 99, 199 and 299 give three batches of 100.
    if (i % 100 == 99) {
      ASSERT_TRUE(w.commit().ok());
    }
  }
  // Document 7 sits in a batch that is already committed, so this removes a document from an
  // existing segment. The deletion takes effect with the next commit, and the model drops the
  // document to match.
  w.delete_term(Term::from_field_u64(ix.id, 7));
  ASSERT_TRUE(w.commit().ok());
  model.erase(7);
}

// Every leaf of every random document is found by its term exactly where a scan finds it, over
// several segments, after deleting some, and after merging them into one.
TEST(JsonIndex, TermsOfEveryLeafMatchAScan) {
  JsonIndex ix;
  std::map<uint64_t, std::set<LeafKey>> model;
  auto w = ix.index->writer(20'000'000).value();
  add_random_docs(ix, *w, model);

  // Collected after document 7 was erased, so a leaf that only it had is not queried.
  std::set<LeafKey> all;
  for (auto& [_, s] : model) all.insert(s.begin(), s.end());
  // Guards against an empty model, with which the loop below would pass without checking anything.
  ASSERT_GT(all.size(), 40u);
  auto check = [&](const char* stage) {
    for (const LeafKey& key : all) {
      std::set<uint64_t> want;
      for (auto& [i, s] : model)
        if (s.count(key)) want.insert(i);
      TermQuery q(json_term(key.field, key.path, key.inner), RecordOption::Basic);
      EXPECT_EQ(ix.matches(q), want) << stage << " " << q.term().debug();
    }
    // A path no document has and a value no leaf holds find nothing.
    EXPECT_TRUE(ix.matches(TermQuery(json_term(ix.j, "zz", Term::from_field_text(0, "red")), RecordOption::Basic)).empty());
    // The generator yields integers from -3 to 3, so 99 does not occur on the existing path.
    EXPECT_TRUE(ix.matches(TermQuery(json_term(ix.j, "a", Term::from_field_i64(0, 99)), RecordOption::Basic)).empty());
  };
  check("segments");
  EXPECT_GE(ix.views().size(), 3u);
  auto merged = w->merge_all();
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  ASSERT_EQ(ix.views().size(), 1u);
  check("merged");
}

// Fuzzy terms on a JSON path reach the text keys of that path only, the distance counted over
// the whole key as a scan counts it; terms of other value types are refused.
TEST(JsonIndex, FuzzyTermsStayOnTheirPath) {
  JsonIndex ix;
  std::map<uint64_t, std::set<LeafKey>> model;
  auto w = ix.index->writer(20'000'000).value();
  add_random_docs(ix, *w, model);
  // The text key as stored: path, a zero byte, the type code s, then the word. Edits are counted
  // over all of it, not just over the word.
  auto key_of = [](const std::string& path, const std::string& word) { return path + std::string(1, '\0') + "s" + word; };
  struct Case {
    std::string path, word;
    uint8_t dist;
    bool transposition, prefix;
  };
  // "rde" is tried at distance 1 with and without transposition, and reaches "red" only with it.
  // "bl" as a prefix reaches "blue". For "x" at distance 2 as a prefix, dropping s and x from the
  // query key leaves just the path and its zero byte, a prefix of every key on path a.
  const std::vector<Case> cases = {
      {"a", "red", 0, false, false},     {"a", "rde", 1, true, false},      {"a", "rde", 1, false, false},
      {"c.d", "fo", 1, false, false},    {"a\x01n", "qucik", 2, false, false}, {"a", "bl", 1, false, true},
      {"c.d\x01b", "sky", 2, true, false}, {"zz", "red", 2, false, false},   {"a", "x", 2, false, true},
  };
  for (const Case& c : cases) {
    std::set<uint64_t> want;
    for (auto& [i, leaves] : model)
      for (const LeafKey& k : leaves) {
        // Every key of the path is walked, whatever its value type; the text automaton never
        // accepts keys that are not UTF-8 (numbers, dates).
        if (k.field != ix.j || k.path != c.path) continue;
        // The serialized value already starts with its type code, so path, zero byte and value
        // together form the full key.
        const auto& inner = k.inner.serialized_term();
        const std::string key = k.path + std::string(1, '\0') + std::string(inner.begin(), inner.end());
        if (!is_valid_utf8(key)) continue;
        const std::string query = key_of(c.path, c.word);
        bool hit = distance(query, key, c.transposition) <= c.dist;
        // In prefix mode the query may match any leading part of the key, from the empty one up to
        // the whole key; the loop ends at the first hit.
        for (size_t n = 0; c.prefix && !hit && n <= key.size(); ++n)
          hit = distance(query, key.substr(0, n), c.transposition) <= c.dist;
        if (hit) want.insert(i);
      }
    FuzzyTermQuery q(json_term(ix.j, c.path, Term::from_field_text(0, c.word)), c.dist, c.transposition, c.prefix);
    EXPECT_EQ(ix.matches(q), want) << q.debug();
  }
  // The refusal comes from building the weight, before any segment is looked at.
  auto refused = FuzzyTermQuery(json_term(ix.j, "a", Term::from_field_i64(0, 1)), 1, true).weight(EnableScoring::disabled(ix.schema));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("The fuzzy term query requires a string path type for a json term. Found I64"),
            std::string::npos)
      << refused.error().display();
}

// Positions of one path run on across the values of a document with a gap, so a phrase does not
// span two values, two paths or two documents.
TEST(JsonIndex, PhrasesStayInsideOneValueOfOnePath) {
  JsonIndex ix;
  auto w = ix.index->writer(20'000'000).value();
  // The same words are arranged in four ways: one text, two array values, two paths, and a nested
  // path next to a reversed order.
  std::vector<OwnedValue> docs = {
      obj({{"t", "quick brown fox"}}),
      obj({{"t", arr({"quick", "brown fox"})}}),
      obj({{"t", "quick"}, {"u", "brown"}}),
      obj({{"x", obj({{"t", "Quick Brown"}})}, {"t", "brown quick"}}),
  };
  for (uint64_t i = 0; i < docs.size(); ++i) ASSERT_TRUE(w->add_document({{ix.id, OwnedValue(i)}, {ix.j, docs[i]}}).ok());
  ASSERT_TRUE(w->commit().ok());
  auto phrase = [&](const std::string& path, std::vector<std::string> ws) {
    std::vector<Term> terms;
    for (auto& s : ws) terms.push_back(json_term(ix.j, path, Term::from_field_text(0, s)));
    return ix.matches(PhraseQuery::of_terms(std::move(terms)));
  };
  // Document 1 has both words in separate array values, document 2 under separate paths, and
  // document 3 in reverse order under t, so just document 0 is left.
  EXPECT_EQ(phrase("t", {"quick", "brown"}), (std::set<uint64_t>{0}));
  // Document 1 matches this time because "brown fox" is one array value.
  EXPECT_EQ(phrase("t", {"brown", "fox"}), (std::set<uint64_t>{0, 1}));
  EXPECT_EQ(phrase("t", {"brown", "quick"}), (std::set<uint64_t>{3}));
  // Reaches the nested text of document 3. Its capital letters do not matter, since indexing
  // lower-cased them.
  EXPECT_EQ(phrase("x\x01t", {"quick", "brown"}), (std::set<uint64_t>{3}));
  EXPECT_EQ(phrase("t", {"quick", "brown", "fox"}), (std::set<uint64_t>{0}));

  // Scored searches on JSON text terms (a JSON field keeps no norms) rank and count like the filters.
  core::SegmentSearcher searcher(ix.schema, ix.views());
  TermQuery q(json_term(ix.j, "t", Term::from_field_text(0, "quick")), RecordOption::WithFreqs);
  auto top = searcher.search(q, collector::TopDocs::with_limit(10).value());
  ASSERT_TRUE(top.ok()) << top.error().display();
  // All four documents have "quick" under t, be it as a text, an array element or the second word.
  EXPECT_EQ(top->size(), 4u);
  for (auto& hit : *top) EXPECT_GT(hit.first, 0.0f);
  std::vector<Term> terms;
  for (auto w : {"brown", "fox"}) terms.push_back(json_term(ix.j, "t", Term::from_field_text(0, w)));
  auto ptop = searcher.search(PhraseQuery::of_terms(terms), collector::TopDocs::with_limit(10).value());
  ASSERT_TRUE(ptop.ok()) << ptop.error().display();
  EXPECT_EQ(ptop->size(), 2u);
}

// Number forms, dots in keys with and without expansion, keys holding 0x00, non-finite floats.
TEST(JsonIndex, LeafEncodings) {
  JsonIndex ix;
  auto w = ix.index->writer(20'000'000).value();
  // Ten above INT64_MAX, so this number can only be kept as unsigned.
  const uint64_t big = uint64_t(INT64_MAX) + 10;
  // The key with the zero byte is built with an explicit length of 3; from the literal alone the
  // string would stop after "z".
  ASSERT_TRUE(w->add_document({{ix.id, OwnedValue(uint64_t(0))},
                               {ix.j, obj({{"n", uint64_t(5)}, {"big", big}, {"f", 2.5}, {"nan", std::nan("")},
                                           {"a.b", "dotted"}, {std::string("z\0y", 3), "hidden"}})},
                               {ix.k, obj({{"a.b", "dotted"}, {"a", obj({{"c", int64_t(-4)}})}})}})
                  .ok());
  // Both floats are whole: 5.0 becomes the integer 5 and -0.0 the integer 0.
  ASSERT_TRUE(w->add_document({{ix.id, OwnedValue(uint64_t(1))}, {ix.j, obj({{"n", 5.0}, {"f", -0.0}})}}).ok());
  // Whole floats at the edges of the integer types saturate into them.
  ASSERT_TRUE(w->add_document({{ix.id, OwnedValue(uint64_t(2))},
                               {ix.k, obj({{"e", arr({9223372036854775808.0, 18446744073709551616.0, -9223372036854775808.0,
                                                      1e20})}})}})
                  .ok());
  ASSERT_TRUE(w->commit().ok());
  auto hits = [&](Field f, const std::string& path, const Term& inner) {
    return ix.matches(TermQuery(json_term(f, path, inner), RecordOption::Basic));
  };
  using S = std::set<uint64_t>;
  // The unsigned 5 of document 0 and the float 5.0 of document 1 share one i64 term. The next line
  // shows that a u64 term for the same number finds nothing, so a query has to normalize its value
  // first.
  EXPECT_EQ(hits(ix.j, "n", Term::from_field_i64(0, 5)), (S{0, 1}));
  EXPECT_EQ(hits(ix.j, "n", Term::from_field_u64(0, 5)), S{});
  EXPECT_EQ(hits(ix.j, "big", Term::from_field_u64(0, big)), S{0});
  EXPECT_EQ(hits(ix.j, "f", Term::from_field_f64(0, 2.5)), S{0});
  EXPECT_EQ(hits(ix.j, "f", Term::from_field_i64(0, 0)), S{1});
  // Without expansion the dot stays inside the key; with it the key is two segments.
  EXPECT_EQ(hits(ix.j, "a.b", Term::from_field_text(0, "dotted")), S{0});
  // The literal is split because a hex escape takes in every hex digit that follows; written as
  // one piece, the b would become part of the escape.
  EXPECT_EQ(hits(ix.j, "a\x01" "b", Term::from_field_text(0, "dotted")), S{});
  EXPECT_EQ(hits(ix.k, "a\x01" "b", Term::from_field_text(0, "dotted")), S{0});
  EXPECT_EQ(hits(ix.k, "a.b", Term::from_field_text(0, "dotted")), S{});
  EXPECT_EQ(hits(ix.k, "a\x01" "c", Term::from_field_i64(0, -4)), S{0});
  // 2^63 is one more than INT64_MAX and is clamped to it.
  EXPECT_EQ(hits(ix.k, "e", Term::from_field_i64(0, INT64_MAX)), S{2});
  // 2^64 is clamped to UINT64_MAX in the same way. -2^63 is exactly INT64_MIN, and 1e20 keeps its
  // float form.
  EXPECT_EQ(hits(ix.k, "e", Term::from_field_u64(0, UINT64_MAX)), S{2});
  EXPECT_EQ(hits(ix.k, "e", Term::from_field_i64(0, INT64_MIN)), S{2});
  EXPECT_EQ(hits(ix.k, "e", Term::from_field_f64(0, 1e20)), S{2});
  // The key holding 0x00 is not indexed at all, NaN neither.
  auto dict_terms = [&]() {
    size_t n = 0;
    auto searcher = ix.index->reader().value()->searcher();
    for (auto& seg : searcher->segment_readers()) {
      auto inv = seg->inverted_index(ix.j).value();
      // No bounds on either side, so the walk covers the whole dictionary of the field.
      auto st = inv->terms().range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded());
      while (auto kv = st.next()) {
        EXPECT_EQ(std::string(kv->first.begin(), kv->first.end()).find("hidden"), std::string::npos);
        EXPECT_EQ(std::string(kv->first.begin(), kv->first.end()).find("nan"), std::string::npos);
        ++n;
      }
    }
    return n;
  };
  // n, big, f(2.5), a.b and the second document's f(0); n=5 is shared.
  EXPECT_EQ(dict_terms(), 5u);
}

// Facets, bytes, addresses and pre-tokenized texts inside a JSON value refuse the document and
// leave nothing of it behind.
TEST(JsonIndex, UnsupportedLeavesRefuseTheDocument) {
  JsonIndex ix;
  auto w = ix.index->writer(20'000'000).value();
  struct Case {
    OwnedValue leaf;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OwnedValue(Facet::from_segments({"a"})), "not implemented: Facet support in dynamic fields is not yet implemented"},
      {OwnedValue(OwnedValue::Bytes{1, 2}), "not implemented: Bytes support in dynamic fields is not yet implemented"},
      {OwnedValue(IpAddr{}), "not implemented: IP address support in dynamic fields is not yet implemented"},
      {OwnedValue(PreTokenizedString{"x", {}}),
       "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented"},
  };
  for (const Case& c : cases) {
    // The good leaf comes before the refused one, so part of the document may already have been
    // processed when the error arises.
    auto r = w->add_document({{ix.id, OwnedValue(uint64_t(9))}, {ix.j, obj({{"ok", "fine"}, {"x", arr({c.leaf})}})}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
  // The same writer goes on to accept this document after four refusals.
  ASSERT_TRUE(w->add_document({{ix.id, OwnedValue(uint64_t(1))}, {ix.j, obj({{"ok", "fine"}})}}).ok());
  ASSERT_TRUE(w->commit().ok());
  // The stored JSON value reads back as it was given.
  auto searcher = ix.index->reader().value()->searcher();
  // Segment 0, document 0: the accepted document takes the first place, so the refused ones used
  // up no document number.
  auto stored = searcher->doc({0, 0});
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  std::optional<OwnedValue> j;
  for (auto& [f, v] : *stored)
    if (f == ix.j) j = v;
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, obj({{"ok", "fine"}}));
  // "fine" also stood in each refused document, so leftover postings would show up as further hits
  // here.
  EXPECT_EQ(ix.matches(TermQuery(json_term(ix.j, "ok", Term::from_field_text(0, "fine")), RecordOption::Basic)),
            (std::set<uint64_t>{1}));
}

// One analyzer per field: the indexing options' name for indexed text and JSON fields,
// "default" for every other field; the first unknown name stops the list.
TEST(JsonIndex, AnalyzerPerField) {
  auto b = Schema::builder();
  NumericOptions no;
  // Indexed, but not a text field, so its analyzer is looked up under "default".
  no.indexed = true;
  b.add_u64_field("id", no);
  JsonObjectOptions jo;
  jo.indexing = TextFieldIndexing{RecordOption::Basic, false, "ws"};
  b.add_field(FieldEntry("j", FieldType::json_object(jo)));
  TextOptions plain;  // not indexed
  b.add_text_field("plain", plain);
  TextOptions missing;
  // Two fields with unknown names follow each other, so the test can tell that the error names the
  // first of them.
  missing.indexing = TextFieldIndexing{RecordOption::Basic, true, "nope1"};
  b.add_text_field("m1", missing);
  missing.indexing->tokenizer = "nope2";
  b.add_text_field("m2", missing);
  Schema schema = std::move(b).build();

  tokenizer::TokenizerManager empty;
  // With an empty registry even the numeric field fails, and as the first field in the schema it
  // is the one reported.
  auto r = indexer::per_field_analyzers(schema, empty);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("Error getting tokenizer for field: id"), std::string::npos) << r.error().display();

  tokenizer::TokenizerManager some;
  some.register_analyzer("default", tokenizer::TextAnalyzer(tokenizer::simple_tokenizer()));
  some.register_analyzer("ws", tokenizer::TextAnalyzer(tokenizer::whitespace_tokenizer()));
  // With "default" and "ws" known, the list gets past id, j and plain and stops at m1.
  r = indexer::per_field_analyzers(schema, some);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("Error getting tokenizer for field: m1"), std::string::npos) << r.error().display();

  some.register_analyzer("nope1", tokenizer::TextAnalyzer(tokenizer::simple_tokenizer()));
  some.register_analyzer("nope2", tokenizer::TextAnalyzer(tokenizer::simple_tokenizer()));
  r = indexer::per_field_analyzers(schema, some);
  ASSERT_TRUE(r.ok());
  // There is one entry per field in schema order, so index 1 below is the JSON field j.
  ASSERT_EQ(r->size(), schema.num_fields());
  // The JSON field's analyzer splits on blanks only.
  auto& stream = (*r)[1]->token_stream("a-b c");
  std::vector<std::string> tokens;
  stream.process([&](const Token& t) { tokens.push_back(t.text); });
  EXPECT_EQ(tokens, (std::vector<std::string>{"a-b", "c"}));
}

}  // namespace
}  // namespace lumbra
