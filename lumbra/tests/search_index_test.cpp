#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lumbra/base/crc32.h"
#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/collector/doc_set_collector.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/collector/top_docs_by_field.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/fuzzy_query.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/tests/query_fixture.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using namespace lumbra::query;
using collector::TopDocs;

// Text indexed with frequencies, no positions.
TextOptions freq_text() {
  TextOptions o;
  TextFieldIndexing idx;
  idx.record = RecordOption::WithFreqs;
  o.set_indexing_options(idx);
  return o;
}

std::string join(const std::vector<std::string>& toks) {
  std::string s;
  for (const auto& t : toks) s += (s.empty() ? "" : " ") + t;
  return s;
}

// Each part written and committed as one segment of an index in dir, and the same documents as
// in-memory segments, in the stored segments' order (matched by document count, so counts differ).
struct Mirrored {
  index::Index index;
  core::SegmentSearcher stored;
  core::SegmentSearcher in_memory;
};
// nullopt (with the failure reported) when the index cannot be written as asked.
std::optional<Mirrored> mirrored(const lumbra::testing::TempDir& dir, const Schema& schema,
                                 const std::vector<std::vector<std::vector<std::string>>>& parts) {
  auto index = index::Index::create_in_dir(dir.path(), schema);
  if (!index.ok()) {
    ADD_FAILURE() << index.error().display();
    return std::nullopt;
  }
  {
    auto w = index->writer(20'000'000);
    if (!w.ok()) {
      ADD_FAILURE() << w.error().display();
      return std::nullopt;
    }
    for (auto& docs : parts) {
      for (auto& d : docs)
        if (auto r = (*w)->add_document({{0, OwnedValue(join(d))}}); !r.ok()) {
          ADD_FAILURE() << r.error().display();
          return std::nullopt;
        }
      if (auto r = (*w)->commit(); !r.ok()) {
        ADD_FAILURE() << r.error().display();
        return std::nullopt;
      }
    }
  }
  auto reader = index->reader();
  if (!reader.ok()) {
    ADD_FAILURE() << reader.error().display();
    return std::nullopt;
  }
  auto snapshot = (*reader)->searcher();
  std::vector<std::shared_ptr<const SegmentView>> views;
  std::vector<std::shared_ptr<lumbra::testing::MemSegment>> mem;
  for (auto& r : snapshot->segment_readers()) {
    views.push_back(std::make_shared<SegmentReaderView>(r));
    for (auto& docs : parts)
      if (docs.size() == r->max_doc()) mem.push_back(std::make_shared<lumbra::testing::MemSegment>(docs));
  }
  if (views.size() != parts.size() || mem.size() != parts.size()) {
    ADD_FAILURE() << views.size() << " segments, " << mem.size() << " matched, " << parts.size() << " written";
    return std::nullopt;
  }
  core::SegmentSearcher stored(schema, std::move(views));
  return Mirrored{std::move(*index), std::move(stored), lumbra::testing::searcher_of(std::move(mem))};
}

// Queries over a written index give exactly the scores and order of the same documents in memory.
TEST(SearchIndex, StoredPostingsMatchInMemorySegments) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  std::mt19937 rng(11);
  std::vector<std::vector<std::vector<std::string>>> parts;
  for (int seg = 0; seg < 2; ++seg) parts.push_back(lumbra::testing::random_docs(rng, 900 + 300 * seg, 10, 30));
  std::optional<Mirrored> m = mirrored(dir, schema, parts);
  ASSERT_TRUE(m);
  const core::SegmentSearcher& stored = m->stored;
  const core::SegmentSearcher& in_memory = m->in_memory;

  std::vector<QueryPtr> queries;
  queries.push_back(std::make_unique<TermQuery>(lumbra::testing::body("w0"), RecordOption::WithFreqs));
  queries.push_back(std::make_unique<TermQuery>(lumbra::testing::body("w7"), RecordOption::WithFreqs));
  for (auto occur : {Occur::Should, Occur::Must}) {
    std::vector<BooleanQuery::Clause> c;
    c.emplace_back(occur, std::make_unique<TermQuery>(lumbra::testing::body("w1"), RecordOption::WithFreqs));
    c.emplace_back(occur, std::make_unique<TermQuery>(lumbra::testing::body("w4"), RecordOption::WithFreqs));
    c.emplace_back(Occur::MustNot, std::make_unique<TermQuery>(lumbra::testing::body("w9"), RecordOption::WithFreqs));
    queries.push_back(std::make_unique<BooleanQuery>(std::move(c)));
  }
  {
    // A union of conjunctions and a term: the pruned union walks the stored cursors directly.
    auto all_of = [](std::vector<std::string> words) {
      std::vector<BooleanQuery::Clause> c;
      for (auto& w : words) c.emplace_back(Occur::Must, std::make_unique<TermQuery>(lumbra::testing::body(w), RecordOption::WithFreqs));
      return std::make_unique<BooleanQuery>(std::move(c));
    };
    std::vector<BooleanQuery::Clause> c;
    c.emplace_back(Occur::Should, all_of({"w1", "w2"}));
    c.emplace_back(Occur::Should, all_of({"w3", "w5", "w6"}));
    c.emplace_back(Occur::Should, std::make_unique<BoostQuery>(all_of({"w0", "w4"}), 2.0f));
    c.emplace_back(Occur::Should, std::make_unique<TermQuery>(lumbra::testing::body("w8"), RecordOption::WithFreqs));
    queries.push_back(std::make_unique<BooleanQuery>(std::move(c)));
  }
  queries.push_back(std::make_unique<FuzzyTermQuery>(lumbra::testing::body("w3"), 1, true));
  queries.push_back(std::make_unique<FuzzyTermQuery>(FuzzyTermQuery::new_prefix(lumbra::testing::body("w"), 0, true)));
  queries.push_back(std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("w0"), lumbra::testing::body("w1")})));
  queries.push_back(std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("w0"), lumbra::testing::body("w2")}, 2)));
  for (auto& q : queries) {
    SCOPED_TRACE(q->debug());
    for (bool prune : {true, false}) {
      auto td = TopDocs::with_limit(10).value();
      auto a = stored.search(*q, prune ? td : td.without_pruning());
      ASSERT_TRUE(a.ok()) << a.error().display();
      auto b = in_memory.search(*q, prune ? td : td.without_pruning()).value();
      EXPECT_EQ(*a, b);
    }
    EXPECT_EQ(stored.count(*q).value(), in_memory.count(*q).value());
  }
}

// One segment of more documents than fit in 16,384 (a document id past 14 bits, blocks and skip
// data far into the postings, norms past their first pages): term, conjunction, union and phrase
// give the counts of a brute-force pass over the documents and the top-10 of the same documents in
// memory. "late" occurs only past document 16,384, in several blocks.
TEST(SearchIndex, LargeSegmentAnswersAsBruteForce) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  std::mt19937 rng(23);
  auto docs = lumbra::testing::random_docs(rng, 20'000, 12, 8);
  for (size_t i = 16'385; i < docs.size(); i += 7)
    docs[i].insert(docs[i].begin() + static_cast<std::ptrdiff_t>(i % (docs[i].size() + 1)), "late");
  std::optional<Mirrored> m = mirrored(dir, schema, {docs});
  ASSERT_TRUE(m);
  auto has = [](const std::vector<std::string>& d, const std::string& w) { return std::find(d.begin(), d.end(), w) != d.end(); };
  auto adjacent = [](const std::vector<std::string>& d, const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < d.size(); ++i)
      if (d[i] == a && d[i + 1] == b) return true;
    return false;
  };
  auto term = [](const std::string& w) { return std::make_unique<TermQuery>(lumbra::testing::body(w), RecordOption::WithFreqs); };
  auto boolean = [&](Occur o, const std::string& a, const std::string& b) {
    std::vector<BooleanQuery::Clause> c;
    c.emplace_back(o, term(a));
    c.emplace_back(o, term(b));
    return std::make_unique<BooleanQuery>(std::move(c));
  };
  struct Case {
    QueryPtr q;
    std::function<bool(const std::vector<std::string>&)> matches;
  };
  std::vector<Case> cases;
  cases.push_back({term("w3"), [&](const auto& d) { return has(d, "w3"); }});
  cases.push_back({term("late"), [&](const auto& d) { return has(d, "late"); }});
  cases.push_back({boolean(Occur::Must, "w1", "late"), [&](const auto& d) { return has(d, "w1") && has(d, "late"); }});
  cases.push_back({boolean(Occur::Must, "w0", "w5"), [&](const auto& d) { return has(d, "w0") && has(d, "w5"); }});
  cases.push_back({boolean(Occur::Should, "late", "w11"), [&](const auto& d) { return has(d, "late") || has(d, "w11"); }});
  cases.push_back({std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("w2"), lumbra::testing::body("w7")})),
                   [&](const auto& d) { return adjacent(d, "w2", "w7"); }});
  cases.push_back({std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("late"), lumbra::testing::body("w4")})),
                   [&](const auto& d) { return adjacent(d, "late", "w4"); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q->debug());
    uint64_t want = 0, past = 0;
    for (size_t i = 0; i < docs.size(); ++i)
      if (c.matches(docs[i])) ++want, past += i > 16'384;
    ASSERT_GT(past, 0u);
    EXPECT_EQ(m->stored.count(*c.q).value(), want);
    for (bool prune : {true, false}) {
      auto td = TopDocs::with_limit(10).value();
      auto a = m->stored.search(*c.q, prune ? td : td.without_pruning());
      ASSERT_TRUE(a.ok()) << a.error().display();
      EXPECT_EQ(*a, m->in_memory.search(*c.q, prune ? td : td.without_pruning()).value());
      EXPECT_EQ(a->size(), std::min<uint64_t>(want, 10));
    }
  }
}

// A search hands the cursors one segment's walk left on to the next, reopened there: a term absent
// from some segments (before, between and after those that hold it), in a conjunction, a union and
// a phrase, answers as the same documents in memory and as the walk without pruning, in the first
// search and in those after it (which reopen the cursors the first one left).
TEST(SearchIndex, CursorsCarriedOverSegmentsWhereTermsAreAbsent) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  std::mt19937 rng(31);
  std::vector<std::vector<std::vector<std::string>>> parts;
  for (int seg = 0; seg < 5; ++seg) {
    // Different sizes (the segments are matched by size), over 300 so that terms run past a block.
    auto docs = lumbra::testing::random_docs(rng, 300 + 70 * seg, 8, 20);
    // "odd" only in segments 1 and 3, "edge" only in the first and the last.
    for (size_t i = 0; i < docs.size(); i += 3) {
      if (seg % 2 == 1) docs[i].push_back("odd");
      if (seg == 0 || seg == 4) docs[i].insert(docs[i].begin(), "edge");
    }
    parts.push_back(std::move(docs));
  }
  std::optional<Mirrored> m = mirrored(dir, schema, parts);
  ASSERT_TRUE(m);
  auto term = [](const char* w) { return std::make_unique<TermQuery>(lumbra::testing::body(w), RecordOption::WithFreqs); };
  auto boolean = [&](Occur o, std::vector<const char*> words) {
    std::vector<BooleanQuery::Clause> c;
    for (const char* w : words) c.emplace_back(o, term(w));
    return std::make_unique<BooleanQuery>(std::move(c));
  };
  std::vector<QueryPtr> queries;
  queries.push_back(term("odd"));
  queries.push_back(term("edge"));
  queries.push_back(boolean(Occur::Must, {"odd"}));
  queries.push_back(boolean(Occur::Must, {"w1", "odd"}));
  queries.push_back(boolean(Occur::Must, {"edge", "w0", "w2"}));
  queries.push_back(boolean(Occur::Must, {"edge", "odd"}));
  queries.push_back(boolean(Occur::Should, {"odd", "edge"}));
  queries.push_back(boolean(Occur::Should, {"w7", "odd", "nowhere"}));
  queries.push_back(std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("edge"), lumbra::testing::body("w0")})));
  for (const auto& q : queries) {
    SCOPED_TRACE(q->debug());
    for (size_t limit : {1u, 10u, 2000u}) {
      const auto td = TopDocs::with_limit(limit).value();
      const auto want = m->in_memory.search(*q, td).value();
      EXPECT_EQ(m->stored.search(*q, td.without_pruning()).value(), want);
      for (int round = 0; round < 3; ++round) {
        auto got = m->stored.search(*q, td);
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_EQ(*got, want) << "top " << limit << ", round " << round;
      }
    }
  }
}

// A phrase's cursors go from segment to segment within a search: what one segment left in them
// (positions, a walk stopped halfway, a term missing from the segment) must not change the next
// segment's answer. The in-memory segments hold the same documents.
TEST(SearchIndex, PhraseCursorsCarriedAcrossSegmentsAnswerAsFreshOnes) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  std::mt19937 rng(23);
  std::vector<std::vector<std::vector<std::string>>> parts;
  // Long postings, one without w1, a short one, a long one again.
  for (size_t n : {1400u, 600u, 90u, 1100u}) parts.push_back(lumbra::testing::random_docs(rng, n, 8, 40));
  for (auto& d : parts[1]) std::erase(d, "w1");
  std::optional<Mirrored> m = mirrored(dir, schema, parts);
  ASSERT_TRUE(m);
  const core::SegmentSearcher& stored = m->stored;
  const core::SegmentSearcher& in_memory = m->in_memory;
  auto b = [](const char* w) { return lumbra::testing::body(w); };
  std::vector<PhraseQuery> queries;
  queries.push_back(PhraseQuery::of_terms({b("w0"), b("w1")}));
  queries.push_back(PhraseQuery::of_terms({b("w1"), b("w0"), b("w2")}));
  queries.push_back(PhraseQuery::of_terms({b("w2"), b("w3")}, 2));
  queries.push_back(PhraseQuery::of_terms({b("w3"), b("w1"), b("w3")}, 1));
  // Segments searched on several threads at once share the weight's cursors and tables as well.
  auto pool = core::Executor::multi_thread(3, "phrase-");
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  for (auto& q : queries) {
    SCOPED_TRACE(q.debug());
    for (size_t k : {1u, 10u, 200u}) {
      for (bool prune : {true, false}) {
        auto td = TopDocs::with_limit(k).value();
        const auto& c = prune ? td : td.without_pruning();
        auto want = in_memory.search(q, c).value();
        // The pruned walk moves one scorer from segment to segment; the full walk makes one in each.
        if (prune) {
          EXPECT_EQ(want, in_memory.search(q, td.without_pruning()).value()) << "k " << k;
        }
        auto a = stored.search(q, c);
        ASSERT_TRUE(a.ok()) << a.error().display();
        EXPECT_EQ(*a, want) << "k " << k << " prune " << prune;
        auto p = stored.search_with_executor(q, c, *pool, EnableScoring::enabled(schema, stored));
        ASSERT_TRUE(p.ok()) << p.error().display();
        EXPECT_EQ(*p, want) << "threads, k " << k << " prune " << prune;
      }
    }
    EXPECT_EQ(stored.count(q).value(), in_memory.count(q).value());
  }
}

// Pruned top-k of a union or an intersection over written postings (many blocks, skip data, bounds
// carried across segments) is exactly the full walk's: the same documents, the same scores to the
// bit. A clause of negative weight has no usable bound and must not be pruned on one.
TEST(SearchIndex, PrunedTopDocsAnswerAsTheFullWalk) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  auto index = index::Index::create_in_dir(dir.path(), schema);
  ASSERT_TRUE(index.ok()) << index.error().display();
  std::mt19937 rng(58);
  {
    auto w = index->writer(20'000'000).value();
    for (size_t n : {1500u, 2600u, 700u}) {
      for (auto& d : lumbra::testing::random_docs(rng, n, 60, 120)) ASSERT_TRUE(w->add_document({{0, OwnedValue(join(d))}}).ok());
      ASSERT_TRUE(w->commit().ok());
    }
  }
  auto snapshot = index->reader().value()->searcher();
  std::vector<std::shared_ptr<const SegmentView>> views;
  for (auto& r : snapshot->segment_readers()) views.push_back(std::make_shared<SegmentReaderView>(r));
  ASSERT_EQ(views.size(), 3u);
  core::SegmentSearcher searcher(schema, views);
  auto term = [](size_t w) { return std::make_unique<TermQuery>(lumbra::testing::body("w" + std::to_string(w)), RecordOption::WithFreqs); };
  // The last round: a union wider than the pruned loop takes.
  for (int round = 0; round <= 160; ++round) {
    const Occur occur = round % 2 && round < 160 ? Occur::Must : Occur::Should;
    std::vector<BooleanQuery::Clause> c;
    const size_t n = round == 160 ? 70 : 2 + rng() % (occur == Occur::Must ? 3 : 5);
    for (size_t i = 0; i < n; ++i) {
      // Mostly frequent words (long postings), some rare ones.
      QueryPtr q = term(rng() % 4 == 0 ? rng() % 60 : rng() % 8);
      if (round % 20 >= 18 && i == 0) q = std::make_unique<BoostQuery>(std::move(q), -2.0f);
      c.emplace_back(occur, std::move(q));
    }
    // A minimum of should clauses over required ones only matches nothing, pruned or not.
    BooleanQuery q(std::move(c), round % 40 == 37 ? 1 : 0);
    SCOPED_TRACE(q.debug());
    for (size_t k : {1u, 10u, 50u}) {
      auto td = TopDocs::with_limit(k).value();
      auto pruned = searcher.search(q, td);
      ASSERT_TRUE(pruned.ok()) << pruned.error().display();
      EXPECT_EQ(*pruned, searcher.search(q, td.without_pruning()).value()) << "k " << k;
    }
  }
}

// A block's stored bound was chosen under its own segment's average length; once other segments move
// the search's average far from it, another document of the block can outscore the stored one. The
// pruned walk must still find it.
TEST(SearchIndex, PrunedTopDocsHoldWhenSegmentsDifferInLength) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  auto index = index::Index::create_in_dir(dir.path(), schema);
  ASSERT_TRUE(index.ok()) << index.error().display();
  auto words = [](std::string head, size_t filler) {
    for (size_t i = 0; i < filler; ++i) head += " f" + std::to_string(i % 50);
    return head;
  };
  {
    auto w = index->writer(20'000'000).value();
    // Long documents first, so the walk has a high threshold before it reaches the short segment.
    for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(w->add_document({{0, OwnedValue(words("t t t t t t t t t t", 392))}}).ok());
    ASSERT_TRUE(w->commit().ok());
    // Short documents, three long ones that carry the term ten times in the first block and one that
    // carries it three times in the second: under this segment's own short average the short
    // documents look best, so the second block's stored bound is a short one's; under the search's
    // long average the first block's long document sets a threshold above that bound, and the
    // second block's heavy document beats both.
    for (size_t i = 0; i < 300; ++i) {
      std::string text = i < 3 ? words("t t t t t t t t t t", 392) : i == 200 ? words("t t t", 40) : words("t", 0);
      ASSERT_TRUE(w->add_document({{0, OwnedValue(text)}}).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto searcher = index->reader().value()->searcher();
  ASSERT_EQ(searcher->segment_readers().size(), 2u);
  TermQuery t(lumbra::testing::body("t"), RecordOption::WithFreqs);
  std::vector<BooleanQuery::Clause> c;
  c.emplace_back(Occur::Should, t.clone());
  c.emplace_back(Occur::Should, std::make_unique<TermQuery>(lumbra::testing::body("f3"), RecordOption::WithFreqs));
  BooleanQuery either(std::move(c), 0);
  for (const Query* q : {static_cast<const Query*>(&t), static_cast<const Query*>(&either)}) {
    for (size_t k : {1u, 3u}) {
      auto td = TopDocs::with_limit(k).value();
      auto pruned = searcher->search(*q, td);
      ASSERT_TRUE(pruned.ok()) << pruned.error().display();
      EXPECT_EQ(*pruned, searcher->search(*q, td.without_pruning()).value()) << q->debug() << " k " << k;
    }
  }
}

// A search's scorers go from one segment to the next: each segment's block bounds are read under
// its own average length. Segments of long and of short documents in turn, where one segment's
// average read into the next bounds its blocks wrongly and the walk skips a block it needs.
TEST(SearchIndex, PrunedWalksAcrossSegmentsOfOtherLengthsAnswerAsTheFullWalk) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  auto index = index::Index::create_in_dir(dir.path(), schema);
  ASSERT_TRUE(index.ok()) << index.error().display();
  std::mt19937 rng(77);
  {
    auto w = index->writer(20'000'000).value();
    for (size_t seg = 0; seg < 6; ++seg) {
      for (auto& d : lumbra::testing::random_docs(rng, 400 + 60 * seg, 10, seg % 2 ? 6 : 240))
        ASSERT_TRUE(w->add_document({{0, OwnedValue(join(d))}}).ok());
      ASSERT_TRUE(w->commit().ok());
    }
  }
  auto searcher = index->reader().value()->searcher();
  ASSERT_EQ(searcher->segment_readers().size(), 6u);
  auto term = [](size_t w) { return std::make_unique<TermQuery>(lumbra::testing::body("w" + std::to_string(w)), RecordOption::WithFreqs); };
  std::vector<QueryPtr> queries;
  for (size_t a = 0; a < 6; ++a) {
    queries.push_back(term(a));
    for (Occur o : {Occur::Must, Occur::Should}) {
      std::vector<BooleanQuery::Clause> c;
      c.emplace_back(o, term(a));
      c.emplace_back(o, term((a + 3) % 10));
      queries.push_back(std::make_unique<BooleanQuery>(std::move(c), 0));
    }
  }
  for (const auto& q : queries) {
    for (size_t k : {1u, 3u, 10u}) {
      auto td = TopDocs::with_limit(k).value();
      auto pruned = searcher->search(*q, td);
      ASSERT_TRUE(pruned.ok()) << pruned.error().display();
      EXPECT_EQ(*pruned, searcher->search(*q, td.without_pruning()).value()) << q->debug() << " k " << k;
    }
  }
}

// A term alone, in a union with `either` and in a conjunction with `with`: the walks a term's block
// bounds steer.
std::vector<QueryPtr> term_or_and(const char* t, const char* either, const char* with) {
  auto term = [](const char* w) { return std::make_unique<TermQuery>(lumbra::testing::body(w), RecordOption::WithFreqs); };
  auto both = [&](Occur o, const char* other) {
    std::vector<BooleanQuery::Clause> c;
    c.emplace_back(o, term(t));
    c.emplace_back(o, term(other));
    return QueryPtr(std::make_unique<BooleanQuery>(std::move(c), 0));
  };
  std::vector<QueryPtr> queries;
  queries.push_back(term(t));
  queries.push_back(both(Occur::Should, either));
  queries.push_back(both(Occur::Must, with));
  return queries;
}

// A full block's pair keeps its frequency in a byte, so a frequency of 255 there stands for any
// larger one. Two documents of one length: the first block's carries the term 280 times, the second
// block's 599 times (and both a rarer word once). Read as 255, the second block's bound falls below the first's score, and a
// pruned walk would skip the one document that beats it; as a term, in a union and in an AND.
TEST(SearchIndex, PrunedTopDocsFindAFrequencyAboveAByte) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  auto index = index::Index::create_in_dir(dir.path(), schema);
  ASSERT_TRUE(index.ok()) << index.error().display();
  auto doc = [](size_t t, size_t filler) {
    std::string s = "x";
    for (size_t i = 0; i < t; ++i) s += " t";
    for (size_t i = 0; i < filler; ++i) s += " f" + std::to_string(i % 50);
    return s;
  };
  {
    auto w = index->writer(20'000'000).value();
    // Three full blocks of the term and a short last one.
    for (size_t i = 0; i < 400; ++i) {
      std::string text = i == 10 ? doc(280, 319) + " r" : i == 200 ? doc(599, 0) + " r" : doc(1, 8);
      ASSERT_TRUE(w->add_document({{0, OwnedValue(text)}}).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto searcher = index->reader().value()->searcher();
  ASSERT_EQ(searcher->segment_readers().size(), 1u);
  for (const QueryPtr& q : term_or_and("t", "r", "r")) {
    auto td = TopDocs::with_limit(1).value();
    auto full = searcher->search(*q, td.without_pruning());
    ASSERT_TRUE(full.ok()) << full.error().display();
    ASSERT_EQ(full->size(), 1u);
    ASSERT_EQ((*full)[0].second.doc_id, 200u) << q->debug();
    auto pruned = searcher->search(*q, td);
    ASSERT_TRUE(pruned.ok()) << pruned.error().display();
    EXPECT_EQ(*pruned, *full) << q->debug();
  }
}

// A field with frequencies but no lengths: every document is scored at one length, and the writer
// keeps no pair that bounds a block. The best documents sit in a full block past the first and in
// the last block; a pruned walk finds them as the full walk does.
TEST(SearchIndex, PrunedTopDocsHoldOnAFieldWithoutLengths) {
  lumbra::testing::TempDir dir;
  SchemaBuilder b;
  TextOptions o;
  TextFieldIndexing idx;
  idx.record = RecordOption::WithFreqs;
  idx.fieldnorms = false;
  o.set_indexing_options(idx);
  b.add_text_field("body", o);
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir.path(), schema);
  ASSERT_TRUE(index.ok()) << index.error().display();
  {
    auto w = index->writer(20'000'000).value();
    for (size_t i = 0; i < 400; ++i) {
      std::string text = i == 10 ? "t t r" : i == 200 ? "t t t t r" : i == 390 ? "t t t t t t r" : "t x";
      ASSERT_TRUE(w->add_document({{0, OwnedValue(text)}}).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto searcher = index->reader().value()->searcher();
  for (const QueryPtr& q : term_or_and("t", "x", "r")) {
    for (size_t k : {1u, 2u}) {
      auto td = TopDocs::with_limit(k).value();
      auto full = searcher->search(*q, td.without_pruning());
      ASSERT_TRUE(full.ok()) << full.error().display();
      ASSERT_EQ(full->size(), k);
      auto pruned = searcher->search(*q, td);
      ASSERT_TRUE(pruned.ok()) << pruned.error().display();
      EXPECT_EQ(*pruned, *full) << q->debug() << " k " << k;
    }
  }
}

// A term on a field kept only as a fast field is answered from its column when scores are not needed.
TEST(SearchIndex, TermOnFastOnlyFieldUsesItsColumn) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  NumericOptions fast;
  fast.fast = true;
  Field num = b.add_u64_field("num", fast);
  Field neg = b.add_i64_field("neg", fast);
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  std::vector<std::pair<uint64_t, int64_t>> values;
  {
    auto w = index.writer(20'000'000).value();
    std::mt19937 rng(4);
    for (int i = 0; i < 500; ++i) {
      values.emplace_back(rng() % 20, int64_t(rng() % 9) - 4);
      ASSERT_TRUE(w->add_document({{num, OwnedValue(values.back().first)}, {neg, OwnedValue(values.back().second)}}).ok());
      if (i == 250) {
        ASSERT_TRUE(w->commit().ok());
      }
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto snapshot = index.reader().value()->searcher();
  std::vector<std::shared_ptr<const SegmentView>> views;
  for (auto& r : snapshot->segment_readers()) views.push_back(std::make_shared<SegmentReaderView>(r));
  core::SegmentSearcher searcher(schema, views);
  for (uint64_t v : {0ull, 7ull, 19ull, 25ull}) {
    TermQuery q(Term::from_field_u64(num, v), RecordOption::Basic);
    EXPECT_EQ(searcher.count(q).value(), uint64_t(std::count_if(values.begin(), values.end(), [&](auto& p) { return p.first == v; })));
  }
  for (int64_t v : {-4ll, 0ll, 3ll}) {
    TermQuery q(Term::from_field_i64(neg, v), RecordOption::Basic);
    EXPECT_EQ(searcher.count(q).value(), uint64_t(std::count_if(values.begin(), values.end(), [&](auto& p) { return p.second == v; })));
  }
  // Ordered by the u64 value; ties keep address order; a value-less field and wrong types are refused.
  for (auto order : {collector::Order::Desc, collector::Order::Asc}) {
    auto by = collector::TopDocsByField::make("num", order, 5, 2).value();
    auto got = searcher.search(AllQuery(), by);
    ASSERT_TRUE(got.ok()) << got.error().display();
    std::vector<std::pair<uint64_t, uint32_t>> want;
    for (uint32_t i = 0; i < values.size(); ++i) want.emplace_back(values[i].first, i);
    std::stable_sort(want.begin(), want.end(), [&](auto& a, auto& b) {
      return order == collector::Order::Desc ? a.first > b.first : a.first < b.first;
    });
    ASSERT_EQ(got->size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*got)[i].first, want[i + 2].first) << i;
  }
  auto wrong = searcher.search(AllQuery(), collector::TopDocsByField::make("neg", collector::Order::Asc, 3).value());
  EXPECT_EQ(wrong.error().display(), "Schema error: 'Field `neg` is of type I64, not of the type U64.'");
  EXPECT_EQ(searcher.search(AllQuery(), collector::TopDocsByField::make("nope", collector::Order::Asc, 3).value()).error().kind(),
            LumbraError::Kind::FieldNotFound);
  auto scored = searcher.search(TermQuery(Term::from_field_u64(num, 3), RecordOption::Basic), TopDocs::with_limit(3).value());
  ASSERT_FALSE(scored.ok());
  EXPECT_EQ(scored.error().display(), "Schema error: 'Field \"num\" is not indexed.'");
}

// A segment view keeps the first-value columns it opened: each name keeps its own values, an
// absent column stays absent, and a refused one is refused again rather than remembered.
TEST(SearchIndex, SegmentViewKeepsEachOpenedColumnUnderItsName) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  NumericOptions fast;
  fast.fast = true;
  Field a = b.add_u64_field("a", fast);
  Field c = b.add_u64_field("c", fast);
  Field plain = b.add_u64_field("plain", NumericOptions{});
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  {
    auto w = index.writer(20'000'000).value();
    for (uint64_t i = 0; i < 300; ++i)
      ASSERT_TRUE(w->add_document({{a, OwnedValue(i * 3)}, {c, OwnedValue(1000 - i)}, {plain, OwnedValue(i)}}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto snapshot = index.reader().value()->searcher();
  ASSERT_EQ(snapshot->segment_readers().size(), 1u);
  SegmentReaderView view(snapshot->segment_readers()[0]);
  std::map<std::string, const void*> opened;  // the column each name handed out first
  for (int round = 0; round < 2; ++round) {
    for (const std::string name : {"a", "c"}) {
      auto col = view.fast_u64_first_values(name);
      ASSERT_TRUE(col.ok()) << col.error().display();
      ASSERT_TRUE(col->has_value()) << name;
      auto direct = view.fast_u64_column(name);
      ASSERT_TRUE(direct.ok() && *direct) << name;
      if (round == 0) opened[name] = direct->get();
      EXPECT_EQ(direct->get(), opened[name]) << name;
      for (DocId d : {0u, 1u, 150u, 299u}) {
        EXPECT_EQ((**col)(d), name == "a" ? d * 3 : 1000 - d) << name << " " << d;
        EXPECT_EQ((*direct)->first(d), (**col)(d)) << name << " " << d;
      }
    }
    auto absent = view.fast_u64_first_values("nope");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());
    auto absent_column = view.fast_u64_column("nope");
    ASSERT_TRUE(absent_column.ok());
    EXPECT_FALSE(*absent_column);
    EXPECT_FALSE(view.fast_u64_first_values("plain").ok()) << round;
  }
}

// Two text fields with frequencies, "one" and "two".
Schema two_fields(Field& one, Field& two) {
  SchemaBuilder b;
  const TextOptions o = freq_text();
  one = b.add_text_field("one", o);
  two = b.add_text_field("two", o);
  return std::move(b).build();
}

// The view's recent term look-ups answer only for the same field and key: two fields share their
// words, more terms are asked than the view remembers, and every answer (frequency and postings)
// is the one a fresh view gives.
TEST(SearchIndex, SegmentViewTermLookupsKeepFieldAndKeyApart) {
  lumbra::testing::TempDir dir;
  Field f1 = 0, f2 = 0;
  Schema schema = two_fields(f1, f2);
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  {
    auto w = index.writer(20'000'000).value();
    for (int i = 0; i < 400; ++i) {
      std::string one, two;
      for (int k = 0; k < 20; ++k)
        if (i % (k + 1) == 0) one += "w" + std::to_string(k) + " ";
      for (int k = 0; k < 20; ++k)
        if (i % (k + 2) == 1) two += "w" + std::to_string(k) + " ";
      ASSERT_TRUE(w->add_document({{f1, OwnedValue(one)}, {f2, OwnedValue(two)}}).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto snapshot = index.reader().value()->searcher();
  ASSERT_EQ(snapshot->segment_readers().size(), 1u);
  SegmentReaderView view(snapshot->segment_readers()[0]);
  auto docs_of = [](const SegmentView& v, const Term& t) {
    std::vector<DocId> out;
    auto p = v.postings(t, RecordOption::WithFreqs);
    EXPECT_TRUE(p.ok());
    if (!p.ok() || !*p) return out;
    for (DocId d = (*p)->doc(); d != TERMINATED; d = (*p)->advance()) out.push_back(d);
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 22; ++k) {
      for (Field f : {f1, f2}) {
        const Term t = Term::from_field_text(f, "w" + std::to_string(k));
        SegmentReaderView fresh(snapshot->segment_readers()[0]);
        auto want = fresh.doc_freq(t);
        ASSERT_TRUE(want.ok());
        auto got = view.doc_freq(t);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, *want) << f << " w" << k;
        EXPECT_EQ(docs_of(view, t), docs_of(fresh, t)) << f << " w" << k;
        if (k >= 20) EXPECT_FALSE(got->has_value());
        else EXPECT_EQ(got->value_or(0), docs_of(fresh, t).size());
      }
    }
  }
}

// A searcher keeps the frequencies and entries of the terms it searched for its later searches. Each
// term, in two fields holding the same words, is searched three times (its second look-up keeps it);
// then unseen terms push it out of every view's recent look-ups, so that its next look-up answers
// from what the searcher kept, which alone still knows each partial last block's pair. Every search
// answers as a fresh searcher's full walk does, and every frequency is the segments' sum.
TEST(SearchIndex, SearcherKeptTermsAnswerAsFreshLookUps) {
  lumbra::testing::TempDir dir;
  Field f1 = 0, f2 = 0;
  Schema schema = two_fields(f1, f2);
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  {
    auto w = index.writer(20'000'000).value();
    int i = 0;
    // Segments of 300, 170 and 45 documents: full and partial last blocks, some terms absent.
    for (int n : {300, 170, 45}) {
      for (int d = 0; d < n; ++d, ++i) {
        std::string one, two;
        for (int k = 0; k < 22; ++k) {
          if (i % (k + 1) == 0) for (int r = 0; r <= i % 3; ++r) one += "w" + std::to_string(k) + " ";
          if (i % (k + 2) == 1 && k != 21) two += "w" + std::to_string(k) + " ";
        }
        one += std::string(static_cast<size_t>(i % 9), 'x') + " pad";
        ASSERT_TRUE(w->add_document({{f1, OwnedValue(one)}, {f2, OwnedValue(two)}}).ok());
      }
      ASSERT_TRUE(w->commit().ok());
    }
  }
  auto snapshot = index.reader().value()->searcher();
  ASSERT_EQ(snapshot->segment_readers().size(), 3u);
  auto views_of = [&] {
    std::vector<std::shared_ptr<const SegmentView>> v;
    for (auto& r : snapshot->segment_readers()) v.push_back(std::make_shared<SegmentReaderView>(r));
    return v;
  };
  core::SegmentSearcher kept(schema, views_of());
  auto td = TopDocs::with_limit(4).value();
  auto check = [&](const Term& t, const std::string& what) {
    core::SegmentSearcher fresh(schema, views_of());
    TermQuery q(t, RecordOption::WithFreqs);
    auto got = kept.search(q, td);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, fresh.search(q, td.without_pruning()).value()) << what;
  };
  size_t from_kept = 0;
  for (int group = 0; group < 11; ++group) {
    std::vector<Term> terms;
    for (int k = 2 * group; k < 2 * group + 2; ++k)
      for (Field f : {f1, f2}) terms.push_back(Term::from_field_text(f, "w" + std::to_string(k)));
    for (const Term& t : terms)
      for (int round = 0; round < 3; ++round) check(t, t.debug() + " round " + std::to_string(round));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(kept.doc_freq(Term::from_field_text(f1, "unseen" + std::to_string(group * 9 + i))).ok());
    for (const Term& t : terms) {
      core::SegmentSearcher fresh(schema, views_of());
      SegmentTerms entries;
      auto n = kept.doc_freq_entries(t, entries, true);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, fresh.doc_freq(t).value()) << t.debug();
      ASSERT_EQ(entries.size(), 3u);
      for (size_t i = 0; i < entries.size(); ++i) {
        const SegmentTerm& e = entries[i];
        if (!e.doc_freq || *e.doc_freq % 128 == 0) continue;
        // A view asked afresh no longer knows the pair: only the searcher's kept entry does.
        EXPECT_TRUE(e.last_known) << t.debug() << " segment " << i;
        ++from_kept;
      }
      check(t, t.debug() + " kept");
    }
  }
  EXPECT_GT(from_kept, 40u);
}

// Two segments of 300 and 170 documents, with partial last blocks: "often" in every document, "rare"
// after it in every seventh.
std::optional<Mirrored> often_and_rare(const lumbra::testing::TempDir& dir) {
  std::vector<std::vector<std::vector<std::string>>> parts(2);
  for (size_t seg = 0; seg < 2; ++seg)
    for (int d = 0; d < (seg == 0 ? 300 : 170); ++d)
      parts[seg].push_back(d % 7 == 0 ? std::vector<std::string>{"often", "rare"} : std::vector<std::string>{"often"});
  return mirrored(dir, lumbra::testing::body_schema(), parts);
}

// A kept term's entries are shared with the lists its later look-ups fill: a list that shared them
// and is then filled with another term's entries (cleared, added to, cut back on a failure) leaves
// the kept ones as they were, and the term's next look-up still reads its own.
TEST(SearchIndex, KeptTermEntriesStayTheTermsWhenAListSharingThemIsRefilled) {
  lumbra::testing::TempDir dir;
  std::optional<Mirrored> m = often_and_rare(dir);
  ASSERT_TRUE(m);
  const core::SegmentSearcher& kept = m->stored;
  const Term often = lumbra::testing::body("often");
  const Term rare = lumbra::testing::body("rare");
  // The first search works out the last blocks' pairs; the look-up after it is kept.
  ASSERT_TRUE(kept.search(TermQuery(often, RecordOption::WithFreqs), TopDocs::with_limit(3).value()).ok());
  auto freqs = [](const SegmentTerms& e) {
    std::vector<std::optional<uint32_t>> out;
    for (size_t i = 0; i < e.size(); ++i) out.push_back(e[i].doc_freq);
    return out;
  };
  std::vector<std::optional<uint32_t>> often_freqs, rare_freqs;
  for (const auto& s : kept.segments()) {
    often_freqs.emplace_back(s->max_doc());
    rare_freqs.emplace_back((s->max_doc() + 6) / 7);
  }
  SegmentTerms first;
  ASSERT_EQ(kept.doc_freq_entries(often, first, true).value(), 470u);
  SegmentTerms shared;
  ASSERT_EQ(kept.doc_freq_entries(often, shared, true).value(), 470u);
  ASSERT_EQ(freqs(shared), often_freqs);
  ASSERT_TRUE(shared[0].last_known) << "not answered from the kept entries";
  // Refilled with another term's entries, then added to and cut back as a failed look-up does.
  ASSERT_EQ(kept.doc_freq_entries(rare, shared, true).value(), 68u);
  EXPECT_EQ(freqs(shared), rare_freqs);
  shared.add().doc_freq = 9u;
  shared.pop();
  EXPECT_EQ(freqs(shared), rare_freqs);
  EXPECT_EQ(freqs(first), often_freqs);
  SegmentTerms again;
  ASSERT_EQ(kept.doc_freq_entries(often, again, true).value(), 470u);
  EXPECT_EQ(freqs(again), often_freqs);
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].view, kept.segments()[i]->id()) << i;
  // A copy filled on its own leaves the list it was copied from.
  SegmentTerms copy;
  copy.assign(again);
  copy.add().doc_freq = 1u;
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(freqs(again), often_freqs);
}

// A phrase's walks work out no last block's pair: its terms are kept once every segment looked them
// up before, with the decoded last blocks the first walk left there, and its later searches read
// those. Scorers that bound blocks do not take such entries: they look the term up again until the
// pairs are known, and the term is then kept with them. Every search answers as a fresh full walk.
TEST(SearchIndex, PhraseTermsAreKeptWithTheirDecodedLastBlocks) {
  lumbra::testing::TempDir dir;
  std::optional<Mirrored> m = often_and_rare(dir);
  ASSERT_TRUE(m);
  const core::SegmentSearcher& kept = m->stored;
  const Term often = lumbra::testing::body("often");
  const Term rare = lumbra::testing::body("rare");
  const PhraseQuery phrase = PhraseQuery::of_terms({often, rare});
  const TermQuery term(often, RecordOption::WithFreqs);
  const auto all = TopDocs::with_limit(100).value();
  const auto top = TopDocs::with_limit(3).value();
  const auto want_phrase = m->in_memory.search(phrase, all).value();
  ASSERT_EQ(want_phrase.size(), 68u);
  const auto want_term = m->in_memory.search(term, top).value();
  int unseen = 0;
  // Unseen terms push every term out of the views' recent look-ups: what a look-up then finds is
  // what the searcher kept.
  auto forget = [&] {
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(kept.doc_freq(lumbra::testing::body("unseen" + std::to_string(unseen++))).ok());
  };
  auto entries_of = [&](const Term& t, bool bounds) {
    SegmentTerms e;
    EXPECT_EQ(kept.doc_freq_entries(t, e, bounds).value(), t == often ? 470u : 68u);
    EXPECT_EQ(e.size(), 2u);
    return e;
  };
  for (int round = 0; round < 2; ++round) EXPECT_EQ(kept.search(phrase, all).value(), want_phrase) << "round " << round;
  forget();
  for (const Term& t : {often, rare}) {
    const SegmentTerms e = entries_of(t, false);
    for (size_t i = 0; i < e.size(); ++i) {
      EXPECT_FALSE(e[i].last_known) << t.debug() << " segment " << i;
      EXPECT_TRUE(e[i].tail && e[i].positions_tail) << "not the kept entries: " << t.debug() << " segment " << i;
    }
  }
  EXPECT_EQ(kept.search(phrase, all).value(), want_phrase);
  // A term search looks "often" up again: the views, asked afresh, know no pair yet.
  const SegmentTerms fresh = entries_of(often, true);
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_FALSE(fresh[i].last_known || fresh[i].tail) << "segment " << i;
  for (int round = 0; round < 2; ++round) EXPECT_EQ(kept.search(term, top).value(), want_term) << "round " << round;
  forget();
  for (bool bounds : {true, false}) {
    const SegmentTerms e = entries_of(often, bounds);
    for (size_t i = 0; i < e.size(); ++i) EXPECT_TRUE(e[i].last_known) << "bounds " << bounds << " segment " << i;
  }
  EXPECT_EQ(kept.search(term, top).value(), want_term);
  EXPECT_EQ(kept.search(phrase, all).value(), want_phrase);
}

// Token totals and norms are kept per field for the segment's later searches: each field answers
// its own, asked again, and past the fields the view keeps.
TEST(SearchIndex, SegmentViewKeepsTotalsAndNormsByField) {
  lumbra::testing::TempDir dir;
  SchemaBuilder b;
  const TextOptions o = freq_text();
  std::vector<Field> fields;
  for (int f = 0; f < 11; ++f) fields.push_back(b.add_text_field("f" + std::to_string(f), o));
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  {
    auto w = index.writer(20'000'000).value();
    for (int d = 0; d < 3; ++d) {
      std::vector<std::pair<Field, OwnedValue>> doc;
      // Field f holds f + d words in document d.
      for (int f = 0; f < 11; ++f) {
        std::string text;
        for (int k = 0; k < f + d; ++k) text += "w ";
        doc.emplace_back(fields[f], OwnedValue(text));
      }
      ASSERT_TRUE(w->add_document(doc).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto snapshot = index.reader().value()->searcher();
  auto shared = std::make_shared<SegmentReaderView>(snapshot->segment_readers()[0]);
  const SegmentReaderView& view = *shared;
  // The searcher keeps its totals too: twice the one segment here.
  const core::SegmentSearcher searcher(schema, {shared, shared});
  for (int round = 0; round < 2; ++round) {
    for (int f = 0; f < 11; ++f) {
      SCOPED_TRACE(std::to_string(f) + " round " + std::to_string(round));
      EXPECT_EQ(view.total_num_tokens(fields[f]).value(), uint64_t(3 * f + 3));
      EXPECT_EQ(searcher.total_num_tokens(fields[f]).value(), uint64_t(6 * f + 6));
      EXPECT_EQ(searcher.total_num_docs().value(), 6u);
      auto norms = view.fieldnorms(fields[f]).value();
      ASSERT_TRUE(norms);
      for (uint32_t d = 0; d < 3; ++d) EXPECT_EQ(norms->fieldnorm(d), uint32_t(f) + d);
    }
  }
}

// A search opens a term's cursor again in each segment. A cursor opened again, wherever its last
// walk left it (mid-block, at the end, with or without positions), reads as a new one; a cursor of
// another kind of view, or one not needed for an absent term, is left to the caller.
// One committed segment of the documents.
std::shared_ptr<reader::SegmentReader> one_segment(const lumbra::testing::TempDir& dir,
                                                   const std::vector<std::vector<std::string>>& docs) {
  auto index = index::Index::create_in_dir(dir.path(), lumbra::testing::body_schema()).value();
  auto w = index.writer(20'000'000).value();
  for (auto& d : docs) EXPECT_TRUE(w->add_document({{0, OwnedValue(join(d))}}).ok());
  EXPECT_TRUE(w->commit().ok());
  return index.reader().value()->searcher()->segment_readers().at(0);
}

// "t" in 300 documents: two full blocks and a last one of 44; its frequency and the documents'
// lengths vary, so that one document of the last block is the best. One document more lacks it (a
// term in every document is read as all of them, unscored).
std::vector<std::vector<std::string>> tail_docs() {
  std::vector<std::vector<std::string>> docs;
  for (size_t i = 0; i < 300; ++i) {
    std::vector<std::string> d(1 + i % 7, "t");
    for (size_t k = 0; k < 3 + (i * 13) % 17; ++k) d.push_back("f" + std::to_string(k));
    docs.push_back(std::move(d));
  }
  docs[0].push_back("rare");
  docs.push_back({"f0"});
  return docs;
}

// The writer picks each full block's pair by the same length part the reader scores with: over one
// segment (its average is the search's) a block's bound is its best document's score to the bit, in
// blocks of many near-tied lengths and frequencies. A bound a rounding step below would let the
// single-term walk, which has no margin, skip that document.
TEST(SearchIndex, StoredBlockBoundIsItsBestScoreToTheBit) {
  lumbra::testing::TempDir dir;
  std::vector<std::vector<std::string>> docs;
  uint32_t x = 7;
  for (size_t i = 0; i < 128 * 30; ++i) {
    x = x * 1103515245u + 12345u;
    std::vector<std::string> d(1 + (x >> 16) % 9, "t");
    for (size_t k = 0; k < (x >> 8) % 200; ++k) d.push_back("f" + std::to_string(k % 40));
    docs.push_back(std::move(d));
  }
  docs.push_back({"f0"});
  auto view = std::make_shared<SegmentReaderView>(one_segment(dir, docs));
  core::SegmentSearcher searcher(lumbra::testing::body_schema(), std::vector<std::shared_ptr<const SegmentView>>{view});
  TermQuery q(lumbra::testing::body("t"), RecordOption::WithFreqs);
  auto w = q.weight(EnableScoring::enabled(lumbra::testing::body_schema(), searcher)).value();
  auto spec = dynamic_cast<const TermWeight&>(*w).specialized_scorer(*view, 1.0f).value();
  ASSERT_TRUE(spec.term);
  TermScorer& s = *spec.term;
  size_t blocks = 0;
  for (DocId d = 0;; ++blocks) {
    s.shallow_seek(d);
    const DocId last = s.last_doc_in_block();
    if (last == TERMINATED) break;
    const float bound = s.block_max_score();
    float best = 0.0f;
    for (DocId at = s.seek(d); at <= last; at = s.advance()) best = std::max(best, s.score());
    EXPECT_EQ(bound, best) << "block " << blocks;
    d = last + 1;
  }
  EXPECT_EQ(blocks, 30u);
}

// A term's hints come from the pairs its segments store: the segment holding the best document
// ranks first, where the term is absent last. Walked in that order, every search answers as the full
// walk, the first (its last blocks' pairs unknown) and the later ones, with copies of one document
// in every segment tied at the last places.
TEST(SearchIndex, SegmentsHintedByTheirStoredPairsAnswerAsTheFullWalk) {
  lumbra::testing::TempDir dir;
  Schema schema = lumbra::testing::body_schema();
  auto index = index::Index::create_in_dir(dir.path(), schema);
  ASSERT_TRUE(index.ok()) << index.error().display();
  std::mt19937 rng(11);
  {
    auto w = index->writer(20'000'000).value();
    for (int seg = 0; seg < 5; ++seg) {
      for (size_t i = 0; i < 300; ++i) {
        std::vector<std::string> d;
        if (seg == 3 && i == 40) d = {"t", "t", "t", "t", "best"};  // in a full block
        else if (i % 25 == 7) d = {"t", "t", "f1", "f2"};          // the copies
        else if (seg != 4) d = {"t", "f" + std::to_string(rng() % 9), "f" + std::to_string(rng() % 9)};
        else d = {"g" + std::to_string(rng() % 9)};
        ASSERT_TRUE(w->add_document({{0, OwnedValue(join(d))}}).ok());
      }
      ASSERT_TRUE(w->commit().ok());
    }
  }
  auto snapshot = index->reader().value()->searcher();
  std::vector<std::shared_ptr<const SegmentView>> views;
  for (auto& r : snapshot->segment_readers()) views.push_back(std::make_shared<SegmentReaderView>(r));
  ASSERT_EQ(views.size(), 5u);
  // The best document's segment searched last, whatever order the index keeps them in: walked
  // first, it leaves copies of its own at the threshold for earlier segments' copies to displace.
  auto has = [](const char* word) {
    return [word](const std::shared_ptr<const SegmentView>& v) { return v->doc_freq(lumbra::testing::body(word)).value().has_value(); };
  };
  std::stable_partition(views.begin(), views.end(), [&](const auto& v) { return !has("best")(v); });
  ASSERT_TRUE(has("best")(views.back()));
  core::SegmentSearcher searcher(schema, views);
  TermQuery t(lumbra::testing::body("t"), RecordOption::WithFreqs);
  TermQuery absent_somewhere(lumbra::testing::body("f3"), RecordOption::WithFreqs);
  for (int round = 0; round < 2; ++round) {
    for (const TermQuery* q : {&t, &absent_somewhere}) {
      for (size_t k : {1u, 4u, 13u, 70u}) {
        auto td = TopDocs::with_limit(k).value();
        auto pruned = searcher.search(*q, td);
        ASSERT_TRUE(pruned.ok()) << pruned.error().display();
        EXPECT_EQ(*pruned, searcher.search(*q, td.without_pruning()).value()) << q->debug() << " round " << round << " k " << k;
      }
    }
  }
  auto weight = t.weight(EnableScoring::enabled(schema, searcher)).value();
  std::vector<Score> hints(views.size());
  ASSERT_TRUE(weight->segment_hints(views, hints));
  auto best = searcher.search(t, TopDocs::with_limit(1).value()).value();
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].second.segment_ord, views.size() - 1);
  EXPECT_EQ(std::max_element(hints.begin(), hints.end()) - hints.begin(), best[0].second.segment_ord);
  auto f3 = absent_somewhere.weight(EnableScoring::enabled(schema, searcher)).value();
  ASSERT_TRUE(f3->segment_hints(views, hints));
  for (size_t k = 0; k < views.size(); ++k)
    EXPECT_EQ(hints[k] == std::numeric_limits<Score>::lowest(), !has("f3")(views[k])) << k;
}

// A term's last, partial block keeps no pair of its own: the first pruned search works it out from
// the block it decodes (the document that scores best under the search's average length; with one
// segment that is the segment's own) and the view keeps it for the next search, which then bounds
// that block without decoding it. A walk that ends before the block works it out once it is done.
TEST(SearchIndex, FirstPrunedSearchLeavesTheLastBlocksPairWithTheView) {
  lumbra::testing::TempDir dir;
  auto segment = one_segment(dir, tail_docs());
  auto view = std::make_shared<SegmentReaderView>(segment);
  const Term t = lumbra::testing::body("t");
  auto entry = [&](const Term& term) {
    SegmentTerm e;
    EXPECT_TRUE(view->term_entry(term, e).ok());
    return e;
  };
  ASSERT_FALSE(entry(t).last_known);
  // The pair must be some document of the last block whose length-and-frequency part under the
  // segment's own average is the largest of the block's.
  const float own = static_cast<float>(view->total_num_tokens(0).value()) / static_cast<float>(view->max_doc());
  const auto norms = view->fieldnorms(0).value().value();
  std::vector<std::pair<uint8_t, uint32_t>> tail;
  float top = 0.0f;
  for (DocId d = 256; d < 300; ++d) {
    tail.emplace_back(norms.fieldnorm_id(d), 1 + d % 7);
    top = std::max(top, Bm25Weight::tf_part_under(own, tail.back().first, static_cast<float>(tail.back().second)));
  }
  auto check_pair = [&](const std::string& what) {
    const SegmentTerm e = entry(t);
    EXPECT_TRUE(e.last_known) << what;
    ASSERT_TRUE(e.last) << what;
    EXPECT_NE(std::find(tail.begin(), tail.end(), *e.last), tail.end()) << what;
    EXPECT_EQ(Bm25Weight::tf_part_under(own, e.last->first, static_cast<float>(e.last->second)), top) << what;
    // The block itself is kept with it, as it decodes: a block of documents 256..299, then a block
    // of their frequencies, each ending in the end marker (a cursor takes them whole).
    ASSERT_TRUE(e.tail) << what;
    std::vector<uint32_t> want(2 * postings::BLOCK_LEN, postings::DOC_END);
    for (DocId d = 256; d < 300; ++d) {
      want[d - 256] = d;
      want[postings::BLOCK_LEN + d - 256] = 1 + d % 7;
    }
    ASSERT_EQ(e.tail->len, 44u) << what;
    EXPECT_EQ(std::vector<uint32_t>(e.tail->values.begin(), e.tail->values.end()), want) << what;
  };
  core::SegmentSearcher searcher(lumbra::testing::body_schema(), std::vector<std::shared_ptr<const SegmentView>>{view});
  auto td = TopDocs::with_limit(3).value();
  // A conjunction led by a term of one early document ends before "t"'s last block.
  std::vector<BooleanQuery::Clause> c;
  c.emplace_back(Occur::Must, std::make_unique<TermQuery>(lumbra::testing::body("rare"), RecordOption::WithFreqs));
  c.emplace_back(Occur::Must, std::make_unique<TermQuery>(t, RecordOption::WithFreqs));
  BooleanQuery both(std::move(c), 0);
  EXPECT_EQ(searcher.search(both, td).value(), searcher.search(both, td.without_pruning()).value());
  EXPECT_EQ(searcher.search(both, td).value().size(), 1u);
  check_pair("after the conjunction");
  TermQuery q(t, RecordOption::WithFreqs);
  const auto unpruned = searcher.search(q, td.without_pruning()).value();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(searcher.search(q, td).value(), unpruned) << "round " << round;
    check_pair("round " + std::to_string(round));
  }
}

// A last block kept by one segment's view is read only by that segment's cursors: a search's cursor
// moves on to the next segment, whose last block is as long but holds other documents and is not
// kept yet, and reads that block's own bytes. Both segments answer as a fresh full walk does.
TEST(SearchIndex, KeptLastBlockServesOnlyItsOwnSegment) {
  lumbra::testing::TempDir dir_a, dir_b;
  auto other = tail_docs();
  // Ten of the last block's documents lose "t" and ten more at the end have it: 44 again, elsewhere.
  for (size_t i = 260; i < 270; ++i) std::replace(other[i].begin(), other[i].end(), std::string("t"), std::string("u"));
  for (size_t i = 0; i < 10; ++i) other.push_back(std::vector<std::string>(2 + i % 5, "t"));
  auto seg_a = one_segment(dir_a, tail_docs());
  auto seg_b = one_segment(dir_b, other);
  auto a = std::make_shared<SegmentReaderView>(seg_a);
  auto b = std::make_shared<SegmentReaderView>(seg_b);
  const Term t = lumbra::testing::body("t");
  TermQuery q(t, RecordOption::WithFreqs);
  const auto td = TopDocs::with_limit(400).value();
  core::SegmentSearcher only_a(lumbra::testing::body_schema(), std::vector<std::shared_ptr<const SegmentView>>{a});
  ASSERT_TRUE(only_a.search(q, td).ok());
  SegmentTerm e;
  ASSERT_TRUE(a->term_entry(t, e).ok());
  ASSERT_TRUE(e.tail);
  ASSERT_TRUE(b->term_entry(t, e).ok());
  ASSERT_FALSE(e.tail);
  ASSERT_EQ(e.doc_freq, std::optional<uint32_t>(300));
  core::SegmentSearcher both(lumbra::testing::body_schema(), std::vector<std::shared_ptr<const SegmentView>>{a, b});
  core::SegmentSearcher fresh(lumbra::testing::body_schema(),
                              std::vector<std::shared_ptr<const SegmentView>>{std::make_shared<SegmentReaderView>(seg_a),
                                                                              std::make_shared<SegmentReaderView>(seg_b)});
  const auto want = fresh.search(q, td.without_pruning()).value();
  ASSERT_EQ(want.size(), 400u);
  for (int round = 0; round < 2; ++round) EXPECT_EQ(both.search(q, td).value(), want) << "round " << round;
}

// A phrase asks for no bound, so its walk works out no pair; the last blocks it decodes whole are
// kept with the view all the same, without a pair, with the last block of the positions, and the
// terms' later cursors read them: later phrases, and a term search that still works out its pair,
// answer as fresh walks do.
TEST(SearchIndex, PhraseLeavesItsDecodedLastBlocksWithTheView) {
  lumbra::testing::TempDir dir;
  auto segment = one_segment(dir, tail_docs());
  auto view = std::make_shared<SegmentReaderView>(segment);
  const Schema schema = lumbra::testing::body_schema();
  const Term t = lumbra::testing::body("t");
  const Term f0 = lumbra::testing::body("f0");
  core::SegmentSearcher searcher(schema, std::vector<std::shared_ptr<const SegmentView>>{view});
  core::SegmentSearcher fresh(schema, std::vector<std::shared_ptr<const SegmentView>>{std::make_shared<SegmentReaderView>(segment)});
  // Every document with "t" ends its run of them with "f0": 300 matches, both walks to their ends.
  const PhraseQuery phrase = PhraseQuery::of_terms({t, f0});
  const auto all = TopDocs::with_limit(400).value();
  const auto want = fresh.search(phrase, all.without_pruning()).value();
  ASSERT_EQ(want.size(), 300u);
  EXPECT_EQ(searcher.search(phrase, all).value(), want);
  auto entry = [&](const Term& term) {
    SegmentTerm e;
    EXPECT_TRUE(view->term_entry(term, e).ok());
    return e;
  };
  // t: documents 256..299 with their frequencies; f0 (in all 301 documents): 256..300, once each.
  // The positions of t: each document's run from 0, a stream of 0, 1, 1, ... per document; the last
  // block holds what is left past the full blocks of 128.
  std::vector<uint32_t> t_positions;
  for (size_t i = 0; i < 300; ++i)
    for (size_t k = 0; k <= i % 7; ++k) t_positions.push_back(k == 0 ? 0 : 1);
  const std::vector<uint32_t> t_last(t_positions.end() - static_cast<std::ptrdiff_t>(t_positions.size() % postings::BLOCK_LEN),
                                     t_positions.end());
  ASSERT_FALSE(t_last.empty());
  for (const auto& [term, first, last] : {std::tuple(t, 256u, 299u), std::tuple(f0, 256u, 300u)}) {
    const SegmentTerm e = entry(term);
    EXPECT_FALSE(e.last_known);
    ASSERT_TRUE(e.positions_tail);
    if (term == t) {
      EXPECT_EQ(std::vector<uint32_t>(e.positions_tail->values.begin(), e.positions_tail->values.begin() + e.positions_tail->len), t_last);
    }
    ASSERT_TRUE(e.tail);
    ASSERT_EQ(e.tail->len, last - first + 1);
    for (uint32_t d = first; d <= last; ++d) {
      EXPECT_EQ(e.tail->values[d - first], d);
      EXPECT_EQ(e.tail->values[postings::BLOCK_LEN + d - first], term == t ? 1 + d % 7 : 1u);
    }
  }
  const TermQuery q(t, RecordOption::WithFreqs);
  const auto top = TopDocs::with_limit(3).value();
  const auto want_term = fresh.search(q, top.without_pruning()).value();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(searcher.search(phrase, all).value(), want) << "round " << round;
    EXPECT_EQ(searcher.search(phrase, top).value(), fresh.search(phrase, top.without_pruning()).value()) << "round " << round;
    EXPECT_EQ(searcher.search(q, top).value(), want_term) << "round " << round;
  }
  EXPECT_TRUE(entry(t).last_known);
}

// A last block's pair is picked under the average length of the searcher that works it out: there
// its bound is the block's best score to the bit, whether a term's walk found the pair as it scored
// the block or a bound worked it out from the block alone. A searcher of another average reads the
// same kept pair as a bound above every score of the block, and answers as a full walk does.
TEST(SearchIndex, LastBlockBoundIsItsBestScoreUnderTheSearcherThatPickedIt) {
  lumbra::testing::TempDir dir_a, dir_b;
  // "t" in 300 documents of four words; in the last block one of two words and one of sixty with "t"
  // six times. The short one is the best under the first segment's own average, the long one under
  // the average of both segments, whose second holds documents of three hundred words.
  auto docs = [](size_t len) {
    std::vector<std::vector<std::string>> out(300, std::vector<std::string>(len, "pad"));
    for (auto& d : out) d[0] = "t";
    out.push_back({"pad"});
    return out;
  };
  auto short_ones = docs(4);
  short_ones[260] = {"t", "pad"};
  short_ones[280] = std::vector<std::string>(54, "pad");
  short_ones[280].insert(short_ones[280].end(), 6, "t");
  auto seg_a = one_segment(dir_a, short_ones);
  auto seg_b = one_segment(dir_b, docs(300));
  const Term t = lumbra::testing::body("t");
  const Schema schema = lumbra::testing::body_schema();
  using Views = std::vector<std::shared_ptr<const SegmentView>>;
  // The bound of t's last block in the view under the searcher's statistics, and that block's best score.
  auto last_block = [&](const core::SegmentSearcher& s, const SegmentView& v) {
    TermQuery q(t, RecordOption::WithFreqs);
    auto w = q.weight(EnableScoring::enabled(schema, s)).value();
    auto spec = dynamic_cast<const TermWeight&>(*w).specialized_scorer(v, 1.0f).value();
    EXPECT_TRUE(spec.term);
    TermScorer& sc = *spec.term;
    DocId d = 0;
    for (sc.shallow_seek(d); sc.last_doc_in_block() != TERMINATED; sc.shallow_seek(d)) d = sc.last_doc_in_block() + 1;
    const float bound = sc.block_max_score();
    float best = 0.0f;
    for (DocId at = sc.seek(d); at != TERMINATED; at = sc.advance()) best = std::max(best, sc.score());
    return std::pair<float, float>(bound, best);
  };
  const auto td = TopDocs::with_limit(3).value();
  auto answers_as_full_walk = [&](const core::SegmentSearcher& s) {
    TermQuery q(t, RecordOption::WithFreqs);
    EXPECT_EQ(s.search(q, td).value(), s.search(q, td.without_pruning()).value());
  };
  for (const bool walked : {true, false}) {
    SCOPED_TRACE(walked ? "pair from the walk" : "pair from a bound");
    auto a = std::make_shared<SegmentReaderView>(seg_a);
    auto b = std::make_shared<SegmentReaderView>(seg_b);
    const core::SegmentSearcher both(schema, Views{a, b});
    if (walked) answers_as_full_walk(both);
    for (const auto& v : {a, b})
      for (int round = 0; round < 2; ++round) {
        const auto [bound, best] = last_block(both, *v);
        EXPECT_EQ(bound, best) << "round " << round;
        SegmentTerm e;
        ASSERT_TRUE(v->term_entry(t, e).ok());
        EXPECT_TRUE(e.last_known && e.last);
      }
    // The first segment alone has its own average: the kept pair, picked under both's, still bounds.
    const core::SegmentSearcher alone(schema, Views{a});
    const auto [bound, best] = last_block(alone, *a);
    EXPECT_GE(bound, best);
    answers_as_full_walk(alone);
    answers_as_full_walk(both);
  }
}

TEST(SearchIndex, ReopenedCursorReadsAsANewOne) {
  lumbra::testing::TempDir dir;
  std::mt19937 rng(7);
  auto docs = lumbra::testing::random_docs(rng, 700, 40, 30);
  SegmentReaderView view(one_segment(dir, docs));
  struct Entry {
    DocId doc;
    uint32_t tf;
    std::vector<uint32_t> pos;
    bool operator==(const Entry&) const = default;
  };
  auto walk = [](TermPostings& p) {
    std::vector<Entry> out;
    for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) {
      Entry e{d, p.term_freq(), {}};
      p.positions_with_offset(0, e.pos);
      out.push_back(std::move(e));
    }
    return out;
  };
  std::unique_ptr<TermPostings> spare;
  // w0 runs over several full blocks, w39 is a short tail only.
  const std::pair<const char*, RecordOption> opens[] = {
      {"w0", RecordOption::WithFreqsAndPositions}, {"w39", RecordOption::WithFreqs}, {"w1", RecordOption::Basic},
      {"w5", RecordOption::WithFreqsAndPositions}, {"w0", RecordOption::WithFreqs},  {"w39", RecordOption::WithFreqsAndPositions}};
  for (size_t i = 0; i < std::size(opens); ++i) {
    const auto [word, option] = opens[i];
    SCOPED_TRACE(std::string(word) + " " + std::to_string(i));
    const TermPostings* before = spare.get();
    auto p = view.postings_reusing(lumbra::testing::body(word), option, spare);
    ASSERT_TRUE(p.ok() && *p);
    EXPECT_FALSE(spare);
    if (before) {
      EXPECT_EQ(p->get(), before);
    }
    auto fresh = view.postings(lumbra::testing::body(word), option).value();
    if (i % 2 == 0) {
      EXPECT_EQ(walk(**p), walk(*fresh));
    } else {
      // Left mid-walk: past the first block where there is one, positions read.
      for (int k = 0; k < 150 && (*p)->doc() != TERMINATED; ++k) {
        std::vector<uint32_t> pos;
        (*p)->positions_with_offset(0, pos);
        (*p)->advance();
      }
    }
    spare = std::move(*p);
  }
  const TermPostings* kept = spare.get();
  auto absent = view.postings_reusing(lumbra::testing::body("nowhere"), RecordOption::WithFreqs, spare);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  EXPECT_EQ(spare.get(), kept);

  lumbra::testing::MemSegment mem(docs);
  std::unique_ptr<TermPostings> other = mem.postings(lumbra::testing::body("w2"), RecordOption::WithFreqs).value();
  const TermPostings* theirs = other.get();
  auto mine = view.postings_reusing(lumbra::testing::body("w2"), RecordOption::WithFreqs, other);
  ASSERT_TRUE(mine.ok() && *mine);
  EXPECT_EQ(other.get(), theirs);
  EXPECT_EQ(walk(**mine), walk(*view.postings(lumbra::testing::body("w2"), RecordOption::WithFreqs).value()));
}

// A statistics pass's entry opens postings only in the view that looked it up: handed to another
// view (another segment, or a view opened again), that view looks the term up itself, whether the
// entry says the term is absent or where it lies; a weight built over one searcher scores another's
// segment as a weight built without entries does.
TEST(SearchIndex, TermEntryOpensOnlyInItsOwnView) {
  lumbra::testing::TempDir da, db;
  std::mt19937 rng(5);
  // a holds w0..w29, b only w0..w9 and w30..w39: each term is absent from one of them or lies elsewhere.
  auto docs_b = lumbra::testing::random_docs(rng, 500, 10, 30);
  for (auto& d : docs_b)
    for (size_t i = 0; i < d.size(); i += 3) d[i] = "w" + std::to_string(30 + i % 10);
  auto ra = one_segment(da, lumbra::testing::random_docs(rng, 700, 30, 30));
  auto a = std::make_shared<SegmentReaderView>(ra);
  auto b = std::make_shared<SegmentReaderView>(one_segment(db, docs_b));
  SegmentReaderView again(ra);
  auto walk = [](const LResult<std::unique_ptr<TermPostings>>& p) {
    std::vector<std::pair<DocId, uint32_t>> out;
    EXPECT_TRUE(p.ok());
    if (!p.ok() || !*p) return out;
    for (DocId d = (*p)->doc(); d != TERMINATED; d = (*p)->advance()) out.emplace_back(d, (*p)->term_freq());
    return out;
  };
  for (int k : {0, 5, 15, 29, 33}) {
    SCOPED_TRACE("w" + std::to_string(k));
    const Term t = lumbra::testing::body("w" + std::to_string(k));
    SegmentTerm in_a;
    ASSERT_TRUE(a->term_entry(t, in_a).ok());
    EXPECT_EQ(in_a.doc_freq.has_value(), k < 30);
    std::unique_ptr<TermPostings> spare;
    EXPECT_EQ(walk(a->postings_of(t, in_a, RecordOption::WithFreqs, spare)), walk(a->postings(t, RecordOption::WithFreqs)));
    EXPECT_EQ(walk(b->postings_of(t, in_a, RecordOption::WithFreqs, spare)), walk(b->postings(t, RecordOption::WithFreqs)));
    EXPECT_EQ(walk(again.postings_of(t, in_a, RecordOption::WithFreqs, spare)), walk(a->postings(t, RecordOption::WithFreqs)));
  }

  struct Plain final : StatisticsProvider {
    const StatisticsProvider& s;
    explicit Plain(const StatisticsProvider& s) : s(s) {}
    LResult<uint64_t> total_num_tokens(Field f) const override { return s.total_num_tokens(f); }
    LResult<uint64_t> total_num_docs() const override { return s.total_num_docs(); }
    LResult<uint64_t> doc_freq(const Term& t) const override { return s.doc_freq(t); }
  };
  const Schema schema = lumbra::testing::body_schema();
  const core::SegmentSearcher over_a(schema, {a}), both(schema, {a, b});
  auto scored = [&](const Weight& w, const SegmentView& v) {
    std::vector<std::pair<DocId, Score>> out;
    EXPECT_TRUE(w.for_each(v, [&](DocId d, Score s) { out.emplace_back(d, s); }).ok());
    return out;
  };
  const TermQuery absent_in_a(lumbra::testing::body("w33"), RecordOption::WithFreqs);
  const TermQuery absent_in_b(lumbra::testing::body("w15"), RecordOption::WithFreqs);
  const TermQuery in_both(lumbra::testing::body("w3"), RecordOption::WithFreqs);
  const PhraseQuery phrase = PhraseQuery::of_terms({lumbra::testing::body("w0"), lumbra::testing::body("w1")});
  for (const core::SegmentSearcher* searcher : {&over_a, &both}) {
    const Plain plain(*searcher);
    for (const Query* q : std::initializer_list<const Query*>{&absent_in_a, &absent_in_b, &in_both, &phrase}) {
      SCOPED_TRACE(q->debug() + (searcher == &both ? " over both" : " over a"));
      auto with = q->weight(EnableScoring::enabled(schema, *searcher)).value();
      auto without = q->weight(EnableScoring::enabled(schema, plain)).value();
      const auto on_a = scored(*without, *a), on_b = scored(*without, *b);
      EXPECT_EQ(scored(*with, *a), on_a);
      EXPECT_EQ(scored(*with, *b), on_b);
      EXPECT_EQ(on_a.empty(), q == &absent_in_a);
      EXPECT_EQ(on_b.empty(), q == &absent_in_b);
    }
  }
}

// A search's cursor leaves its first block undecoded until it is read: whichever call reads it
// first (the document, the next one, a frequency, a seek, a seek after moving the skip position),
// it answers as a cursor that decoded the block when opened, and walks on the same.
TEST(SearchIndex, CursorReadsItsDeferredFirstBlockOnAnyFirstCall) {
  lumbra::testing::TempDir dir;
  std::mt19937 rng(11);
  SegmentReaderView view(one_segment(dir, lumbra::testing::random_docs(rng, 700, 40, 30)));
  auto inv = view.reader().inverted_index(0).value();
  enum class First { Doc, Advance, Freq, Seek, ShallowThenSeek };
  // w0 runs over several full blocks, w39 is a short tail only.
  for (const char* word : {"w0", "w39"}) {
    const Term term = lumbra::testing::body(word);
    auto opened = inv->read_postings(term.serialized_value_bytes(), RecordOption::WithFreqs).value();
    ASSERT_TRUE(opened);
    std::vector<std::pair<DocId, uint32_t>> all;
    for (DocId d = opened->doc(); d != TERMINATED; d = opened->advance()) all.emplace_back(d, opened->term_freq());
    ASSERT_GT(all.size(), 2u);
    std::vector<DocId> targets = {0, all[0].first + 1, all[all.size() / 2].first, all.back().first, all.back().first + 1};
    if (all.size() > 130) targets.push_back(all[130].first);
    for (First first : {First::Doc, First::Advance, First::Freq, First::Seek, First::ShallowThenSeek}) {
      for (DocId target : targets) {
        SCOPED_TRACE(std::string(word) + " call " + std::to_string(int(first)) + " target " + std::to_string(target));
        auto p = view.postings(term, RecordOption::WithFreqs).value();
        ASSERT_TRUE(p);
        size_t at = 0;
        switch (first) {
          case First::Doc: EXPECT_EQ(p->doc(), all[0].first); break;
          case First::Advance:
            at = 1;
            EXPECT_EQ(p->advance(), all[1].first);
            break;
          case First::Freq: EXPECT_EQ(p->term_freq(), all[0].second); break;
          case First::Seek:
          case First::ShallowThenSeek:
            if (first == First::ShallowThenSeek) p->shallow_seek(target);
            at = size_t(std::lower_bound(all.begin(), all.end(), std::pair<DocId, uint32_t>(target, 0)) - all.begin());
            EXPECT_EQ(p->seek(target), at < all.size() ? all[at].first : TERMINATED);
            break;
        }
        for (size_t i = at; i < all.size(); ++i, p->advance()) {
          ASSERT_EQ(p->doc(), all[i].first);
          ASSERT_EQ(p->term_freq(), all[i].second);
        }
        EXPECT_EQ(p->doc(), TERMINATED);
        if (first != First::Seek && first != First::ShallowThenSeek) break;
      }
    }
  }
}

enum class TailDamage { Freqs, Docs };

// Damages the bytes of "t"'s last block in the postings file and sets the file's checksum to match:
// the damage is in the term's bytes, not the file's, so only reading the block finds it.
void damage_tail(const std::filesystem::path& path, TailDamage what) {
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The block as stored: 44 document gaps of 1, then the frequencies, each a byte with its stop bit.
  std::vector<uint8_t> tail(44, 0x81);
  for (size_t d = 256; d < 300; ++d) tail.push_back(static_cast<uint8_t>((1 + d % 7) | 0x80));
  auto it = std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end());
  ASSERT_NE(it, bytes.end());
  ASSERT_EQ(std::search(it + 1, bytes.end(), tail.begin(), tail.end()), bytes.end());
  // Frequencies without stop bits run into each other; gaps without them make a number too long.
  if (what == TailDamage::Freqs) std::fill(it + 44 + 30, it + 88, 0x00);
  else std::fill(it + 10, it + 16, 0x7F);
  const size_t len = bytes.size();
  uint32_t n = 0;
  std::memcpy(&n, bytes.data() + len - 8, 4);
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(len - 8 - n), bytes.begin() + static_cast<std::ptrdiff_t>(len - 8));
  std::vector<uint8_t> trailer(bytes.end() - 8, bytes.end());
  bytes.resize(len - 8 - n);
  Crc32 c;
  c.update({bytes.data(), bytes.size()});
  const auto at = text.find("\"crc\":");
  ASSERT_NE(at, std::string::npos);
  text = text.substr(0, at) + "\"crc\":" + std::to_string(c.finalize()) + "}";
  n = static_cast<uint32_t>(text.size());
  bytes.insert(bytes.end(), text.begin(), text.end());
  std::memcpy(trailer.data(), &n, 4);
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every kind of walk that reaches a damaged block reports it as the search's error, instead of
// answering as if the term ended there (a short answer that reads as complete).
TEST(SearchIndex, DamagedLastBlockIsAnErrorInEveryWalk) {
  auto term = [](const char* w) { return std::make_unique<TermQuery>(lumbra::testing::body(w), RecordOption::WithFreqs); };
  auto boolean = [&](std::vector<std::pair<Occur, const char*>> clauses, uint64_t minimum = 0) {
    std::vector<BooleanQuery::Clause> c;
    for (auto [o, w] : clauses) c.emplace_back(o, term(w));
    return std::make_unique<BooleanQuery>(std::move(c), minimum);
  };
  const auto top3 = TopDocs::with_limit(3).value();
  const auto all = TopDocs::with_limit(400).value().without_pruning();
  using Run = std::function<bool(const index::Searcher&, const Query&)>;
  const Run pruned = [&](const index::Searcher& s, const Query& q) { return s.search(q, top3).ok(); };
  const Run every = [&](const index::Searcher& s, const Query& q) { return s.search(q, all).ok(); };
  const Run count = [](const index::Searcher& s, const Query& q) { return s.count(q).ok(); };
  const Run doc_set = [](const index::Searcher& s, const Query& q) { return s.search(q, collector::DocSetCollector()).ok(); };
  struct Case {
    const char* name;
    QueryPtr query;
    Run run;
    bool reads_freqs;  // a walk that reads no frequencies cannot see their damage
  };
  std::vector<Case> cases;
  cases.push_back({"pruned term", term("t"), pruned, true});
  cases.push_back({"term, every document", term("t"), every, true});
  cases.push_back({"pruned conjunction", boolean({{Occur::Must, "t"}, {Occur::Must, "f0"}}), pruned, true});
  cases.push_back({"pruned union", boolean({{Occur::Should, "t"}, {Occur::Should, "f5"}}), pruned, true});
  cases.push_back({"bounded union", boolean({{Occur::Should, "t"}, {Occur::Should, "f5"}}, 1), pruned, true});
  cases.push_back({"required and optional", boolean({{Occur::Must, "t"}, {Occur::Should, "f5"}}), pruned, true});
  cases.push_back({"exclusion", boolean({{Occur::Must, "t"}, {Occur::MustNot, "rare"}}), pruned, true});
  // The damaged term as what is left out or as the optional side.
  cases.push_back({"excluded", boolean({{Occur::Must, "f0"}, {Occur::MustNot, "t"}}), pruned, true});
  cases.push_back({"count of an exclusion", boolean({{Occur::Must, "f0"}, {Occur::MustNot, "t"}}), count, false});
  cases.push_back({"optional side", boolean({{Occur::Must, "f5"}, {Occur::Should, "t"}}), pruned, true});
  cases.push_back({"count of a term", term("t"), count, false});
  cases.push_back({"two of three", boolean({{Occur::Should, "t"}, {Occur::Should, "f5"}, {Occur::Should, "f9"}}, 2),
                   every, true});
  cases.push_back({"phrase", std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("t"), lumbra::testing::body("t")})),
                   pruned, true});
  cases.push_back({"count of a conjunction", boolean({{Occur::Must, "t"}, {Occur::Must, "f0"}}), count, false});
  cases.push_back({"count of a union", boolean({{Occur::Should, "t"}, {Occur::Should, "f5"}}), count, false});
  cases.push_back({"unscored set", term("t"), doc_set, false});
  // With a deleted document too: a count then walks the documents instead of reading the term's total.
  for (const bool deleted : {false, true}) for (TailDamage what : {TailDamage::Freqs, TailDamage::Docs}) {
    lumbra::testing::TempDir dir;
    auto segment = one_segment(dir, tail_docs());
    const auto path = dir.path() / segment->meta().relative_path(SegmentComponent::Postings);
    segment.reset();
    if (deleted) {
      auto index = index::Index::open_in_dir(dir.path());
      ASSERT_TRUE(index.ok());
      auto w = index->writer(20'000'000).value();
      w->delete_term(lumbra::testing::body("rare"));
      ASSERT_TRUE(w->commit().ok());
    }
    damage_tail(path, what);
    auto index = index::Index::open_in_dir(dir.path());
    ASSERT_TRUE(index.ok());
    auto reader = index->reader();
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    for (const Case& c : cases) {
      if (what == TailDamage::Freqs && !c.reads_freqs) continue;
      // Without deletes a term's count is its stored total: no block is read.
      if (!deleted && std::string_view(c.name) == "count of a term") continue;
      EXPECT_FALSE(c.run(*(*reader)->searcher(), *c.query))
          << c.name << (what == TailDamage::Freqs ? ", damaged frequencies" : ", damaged documents")
          << (deleted ? ", a document deleted" : "") << ": answered as success";
    }
  }
}

// Runs f in a child process and gives its exit code, or -1 when it was still running after the
// deadline (it is then killed): a walk that loops for ever fails the test instead of hanging it.
// The child may use at most 1 GiB and dies with the test, so a regression cannot take the machine.
int within_deadline(const std::function<int()>& f, std::chrono::seconds deadline) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit most{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &most);
    int code = 3;
    try {
      code = f();
    } catch (...) {
    }
    ::_exit(code);
  }
  if (pid < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A last block the view kept whose places past its length are not the end marker (a damaged
// copy): every walk that reads it ends with an error, or answers as the stored block does; none
// loops for ever or answers wrongly.
TEST(SearchIndex, DamagedKeptLastBlockEndsTheWalk) {
  auto term = [](const char* w) { return std::make_unique<TermQuery>(lumbra::testing::body(w), RecordOption::WithFreqs); };
  auto boolean = [&](std::vector<std::pair<Occur, const char*>> clauses) {
    std::vector<BooleanQuery::Clause> c;
    for (auto [o, w] : clauses) c.emplace_back(o, term(w));
    return std::make_unique<BooleanQuery>(std::move(c), 0);
  };
  std::vector<std::pair<const char*, QueryPtr>> queries;
  queries.emplace_back("term", term("t"));
  queries.emplace_back("conjunction", boolean({{Occur::Must, "t"}, {Occur::Must, "f0"}}));
  queries.emplace_back("union", boolean({{Occur::Should, "t"}, {Occur::Should, "f5"}}));
  queries.emplace_back("phrase", std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("t"), lumbra::testing::body("t")})));
  {
    std::vector<BooleanQuery::Clause> c;
    c.emplace_back(Occur::Should, std::make_unique<PhraseQuery>(PhraseQuery::of_terms({lumbra::testing::body("t"), lumbra::testing::body("t")})));
    c.emplace_back(Occur::Should, term("f0"));
    queries.emplace_back("phrase in a union", std::make_unique<BooleanQuery>(std::move(c), 0));
  }
  const Term t = lumbra::testing::body("t");
  // Past the block's 44 documents: a document before the block's, the last document again,
  // documents past the segment's end. Inside them: the documents reversed, a last document past
  // the segment's end.
  auto past = [](std::function<uint32_t(size_t)> value) {
    return [value](postings::DecodedTail& b) {
      for (size_t i = b.len; i < postings::BLOCK_LEN; ++i) b.values[i] = value(i);
    };
  };
  // And frequencies past any positions stream, which only a phrase reads as such.
  struct Damage {
    const char* what;
    std::function<void(postings::DecodedTail&)> change;
    bool phrase_only = false;
  };
  const Damage damages[] = {
      {"zeros", past([](size_t) { return 0u; })},
      {"the last document", past([](size_t) { return 299u; })},
      {"beyond the segment", past([](size_t i) { return uint32_t(400 + i); })},
      {"reversed", [](postings::DecodedTail& b) { std::reverse(b.values.begin(), b.values.begin() + b.len); }},
      {"a last document beyond the segment", [](postings::DecodedTail& b) { b.values[b.len - 1] = 5000; }},
      {"frequencies past the positions",
       [](postings::DecodedTail& b) {
         std::fill(b.values.begin() + postings::BLOCK_LEN, b.values.begin() + postings::BLOCK_LEN + b.len, 0xFFFFFF00u);
       },
       true},
  };
  lumbra::testing::TempDir dir;
  auto segment = one_segment(dir, tail_docs());
  const Schema schema = lumbra::testing::body_schema();
  const core::SegmentSearcher fresh(schema, {std::make_shared<SegmentReaderView>(segment)});
  for (const auto& [what, value, phrase_only] : damages) {
    for (const size_t limit : {3u, 400u}) {
      const auto td = TopDocs::with_limit(limit).value();
      for (const auto& [name, q] : queries) {
        if (phrase_only && !std::string_view(name).starts_with("phrase")) continue;
        SCOPED_TRACE(std::string(name) + ", " + what + ", top " + std::to_string(limit));
        auto view = std::make_shared<SegmentReaderView>(segment);
        const core::SegmentSearcher searcher(schema, {view});
        // A first search keeps the block with the view; then its copy is damaged.
        ASSERT_TRUE(searcher.search(TermQuery(t, RecordOption::WithFreqs), TopDocs::with_limit(400).value()).ok());
        SegmentTerm e;
        ASSERT_TRUE(view->term_entry(t, e).ok());
        ASSERT_TRUE(e.tail && e.last);
        auto damaged = std::make_shared<postings::DecodedTail>(*e.tail);
        value(*damaged);
        view->remember_last_pair(e.recent, postings::BlockPair{e.last->first, e.last->second, e.last_average}, damaged);
        const auto want = fresh.search(*q, td.without_pruning()).value();
        const int code = within_deadline(
            [&] {
              // A fresh searcher over the damaged view: nothing kept by the searcher stands in its way.
              const core::SegmentSearcher over(schema, {view});
              for (const auto& sought : {td, td.without_pruning()}) {
                auto got = over.search(*q, sought);
                if (got.ok() && *got != want) return 1;
              }
              return 0;
            },
            std::chrono::seconds(3));
        EXPECT_NE(code, -1) << "the walk did not end";
        EXPECT_EQ(code, 0) << "1: answered wrongly as success, 3: threw";
      }
    }
  }
}

}  // namespace
}  // namespace lumbra
