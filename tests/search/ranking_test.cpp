#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "scanner/indexer/candidate_source.h"
#include "scanner/indexer/recency_collector.h"
#include "scanner/indexer/search.h"
#include "scanner/indexer/search_terms.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/text.h"
#include "config/config.h"
#include "tests/search/fixture.h"
#include "tests/tokenizer/custom_words.h"

namespace ix = tessaro_lib::scanner::indexer;
using searchtest::DbTest;
using searchtest::MainIndex;
using searchtest::TestDoc;
namespace database = tessaro_lib::database;
namespace sql = tessaro_lib::support::sqlite;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86400;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(RecencyFactor, NudgesAtMostFourPercent) {
  const std::pair<std::uint64_t, float> cases[] = {
      {kNow, 10.4f}, {kNow + 5 * kDay, 10.4f}, {kNow - 30 * kDay, 10.0f}, {kNow - 270 * kDay, 9.6f},
      {kNow - 900 * kDay, 9.6f}, {0, 9.6f}};
  for (const auto& [mtime, want] : cases) EXPECT_FLOAT_EQ(10.0f * ix::recency_factor(mtime, kNow), want) << mtime;
}

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = searchtest::fs::temp_directory_path() / ("vx_collector_" + std::to_string(::getpid()));
    index_ = std::make_unique<MainIndex>(dir_);
  }
  void TearDown() override {
    index_.reset();
    searchtest::fs::remove_all(dir_);
  }
  enum class Order { Forward, Backward, Spread };
  // The first `limit` of a collector that keeps `limit`, its segments collected in `order`, are
  // the first `limit` of one that keeps every match: the same scores at the same addresses.
  void expect_same_best(const lumbra::query::Query& q, std::size_t limit, Order order, bool flat = false) {
    auto s = index_->searcher();
    const auto& segments = s->segment_searcher();
    auto every = s->search(q, ix::RecencyBoostCollector(100000, std::nullopt, flat, kNow));
    ASSERT_TRUE(every.ok());
    ASSERT_GT(every->size(), limit);
    const ix::RecencyBoostCollector few(limit, std::nullopt, flat, kNow);
    lumbra::LResult<ix::RecencyBoostCollector::Fruit> got = std::vector<lumbra::collector::ScoredAddress>{};
    if (order == Order::Spread) {
      auto threads = lumbra::core::Executor::multi_thread(4, "collector-test-");
      ASSERT_TRUE(threads.ok());
      got = segments.search_with_executor(q, few, *threads, lumbra::query::EnableScoring::enabled(s->schema(), segments));
    } else {
      auto weight = q.weight(lumbra::query::EnableScoring::enabled(s->schema(), segments));
      ASSERT_TRUE(weight.ok());
      const auto n = static_cast<std::uint32_t>(segments.segments().size());
      std::vector<ix::RecencyBoostCollector::Fruit> fruits;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t ord = order == Order::Backward ? n - 1 - i : i;
        auto f = few.collect_segment(**weight, ord, *segments.segments()[ord]);
        ASSERT_TRUE(f.ok());
        fruits.push_back(std::move(*f));
      }
      got = few.merge_fruits(std::move(fruits));
    }
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), limit);
    for (std::size_t i = 0; i < limit; ++i) {
      ASSERT_EQ((*got)[i].first, (*every)[i].first) << "limit " << limit << " order " << static_cast<int>(order) << " flat " << flat << " at " << i;
      ASSERT_EQ((*got)[i].second.segment_ord, (*every)[i].second.segment_ord) << limit << " " << i;
      ASSERT_EQ((*got)[i].second.doc_id, (*every)[i].second.doc_id) << limit << " " << i;
    }
  }

  // Scores of an all-documents query (every engine score 1) by file id.
  std::vector<std::pair<std::uint64_t, float>> collect(const ix::RecencyBoostCollector& c) {
    auto s = index_->searcher();
    auto found = s->search(lumbra::query::AllQuery(), c);
    EXPECT_TRUE(found.ok());
    std::vector<std::pair<std::uint64_t, float>> out;
    const auto field = *s->schema().get_field("file_id");
    for (const auto& [score, addr] : *found) {
      auto doc = s->doc(addr);
      for (const auto& [f, v] : *doc)
        if (f == field) out.emplace_back(std::get<std::uint64_t>(v.v), score);
    }
    return out;
  }
  searchtest::fs::path dir_;
  std::unique_ptr<MainIndex> index_;
};

TEST_F(Collector, BoostsByAgeAndDropsFilesOutsideTheAllowedSet) {
  index_->add({1, "/a/old.txt", "x", kNow - 270 * kDay});
  index_->add({2, "/a/new.txt", "x", kNow});
  index_->add({3, "/a/mid.txt", "x", kNow - 30 * kDay});
  index_->add({(std::uint64_t{1} << 32) + 2, "/a/big.txt", "x", kNow});  // low bits alias file 2
  index_->commit();
  auto boosted = collect(ix::RecencyBoostCollector(10, std::nullopt, false, kNow));
  ASSERT_EQ(boosted.size(), 4u);
  EXPECT_EQ(boosted[2], (std::pair<std::uint64_t, float>{3, 1.0f}));
  EXPECT_FLOAT_EQ(boosted[3].second, 0.96f);
  EXPECT_EQ(boosted[3].first, 1u);

  auto flat = collect(ix::RecencyBoostCollector(10, std::nullopt, true, kNow));
  for (const auto& [id, score] : flat) EXPECT_FLOAT_EQ(score, 1.0f) << id;

  Roaring allowed;
  allowed.add(2);
  auto only = collect(ix::RecencyBoostCollector(10, allowed, false, kNow));
  ASSERT_EQ(only.size(), 4u);
  EXPECT_EQ(only[0].first, 2u);
  EXPECT_FLOAT_EQ(only[0].second, 1.04f);
  for (std::size_t i = 1; i < only.size(); ++i) EXPECT_EQ(only[i].second, -std::numeric_limits<float>::infinity());

  auto top1 = collect(ix::RecencyBoostCollector(1, std::nullopt, false, kNow));
  ASSERT_EQ(top1.size(), 1u);
  EXPECT_FLOAT_EQ(top1[0].second, 1.04f);
}

TEST_F(Collector, KeepsExactlyTheLimitOfManyMatches) {
  for (std::uint64_t i = 1; i <= 5000; ++i) index_->add({i, "/m/f.txt", "x", kNow - i * kDay});
  index_->commit();
  auto got = collect(ix::RecencyBoostCollector(1000, std::nullopt, false, kNow));
  ASSERT_EQ(got.size(), 1000u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].second, got[i].second);
}

// Once a top is full, weaker documents are left out (by this segment's floor or another's, on the
// postings' block bounds where the query allows): the same best documents in the same order as a
// top large enough to keep every match, for a single term, a union of terms and a union holding
// a conjunction.
TEST_F(Collector, AFloorKeepsTheSameBest) {
  std::uint64_t id = 1;
  for (int seg = 0; seg < 3; ++seg) {
    for (int i = 0; i < 400; ++i, ++id) {
      std::string text = "ledger";
      for (std::uint64_t k = (id * 7 + seg) % 9; k > 0; --k) text += " ledger";
      for (std::uint64_t k = id % 5; k > 0; --k) text += " filler";
      index_->add({id, "/s/f" + std::to_string(id) + ".txt", text, kNow - (id % 300) * kDay});
    }
    index_->commit();
  }
  auto s = index_->searcher();
  const auto content = *s->schema().get_field("content");
  auto term = [&](const char* t) {
    return std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(content, t),
                                                      lumbra::RecordOption::WithFreqs);
  };
  auto union_of = [](std::vector<lumbra::query::QueryPtr> qs) {
    return std::make_unique<lumbra::query::BooleanQuery>(lumbra::query::BooleanQuery::union_of(std::move(qs)));
  };
  std::vector<std::pair<const char*, lumbra::query::QueryPtr>> queries;
  queries.emplace_back("term", term("ledger"));
  {
    std::vector<lumbra::query::QueryPtr> qs;
    qs.push_back(term("ledger"));
    qs.push_back(term("filler"));
    queries.emplace_back("terms", union_of(std::move(qs)));
  }
  {
    std::vector<lumbra::query::BooleanQuery::Clause> both;
    both.emplace_back(lumbra::query::Occur::Must, term("ledger"));
    both.emplace_back(lumbra::query::Occur::Must, term("filler"));
    std::vector<lumbra::query::QueryPtr> qs;
    qs.push_back(term("filler"));
    qs.push_back(std::make_unique<lumbra::query::BooleanQuery>(std::move(both)));
    queries.emplace_back("conjunction", union_of(std::move(qs)));
  }
  for (const auto& [name, q] : queries) {
    SCOPED_TRACE(name);
    auto every = s->search(*q, ix::RecencyBoostCollector(5000, std::nullopt, false, kNow));
    ASSERT_TRUE(every.ok());
    ASSERT_GT(every->size(), 900u);
    ASSERT_LT(every->size(), 5000u);
    for (const Order order : {Order::Forward, Order::Spread}) expect_same_best(*q, 50, order);
  }
}

// Equal scores in every segment: the merge keeps the earliest segments' documents, so a segment
// collected after a later one must keep what ties with that one's floor, while its own ties after
// its top is full lose to its earlier documents.
TEST_F(Collector, TiesWithAnotherSegmentsFloorStayForTheMerge) {
  std::uint64_t id = 1;
  for (int seg = 0; seg < 3; ++seg) {
    for (int i = 0; i < 100; ++i, ++id) index_->add({id, "/t/f" + std::to_string(id) + ".txt", "ledger", kNow});
    index_->commit();
  }
  ASSERT_EQ(index_->searcher()->segment_searcher().segments().size(), 3u);
  const lumbra::query::TermQuery q(
      lumbra::Term::from_field_text(*index_->searcher()->schema().get_field("content"), "ledger"),
      lumbra::RecordOption::WithFreqs);
  for (bool flat : {false, true})
    for (const Order order : {Order::Backward, Order::Spread}) expect_same_best(q, 50, order, flat);
}

// Many segments, none of which fills the top alone: the floor comes from what all of them scored
// so far. Scores spread over many bands, the files changed within days (so nudged close to the
// largest nudge, which leaves little room under a floor): a floor one band too high drops a best
// document. Collected forwards, backwards or at once, the same best as a top that keeps every match.
TEST_F(Collector, AFloorFromAllSegmentsKeepsTheSameBest) {
  index_->keep_segments();
  std::uint64_t id = 1;
  for (int seg = 0; seg < 12; ++seg) {
    for (int i = 0; i < 150; ++i, ++id) {
      std::string text = "ledger";
      for (std::uint64_t k = (id * 5 + seg) % 11; k > 0; --k) text += " ledger";
      for (std::uint64_t k = id % 7; k > 0; --k) text += " filler";
      index_->add({id, "/b/f" + std::to_string(id) + ".txt", text, kNow - (id * 37 % 11) * kDay - id % 86400});
    }
    index_->commit();
  }
  auto s = index_->searcher();
  const auto& segments = s->segment_searcher();
  ASSERT_GE(segments.segments().size(), 4u);
  std::size_t largest = 0;
  for (const auto& seg : segments.segments()) largest = std::max<std::size_t>(largest, seg->num_docs());
  ASSERT_GT(largest, 64u);
  const auto content = *s->schema().get_field("content");
  std::vector<lumbra::query::QueryPtr> qs;
  for (const char* t : {"ledger", "filler"})
    qs.push_back(std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(content, t),
                                                            lumbra::RecordOption::WithFreqs));
  const auto q = lumbra::query::BooleanQuery::union_of(std::move(qs));
  // Below, at and above a segment's size, up to most of the matches.
  for (const bool flat : {false, true})
    for (const std::size_t limit : {40u, 100u, 150u, 333u, 700u, 1500u})
      for (const Order order : {Order::Forward, Order::Backward, Order::Spread}) expect_same_best(q, limit, order, flat);
}

// A floor from the first documents of a conjunction of the union's own terms (each scores at least
// as much in the union) keeps the union's best: the same scores at the same addresses, nudged by
// age and restricted to the allowed files alike. Too few allowed documents give no floor.
TEST_F(Collector, AFloorFromAConjunctionsFirstDocumentsKeepsTheSameBest) {
  index_->keep_segments();
  std::uint64_t id = 1;
  for (int seg = 0; seg < 3; ++seg) {
    for (int i = 0; i < 600; ++i, ++id) {
      std::string text = "ledger";
      for (std::uint64_t k = (id * 5 + seg) % 6; k > 0; --k) text += " ledger";
      for (std::uint64_t k = id % 4; k > 0; --k) text += " filler";
      for (std::uint64_t k = id % 3; k > 0; --k) text += " other";
      // Half of them old enough for the smallest nudge, the rest of every age up to it.
      const std::uint64_t age = id % 2 ? 300 * kDay : (id * 37 % 270) * kDay;
      index_->add({id, "/c/f" + std::to_string(id) + ".txt", text, kNow - age});
    }
    index_->commit();
  }
  auto s = index_->searcher();
  const auto content = *s->schema().get_field("content");
  auto terms = [&](lumbra::query::Occur occur) {
    std::vector<lumbra::query::BooleanQuery::Clause> c;
    for (const char* t : {"ledger", "filler"})
      c.emplace_back(occur, std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(content, t),
                                                                      lumbra::RecordOption::WithFreqs));
    return lumbra::query::BooleanQuery(std::move(c));
  };
  const auto any = terms(lumbra::query::Occur::Should), both = terms(lumbra::query::Occur::Must);
  Roaring allowed;
  for (std::uint64_t i = 1; i < id; ++i)
    if (i % 5) allowed.add(static_cast<std::uint32_t>(i));
  for (const bool flat : {false, true})
    for (const std::size_t limit : {50u, 300u, 900u}) {
      auto every = s->search(any, ix::RecencyBoostCollector(100000, allowed, flat, kNow));
      ASSERT_TRUE(every.ok());
      auto floor = s->search(both, ix::FirstScoresCollector(limit, allowed, flat, kNow));
      ASSERT_TRUE(floor.ok());
      ASSERT_EQ(floor->size(), 1u);
      ASSERT_GT(floor->front(), 0.0f) << limit;
      const ix::RecencyBoostCollector few(limit, allowed, flat, kNow);
      few.know_floor(floor->front());
      auto got = s->search(any, few);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), limit);
      for (std::size_t i = 0; i < limit; ++i) {
        ASSERT_EQ((*got)[i].first, (*every)[i].first) << "limit " << limit << " flat " << flat << " at " << i;
        ASSERT_EQ((*got)[i].second, (*every)[i].second) << limit << " " << i;
      }
    }
  // The conjunction holds 1,350 documents, 1,080 of them allowed.
  auto none = s->search(both, ix::FirstScoresCollector(1081, allowed, false, kNow));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->front(), -std::numeric_limits<float>::infinity());
  auto some = s->search(both, ix::FirstScoresCollector(1080, allowed, false, kNow));
  ASSERT_TRUE(some.ok());
  EXPECT_GT(some->front(), 0.0f);
}

// Cut into parts, each segment's walk keeps what the whole walk keeps: the same scores at the same
// addresses, in order, whether the parts are collected one after another or on a pool. Segments of
// 1, 40 and 700 documents; a tenth of them tie (same text and age), so cuts fall among ties; an
// empty part and a part holding one document are in the table. Queries take one term, the union of
// terms, a union with a conjunction, a conjunction alone and a mixed clause set (the general walk).
TEST_F(Collector, PartsOfASegmentsWalkKeepTheWholeWalksBest) {
  index_->keep_segments();
  std::uint64_t id = 1;
  for (const int size : {1, 40, 700}) {
    for (int i = 0; i < size; ++i, ++id) {
      std::string text = "ledger";
      std::uint64_t mtime = kNow - (id * 37 % 11) * kDay - id % 86400;
      if (id % 10 != 0) {
        for (std::uint64_t k = (id * 5) % 11; k > 0; --k) text += " ledger";
        for (std::uint64_t k = id % 7; k > 0; --k) text += " filler";
      } else {
        text += " ledger filler";
        mtime = kNow;
      }
      index_->add({id, "/p/f" + std::to_string(id) + ".txt", text, mtime});
    }
    index_->commit();
  }
  auto s = index_->searcher();
  const auto& segments = s->segment_searcher();
  ASSERT_EQ(segments.segments().size(), 3u);
  const auto content = *s->schema().get_field("content");
  auto term = [&](const char* t) -> lumbra::query::QueryPtr {
    return std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(content, t),
                                                      lumbra::RecordOption::WithFreqs);
  };
  auto clauses = [&](std::initializer_list<std::pair<lumbra::query::Occur, const char*>> cs) {
    std::vector<lumbra::query::BooleanQuery::Clause> v;
    for (const auto& [o, t] : cs) v.emplace_back(o, term(t));
    return v;
  };
  using lumbra::query::Occur;
  std::vector<std::pair<const char*, lumbra::query::QueryPtr>> queries;
  queries.emplace_back("term", term("filler"));
  queries.emplace_back("terms", std::make_unique<lumbra::query::BooleanQuery>(
                                    clauses({{Occur::Should, "ledger"}, {Occur::Should, "filler"}})));
  {
    std::vector<lumbra::query::BooleanQuery::Clause> v;
    v.emplace_back(Occur::Should, std::make_unique<lumbra::query::BoostQuery>(term("filler"), 3.0f));
    v.emplace_back(Occur::Should, std::make_unique<lumbra::query::BooleanQuery>(
                                      clauses({{Occur::Must, "ledger"}, {Occur::Must, "filler"}})));
    queries.emplace_back("conjunction in a union", std::make_unique<lumbra::query::BooleanQuery>(std::move(v)));
  }
  queries.emplace_back("conjunction", std::make_unique<lumbra::query::BooleanQuery>(
                                          clauses({{Occur::Must, "ledger"}, {Occur::Must, "filler"}})));
  queries.emplace_back("mixed", std::make_unique<lumbra::query::BooleanQuery>(
                                    clauses({{Occur::Must, "ledger"}, {Occur::Should, "filler"}})));
  // Cuts as fractions of a segment's documents: 0 and 1 stand for its ends, a repeated cut makes
  // an empty part.
  const std::vector<std::vector<double>> cuts = {{}, {0.5}, {0.25, 0.5, 0.75}, {0.3, 0.3, 0.9}, {0.1, 0.101}};
  auto threads = lumbra::core::Executor::multi_thread(4, "collector-test-");
  ASSERT_TRUE(threads.ok());
  const auto mode = lumbra::query::EnableScoring::enabled(s->schema(), segments);
  for (const auto& [name, q] : queries) {
    auto weight = q->weight(mode);
    ASSERT_TRUE(weight.ok());
    for (const bool flat : {false, true})
      for (const std::size_t limit : {1u, 10u, 75u, 5000u}) {
        const ix::RecencyBoostCollector whole(limit, std::nullopt, flat, kNow);
        auto want = segments.search_with_executor(*q, whole, *threads, mode);
        ASSERT_TRUE(want.ok());
        ASSERT_FALSE(want->empty());
        auto same = [&](const lumbra::LResult<ix::RecencyBoostCollector::Fruit>& got, const std::string& how) {
          ASSERT_TRUE(got.ok()) << how;
          ASSERT_EQ(got->size(), want->size()) << name << " " << how;
          for (std::size_t i = 0; i < want->size(); ++i) {
            ASSERT_EQ((*got)[i].first, (*want)[i].first) << name << " " << how << " limit " << limit << " at " << i;
            ASSERT_EQ((*got)[i].second, (*want)[i].second) << name << " " << how << " limit " << limit << " at " << i;
          }
        };
        for (std::size_t c = 0; c < cuts.size(); ++c) {
          const ix::RecencyBoostCollector parted(limit, std::nullopt, flat, kNow);
          std::vector<ix::RecencyBoostCollector::Fruit> fruits;
          for (std::uint32_t ord = 0; ord < segments.segments().size(); ++ord) {
            const auto n = segments.segments()[ord]->max_doc();
            lumbra::query::DocId begin = 0;
            std::vector<lumbra::query::DocRange> ranges;
            for (const double at : cuts[c]) {
              const auto end = static_cast<lumbra::query::DocId>(at * n);
              ranges.push_back({begin, end});
              begin = end;
            }
            ranges.push_back({begin, lumbra::query::TERMINATED});
            for (const auto& r : ranges) {
              auto f = parted.collect_range(**weight, ord, *segments.segments()[ord], r);
              ASSERT_TRUE(f.ok());
              fruits.push_back(std::move(*f));
            }
          }
          same(parted.merge_fruits(std::move(fruits)), "cuts " + std::to_string(c) + " flat " + std::to_string(flat));
        }
        for (const std::size_t most : {2u, 3u, 7u}) {
          const ix::RecencyBoostCollector pooled(limit, std::nullopt, flat, kNow);
          same(segments.search_with_executor(*q, pooled, *threads, mode, lumbra::core::WalkSplit{1, most}),
               "pool of " + std::to_string(most));
        }
      }
  }
}

// A walk that guesses its floor keeps the best of the walk that does not whenever the guess holds,
// and when it fails, a walk from the floor it proved does. Layouts of the best documents in
// document order: spread at random, all at the start (the early counts promise more than there
// is: the guess fails), all at the end, in runs of like scores (a folder's names), and one large
// tie across the threshold; each walked segment by segment and on a pool in parts.
TEST_F(Collector, AGuessedFloorKeepsTheBestOfTheWalkWithout) {
  enum class Layout { Spread, BestFirst, BestLast, Runs, Ties };
  constexpr std::size_t kLimit = 100;
  auto dir = dir_;
  std::size_t held = 0, failed = 0;
  for (const Layout layout : {Layout::Spread, Layout::BestFirst, Layout::BestLast, Layout::Runs, Layout::Ties})
    for (const unsigned seed : {1u, 2u}) {
      index_.reset();
      index_ = std::make_unique<MainIndex>(dir);
      index_->keep_segments();
      std::mt19937 rng(seed);
      std::uint64_t id = 1;
      for (const int size : {2600, 1400}) {
        int run_tf = 1;
        for (int i = 0; i < size; ++i, ++id) {
          const std::uint64_t n = 4000, at = id - 1;
          int tf = 1 + static_cast<int>(rng() % 5);
          std::uint64_t age = rng() % 300;
          const bool best = at < 90 ? layout == Layout::BestFirst : at >= n - 90 && layout == Layout::BestLast;
          if (best) tf = 9, age = 0;
          if (layout == Layout::Runs) {
            if (at % 60 == 0) run_tf = 1 + static_cast<int>(rng() % 8);
            tf = run_tf, age = 0;
          }
          if (layout == Layout::Ties && rng() % 30 == 0) tf = 6, age = 0;
          std::string text = "ledger";
          for (int k = 1; k < tf; ++k) text += " ledger";
          index_->add({id, "/g/f" + std::to_string(id) + ".txt", text, kNow - age * kDay});
        }
        index_->commit();
      }
      auto s = index_->searcher();
      const auto& segments = s->segment_searcher();
      ASSERT_EQ(segments.segments().size(), 2u);
      const auto docs = segments.total_num_docs();
      ASSERT_TRUE(docs.ok());
      // A term of every document scores next to nothing: the boost lifts it into the counted bands.
      const lumbra::query::BoostQuery q(
          std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(*s->schema().get_field("content"), "ledger"),
                                                     lumbra::RecordOption::WithFreqs),
          10000.0f);
      const auto mode = lumbra::query::EnableScoring::enabled(s->schema(), segments);
      auto weight = q.weight(mode);
      ASSERT_TRUE(weight.ok());
      auto threads = lumbra::core::Executor::multi_thread(4, "guess-test-");
      ASSERT_TRUE(threads.ok());
      const ix::RecencyBoostCollector plain(kLimit, std::nullopt, false, kNow);
      auto want = segments.search_with_executor(q, plain, *threads, mode);
      ASSERT_TRUE(want.ok());
      ASSERT_EQ(want->size(), kLimit);
      // 0: segment by segment, in order; else a pool's walk in at most that many parts.
      for (const std::size_t most : {0u, 3u, 7u}) {
        const std::string what = "layout " + std::to_string(static_cast<int>(layout)) + " seed " +
                                 std::to_string(seed) + " parts " + std::to_string(most);
        ix::RecencyBoostCollector guessing(kLimit, std::nullopt, false, kNow);
        guessing.guess_floor(*docs);
        lumbra::LResult<ix::RecencyBoostCollector::Fruit> got = ix::RecencyBoostCollector::Fruit{};
        if (most == 0) {
          std::vector<ix::RecencyBoostCollector::Fruit> fruits;
          for (std::uint32_t ord = 0; ord < segments.segments().size(); ++ord) {
            auto f = guessing.collect_segment(**weight, ord, *segments.segments()[ord]);
            ASSERT_TRUE(f.ok()) << what;
            fruits.push_back(std::move(*f));
          }
          got = guessing.merge_fruits(std::move(fruits));
        } else {
          got = segments.search_with_executor(q, guessing, *threads, mode, lumbra::core::WalkSplit{1, most});
        }
        ASSERT_TRUE(got.ok()) << what;
        if (!guessing.guess_held(*got)) {
          ++failed;
          const ix::RecencyBoostCollector again(kLimit, std::nullopt, false, kNow);
          again.know_floor(guessing.proven_floor(*got));
          got = segments.search_with_executor(q, again, *threads, mode, lumbra::core::WalkSplit{1, std::max<std::size_t>(most, 1)});
          ASSERT_TRUE(got.ok()) << what;
        } else if (guessing.guessed() > 0) {
          ++held;
        }
        EXPECT_EQ(*got, *want) << what;
        if (layout == Layout::BestFirst && most == 0) {
          EXPECT_FALSE(guessing.guess_held(*want)) << what;
        }
      }
    }
  // Both ways were taken: guesses that held and skipped, and guesses that failed.
  EXPECT_GT(held, 0u);
  EXPECT_GT(failed, 0u);
}

// Parts cover every segment's documents once, in order, and hold about equal numbers of them
// across segments: no more parts than allowed, no segment under the split's size cut, and no range
// left under half of it (the cut moves to the segment's edge).
TEST(WalkParts, CoverTheSegmentsInAboutEqualShares) {
  struct Case {
    std::vector<std::uint32_t> sizes;
    lumbra::core::WalkSplit split;
    std::vector<std::size_t> ranges;      // by segment
    std::vector<std::uint64_t> part_docs;  // by part
  };
  const Case cases[] = {
      {{1'000'000}, {65'536, 4}, {4}, {250'000, 250'000, 250'000, 250'000}},
      {{1'000'000}, {65'536, 1}, {1}, {1'000'000}},
      {{900'000, 100'000}, {65'536, 4}, {4, 1}, {250'000, 250'000, 250'000, 250'000}},
      {{125'000, 125'000, 125'000, 125'000, 125'000, 125'000, 125'000, 125'000},
       {65'536, 4},
       {1, 1, 1, 1, 1, 1, 1, 1},
       {250'000, 250'000, 250'000, 250'000}},
      {{200'000, 60'000}, {65'536, 4}, {3, 1}, {65'000, 65'000, 70'000, 60'000}},
      {{100'000}, {65'536, 4}, {2}, {50'000, 50'000}},
      {{0, 3}, {1, 3}, {1, 3}, {1, 1, 1}},
      // The idle merge's two segments: the large one's tail and the small one's head share a part.
      {{499'570, 301'028}, {65'536, 4}, {3, 2}, {200'149, 200'150, 200'149, 200'150}},
      {{230'000, 170'000}, {65'536, 2}, {1, 1}, {230'000, 170'000}},
      {{40'000, 300'000}, {65'536, 2}, {1, 2}, {170'000, 170'000}},
  };
  for (const Case& c : cases) {
    const auto got = lumbra::core::walk_parts(c.sizes, c.split);
    std::vector<std::size_t> count(c.sizes.size(), 0);
    std::vector<std::uint64_t> docs;
    lumbra::query::DocId next = 0;
    std::uint32_t at = 0;
    for (const auto& part : got) {
      ASSERT_FALSE(part.empty());
      docs.push_back(0);
      for (const auto& [ord, r] : part) {
        if (ord != at) {
          EXPECT_EQ(next, lumbra::query::TERMINATED) << ord;
          EXPECT_EQ(ord, at + 1);
          at = ord;
          next = 0;
        }
        EXPECT_EQ(r.begin, next) << ord;
        EXPECT_LT(r.begin, r.end) << ord;
        next = r.end;
        docs.back() += (r.end == lumbra::query::TERMINATED ? c.sizes[ord] : r.end) - r.begin;
        ++count[ord];
      }
    }
    EXPECT_EQ(next, lumbra::query::TERMINATED);
    EXPECT_EQ(at + 1, c.sizes.size());
    EXPECT_EQ(count, c.ranges) << c.sizes.size() << " segments, first " << c.sizes.front();
    EXPECT_EQ(docs, c.part_docs) << c.sizes.size() << " segments, first " << c.sizes.front();
  }
}

// Ties at the largest score there is: the floor stands at infinity and the search still ends.
TEST_F(Collector, AnInfiniteScoreEndsTheSearch) {
  for (std::uint64_t i = 1; i <= 300; ++i) index_->add({i, "/i/f" + std::to_string(i) + ".txt", "ledger", kNow - i * kDay});
  index_->commit();
  auto s = index_->searcher();
  const lumbra::query::BoostQuery q(
      std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(*s->schema().get_field("content"), "ledger"),
                                                 lumbra::RecordOption::WithFreqs),
      std::numeric_limits<float>::infinity());
  for (bool flat : {false, true}) {
    auto got = s->search(q, ix::RecencyBoostCollector(20, std::nullopt, flat, kNow));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 20u);
    for (const auto& [score, addr] : *got) EXPECT_EQ(score, std::numeric_limits<float>::infinity());
  }
}

// What one search learns about its scores would cut another's: a collector serves one search.
TEST_F(Collector, ASecondSearchWithTheSameCollectorFails) {
  for (std::uint64_t i = 1; i <= 50; ++i) index_->add({i, "/u/f" + std::to_string(i) + ".txt", "ledger", kNow});
  index_->commit();
  auto s = index_->searcher();
  const ix::RecencyBoostCollector c(10, std::nullopt, false, kNow);
  ASSERT_TRUE(s->search(lumbra::query::AllQuery(), c).ok());
  EXPECT_FALSE(s->search(lumbra::query::AllQuery(), c).ok());
  // A search that stopped before its merge (a segment failed) has counted its other segments'
  // scores already: a retry with the same collector must not count them again.
  const ix::RecencyBoostCollector retried(10, std::nullopt, false, kNow);
  const auto& segments = s->segment_searcher();
  auto weight = lumbra::query::AllQuery().weight(lumbra::query::EnableScoring::enabled(s->schema(), segments));
  ASSERT_TRUE(weight.ok());
  ASSERT_TRUE(retried.collect_segment(**weight, 0, *segments.segments()[0]).ok());
  EXPECT_FALSE(retried.collect_segment(**weight, 0, *segments.segments()[0]).ok());
  EXPECT_FALSE(s->search(lumbra::query::AllQuery(), retried).ok());
}

// The highest score the largest nudge keeps at or under x, exactly: one step up is nudged above x.
TEST(RecencyCut, HighestScoreNudgedToAtMost) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float xs[] = {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(), 1e-30f, 0.1f, 1.0f,
                      1.04f, 3.0f, 7.3890561f, 12345.679f, 0x1.fffffep+20f, std::nextafter(1.0f, 2.0f),
                      0x1.000002p+7f, std::numeric_limits<float>::max(), 0.0f, -1.0f, -0.3f};
  for (const float n : {1.0f, 1.04f}) {
    for (const float x : xs) {
      const float t = ix::detail::highest_nudged_to_at_most(x, n);
      EXPECT_LE(t * n, x) << x << " " << n;
      EXPECT_GT(std::nextafter(t, inf) * n, x) << x << " " << n;
    }
    EXPECT_EQ(ix::detail::highest_nudged_to_at_most(inf, n), inf);
    EXPECT_EQ(ix::detail::highest_nudged_to_at_most(-inf, n), -inf);
    EXPECT_TRUE(std::isnan(ix::detail::highest_nudged_to_at_most(std::nanf(""), n)));
  }
}

TEST(SearchTerms, SplitCoverageAndNameFeatures) {
  EXPECT_EQ(ix::split_match_terms("Q3-Report_2024 会议ümlaut"),
            (std::vector<std::string>{"q3", "report", "2024", "会", "议", "mlaut"}));
  EXPECT_FLOAT_EQ(ix::weighted_term_coverage({"a", "budget", "budget"}, {"budget"}), 1.3f / 1.5f);
  EXPECT_EQ(ix::weighted_term_coverage({}, {}), 0.0f);
  tessaro_lib::config::NameSearchConfig cfg;
  auto exact = ix::name_match_features("budget.txt", "/a/budget.txt", "budget.txt", {"budget"}, false, false, cfg);
  EXPECT_GE(exact.match_bonus, 100.0f);
  auto words = ix::name_match_features("plan for budget", "/x/plan for budget", "budget plan", {"budget", "plan"}, false,
                                       false, cfg);
  EXPECT_EQ(words.match_bonus, 10.0f);
  const std::string long_q(33, 'a');
  EXPECT_EQ(ix::name_match_features("aaa", "/aaa", long_q, {"a"}, false, false, cfg).longest_substring_ratio, 0.0f);
  auto path_only = ix::name_match_features("x.txt", "/budget/x.txt", "budget", {"budget"}, false, true, cfg);
  EXPECT_FLOAT_EQ(path_only.term_coverage, cfg.name_only_path_overlapped_weight);
  EXPECT_FLOAT_EQ(path_only.match_bonus, cfg.name_only_path_bonus);
  // A query ending in a common extension adds 30 to a name with that extension, nothing otherwise.
  const std::tuple<const char*, const char*, float> ext_cases[] = {
      {"report.pdf", "other.pdf", 30.0f}, {"report.pdf", "other.txt", 0.0f}, {"report.qqq", "other.qqq", 0.0f},
      {"pdf", "a.pdf", 60.0f}, {"report.pdf", "pdf", 0.0f}};
  for (const auto& [query, name, bonus] : ext_cases) {
    const ix::NameMatchQuery prepared(query);
    const ix::NameMatchQuery copied = prepared;
    EXPECT_FLOAT_EQ(ix::name_match_features(name, std::string("/b/") + name, copied, {}, true, false, cfg).match_bonus, bonus)
        << query << " " << name;
  }
  // A term that is a common extension weighs less in the share, whether the query was told its
  // terms or not: a name holding every term has all of them, one lacking the extension less.
  const std::vector<std::string> terms{"pdf", "report"};
  for (const auto& q : {ix::NameMatchQuery("report pdf", terms), ix::NameMatchQuery("report pdf")}) {
    EXPECT_FLOAT_EQ(ix::name_match_features("report.pdf", "/b/report.pdf", q, terms, true, false, cfg).term_coverage,
                    1.0f);
    EXPECT_FLOAT_EQ(ix::name_match_features("report.txt", "/b/report.txt", q, terms, true, false, cfg).term_coverage,
                    1.0f / (cfg.common_ext_weight_decay + 1.0f));
  }
}

// The run of query characters a name or path holds, against trying every run of the query in
// turn: random texts over a small alphabet of one-, two- and three-byte characters, so that runs
// of every length and partial byte matches of a character occur.
// Random texts over a small alphabet of one-, two- and three-byte characters and stray bytes.
struct RandomText {
  explicit RandomText(unsigned seed) : rng(seed) {}
  std::string operator()(std::size_t max_chars) {
    static const char* const alphabet[] = {"a",          "b",          "-",   " ",    ".", "\xc3\xa9",
                                           "\xc3\xa8", "\xe4\xbc\x9a", "\xe8\xae\xae", "\xa9", "\xff", "/"};
    std::string t;
    for (std::size_t n = rng() % (max_chars + 1); n > 0; --n) t += alphabet[rng() % std::size(alphabet)];
    return t;
  }
  std::mt19937 rng;
};

TEST(SearchTerms, LongestHeldRunMatchesTryingEveryRun) {
  auto tried = [](const ix::NameMatchQuery& q, std::string_view name, std::string_view path) {
    const std::size_t count = q.starts.size() - 1;
    for (std::size_t len = count; len > 0; --len)
      for (std::size_t i = 0; i + len <= count; ++i) {
        const std::string_view sub = std::string_view(q.chars).substr(q.starts[i], q.starts[i + len] - q.starts[i]);
        if (name.find(sub) != std::string_view::npos || path.find(sub) != std::string_view::npos) return len;
      }
    return std::size_t{0};
  };
  RandomText text(48);
  for (int i = 0; i < 3000; ++i) {
    const ix::NameMatchQuery q(text(12));
    const std::string name = text(10), path = text(4) + "/" + text(8) + "/" + name;
    ASSERT_EQ(ix::longest_held_run(q, name, path), tried(q, name, path)) << q.text << " | " << name << " | " << path;
  }
  // A byte run across two characters is no character of the query ("\xa9\xc3" of "é" + "é").
  EXPECT_EQ(ix::longest_held_run(ix::NameMatchQuery("\xc3\xa9x"), "\xa9x", ""), 1u);
  EXPECT_EQ(ix::longest_held_run(ix::NameMatchQuery("zephyr-55823.md"), "zephyr-55823.md", "/t/zephyr-55823.md"), 15u);
  EXPECT_EQ(ix::longest_held_run(ix::NameMatchQuery("zephyr-55823.md"), "amber-1.txt", "/t/zephyr0/amber-1.txt"), 6u);
  EXPECT_EQ(ix::longest_held_run(ix::NameMatchQuery(""), "a", "a"), 0u);
}

// The path segments that hold a term and the bonuses of the query and its compact form, against a
// split of the path byte by byte and searches of both forms.
TEST(SearchTerms, PathSegmentsAndQueryFormsMatchASplitOfEveryByte) {
  const auto split_count = [](std::string_view path, const std::vector<std::string>& terms) {
    std::size_t hits = 0, start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/' || path[i] == '\\') {
        const std::string_view seg = path.substr(start, i - start);
        hits += std::any_of(terms.begin(), terms.end(), [&](const auto& t) { return seg.find(t) != seg.npos; });
        start = i + 1;
      }
    return static_cast<float>(hits);
  };
  tessaro_lib::config::NameSearchConfig cfg;
  RandomText text(11);
  for (int i = 0; i < 3000; ++i) {
    const std::string path = text(6) + (i % 3 ? "\\" : "/") + text(8) + "/" + text(6);
    const std::vector<std::string> terms{text(2), text(3), i % 5 ? text(1) : "a/b"};
    const auto f = ix::name_match_features("n", path, ix::NameMatchQuery("q"), terms, true, false, cfg);
    ASSERT_EQ(f.path_segment_hits, split_count(path, terms)) << path;
  }
  // Up to 63 separators, a bit per segment; more are split one by one.
  const auto deep = [](int seps) {
    std::string p;
    for (int i = 1; i < seps; ++i) p += "/s";
    return p + "/last";
  };
  const std::vector<std::tuple<std::string, std::vector<std::string>, float>> cases = {
      {deep(63), {"last"}, 1},
      {deep(63), {"s", "last"}, 63},
      {deep(70), {"s", "last"}, 70},
      {"/work/notes/notes.txt", {"notes"}, 2},  // twice in one segment counts once
      {"/work/notes\\notes.txt", {"notes", "work"}, 3},
      {"/a/b", {"a/b"}, 0},  // across a separator: in no segment
      {"/a/b", {"x", ""}, 3},  // the empty text is in every segment, the first empty one too
      {"", {"a"}, 0},
      {"\\", {""}, 2},
  };
  for (const auto& [path, terms, want] : cases)
    EXPECT_EQ(ix::name_match_features("n", path, ix::NameMatchQuery("q"), terms, true, false, cfg).path_segment_hits,
              want)
        << path;
  // A query with white space is also looked for without it, in the name and in the path.
  const auto bonus = [&](std::string_view name, std::string_view path, std::string_view q) {
    return ix::name_match_features(name, path, ix::NameMatchQuery(q), {}, true, false, cfg).match_bonus;
  };
  EXPECT_EQ(bonus("ab.zq", "/t/ab.zq", "a b.zq"), 115.0f);
  EXPECT_EQ(bonus("xab.zq", "/t/xab.zq", "a b.zq"), 30.0f);
  EXPECT_EQ(bonus("xab.zq", "/t/xab.zq", "ab.zq"), 30.0f);
  EXPECT_EQ(bonus("ab.zq", "/t/ab.zq", "ab.zq"), 115.0f);
  EXPECT_EQ(bonus("zz", "/a b.zq/zz", "a b.zq"), 15.0f);
}

// The span of the terms in the name, against their starts sorted (equal starts in term order):
// from the first start to the end of the term that starts last.
TEST(SearchTerms, TermSpanMatchesSortingTheStarts) {
  const auto sorted_span = [](std::string_view name, const std::vector<std::string>& terms) {
    std::vector<std::pair<std::size_t, std::size_t>> occ;
    for (const auto& t : terms)
      if (auto p = name.find(t); p != std::string_view::npos) occ.emplace_back(p, p + t.size());
    if (occ.empty()) return 0.0f;
    if (occ.size() == 1) return 1.0f;
    std::stable_sort(occ.begin(), occ.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t dist = occ.back().second - occ.front().first;
    return dist == 0 ? 0.0f : 1.0f / static_cast<float>(dist);
  };
  tessaro_lib::config::NameSearchConfig cfg;
  RandomText text(5);
  for (int i = 0; i < 3000; ++i) {
    const std::string name = text(10);
    const std::vector<std::string> terms{text(2), text(3), text(1), text(2)};
    ASSERT_EQ(ix::name_match_features(name, "/p", ix::NameMatchQuery("q"), terms, true, false, cfg).term_span_density,
              sorted_span(name, terms))
        << name;
  }
  // Equal starts: the later term's end counts; a term inside another ends before it.
  const std::vector<std::tuple<std::string, std::vector<std::string>, float>> cases = {
      {"abcdef", {"abc", "a"}, 1.0f}, {"abcdef", {"a", "abc"}, 1 / 3.0f}, {"abcdef", {"bcdef", "c"}, 0.5f},
      {"abcdef", {"ef", "ab"}, 1 / 6.0f}, {"abc", {"", ""}, 0.0f}, {"abc", {"x", "b"}, 1.0f}};
  for (const auto& [name, terms, want] : cases)
    EXPECT_FLOAT_EQ(ix::name_match_features(name, "/p", ix::NameMatchQuery("q"), terms, true, false, cfg).term_span_density,
                    want)
        << name;
}

// The features without the run, then the run alone, are the features: a search ranks past its
// page with the first and the run's bound.
TEST(SearchTerms, TheRunOfTheQueryComesApartFromTheOtherFeatures) {
  RandomText text(48);
  tessaro_lib::config::NameSearchConfig cfg;
  for (int i = 0; i < 2000; ++i) {
    const std::string q = i % 9 ? text(6) : text(40), name = i % 7 ? text(6) : q, path = text(8) + "/" + name;
    const std::vector<std::string> terms{text(2), text(3)};
    const ix::NameMatchQuery nq(q);
    const auto whole = ix::name_match_features(name, path, nq, terms, false, i % 2, cfg);
    auto parts = ix::name_match_features(name, path, nq, terms, true, i % 2, cfg);
    EXPECT_EQ(parts.longest_substring_ratio, 0.0f);
    parts.longest_substring_ratio = ix::longest_substring_ratio(nq, name, path);
    ASSERT_LE(parts.longest_substring_ratio, ix::longest_substring_ratio_bound(nq, ix::HeldBytes(name, path)))
        << q << " | " << name << " | " << path;
    const auto view = [](const ix::NameMatchFeatures& f) {
      return std::tuple(f.term_coverage, f.longest_substring_ratio, f.term_span_density, f.first_term_position,
                        f.path_segment_hits, f.match_bonus);
    };
    ASSERT_EQ(view(whole), view(parts)) << q << " | " << name << " | " << path;
  }
  // A character of several bytes is held only with all its bytes, even where they stand apart.
  const auto bound = [](std::string_view q, std::string_view name) {
    return ix::longest_substring_ratio_bound(ix::NameMatchQuery(q), ix::HeldBytes(name, "/t"));
  };
  EXPECT_EQ(bound("\xe4\xbc\x9a\xe8\xae\xae", "abc.txt"), 0.0f);                 // 会议
  EXPECT_EQ(bound("\xe4\xbc\x9a\xe8\xae\xae", "\xe8\xae\xae.txt"), 0.5f);      // 议
  EXPECT_EQ(bound("\xc3\xa9x", "\xc3\xa8x"), 0.5f);                                 // éx in èx
  EXPECT_EQ(bound("\xc3\xa9x", "\xc3\xa8\xa9x"), 1.0f);                            // é's bytes apart
}

// How many distinct characters of the query a name or path holds, against searching for each one.
TEST(SearchTerms, QueryCharsHeldMatchSearchingForEach) {
  auto searched = [](std::string_view q, std::string_view name, std::string_view path) {
    std::set<char32_t> seen;
    std::size_t n = 0;
    for (std::size_t i = 0; i < q.size();) {
      const std::size_t b = i;
      if (!seen.insert(tessaro_lib::support::text::next_char(q, i)).second) continue;
      const std::string_view ch = q.substr(b, i - b);
      n += name.find(ch) != std::string_view::npos || path.find(ch) != std::string_view::npos;
    }
    return n;
  };
  RandomText text(58);
  for (int i = 0; i < 3000; ++i) {
    const std::string q = text(8), name = text(6), path = text(6) + "/" + name;
    ASSERT_EQ(ix::QueryChars(q).held(name, path), searched(q, name, path)) << q << " | " << name << " | " << path;
  }
  EXPECT_EQ(ix::QueryChars("zephyr-55823.md").held("amber.txt", "/t/zephyr/amber.txt"), 8u);
  EXPECT_EQ(ix::QueryChars("").held("a", "a"), 0u);
}

class Search : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    dir_ = searchtest::fs::temp_directory_path() / ("vx_searchidx_" + std::to_string(::getpid()));
    index_ = std::make_unique<MainIndex>(dir_);
  }
  void TearDown() override {
    index_.reset();
    searchtest::fs::remove_all(dir_);
  }
  // A file row and its document.
  std::uint32_t file(const std::string& path, std::optional<std::string> content) {
    const auto id = static_cast<std::uint32_t>(add_file(path, static_cast<std::int64_t>(now_secs())));
    index_->add({id, path, std::move(content), now_secs()});
    return id;
  }
  ix::SearcherSource source() {
    return [this] { return index_->searcher(); };
  }
  std::vector<std::uint32_t> ids(const std::string& q, ix::SearchIntent intent = ix::SearchIntent::normal(ix::QueryMode::And),
                                 const std::optional<Roaring>& allowed = std::nullopt) {
    auto r = ix::search_with_fuzzy_fallback(source(), q, allowed, intent);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::uint32_t> out;
    if (r.ok())
      for (const auto& h : *r) out.push_back(h.file_id);
    return out;
  }
  searchtest::fs::path dir_;
  std::unique_ptr<MainIndex> index_;
};

TEST_F(Search, FindsByContentNameAndMisspeltEnglishWords) {
  const auto ledger = file("/lib/notes/ledger.txt", "zanzibar trade figures and a<b <script>alert(1)</script>");
  const auto budget = file("/lib/a<b budget.txt", "numbers for next year");
  const auto other = file("/lib/other.txt", "nothing relevant here at all");
  const auto manual = file("/lib/doc/manual.txt", "the directory holds the memory maps of the meeting and its history");
  index_->commit();
  EXPECT_EQ(ids("zanzibar"), (std::vector<std::uint32_t>{ledger}));
  // Letters swapped where the stemmer reads the word otherwise: "memory" is held as "memori", and
  // "memroy" stays as it is, two edits away; as typed it is one swap from the word as written.
  for (const char* typo : {"memroy", "directroy", "histroy", "meetign"})
    EXPECT_EQ(ids(typo), (std::vector<std::uint32_t>{manual})) << typo;
  EXPECT_EQ(ids("ZANZIBAR"), (std::vector<std::uint32_t>{ledger}));
  // One letter too many: only the fuzzy pass finds it.
  auto plain = ix::search_index(index_->searcher().get(), "zanzibarr", std::nullopt,
                                ix::SearchIntent::normal(ix::QueryMode::And), false);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->hits.empty());
  EXPECT_GT(plain->fuzzy_candidates, 0u);
  EXPECT_EQ(ids("zanzibarr"), (std::vector<std::uint32_t>{ledger}));
  // A name-only search never takes the fuzzy pass and never matches content.
  EXPECT_TRUE(ids("zanzibarr", ix::SearchIntent::normal(ix::QueryMode::NameOnly)).empty());
  EXPECT_TRUE(ids("zanzibar", ix::SearchIntent::normal(ix::QueryMode::NameOnly)).empty());
  EXPECT_EQ(ids("budget", ix::SearchIntent::normal(ix::QueryMode::NameOnly)), (std::vector<std::uint32_t>{budget}));
  // The allowed set keeps other files out even when they match.
  Roaring allowed;
  allowed.add(other);
  EXPECT_TRUE(ids("zanzibar", ix::SearchIntent::normal(ix::QueryMode::And), allowed).empty());
  EXPECT_TRUE(ids(" \t\u3000").empty());
}

// An accented word is one word on both sides: it finds its own text, not every text that holds its
// unaccented pieces ("br", "l", "e").
TEST_F(Search, AnAccentedWordFindsItsOwnTextOnly) {
  const auto menu = file("/lib/menu.txt", "crème brûlée and a naïve café");
  const auto german = file("/lib/de.txt", "Die Größenordnung der Übersicht");
  file("/lib/pieces.txt", "brown elephant leaves, a na ve cafeteria, l e");
  index_->commit();
  const auto q = ix::SearchIntent::normal(ix::QueryMode::And);
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::vector<std::uint32_t>>>{
           {"brûlée", {menu}}, {"naïve", {menu}}, {"CAFÉ", {menu}}, {"größenordnung", {german}}, {"übersicht", {german}}})
    EXPECT_EQ(ids(query, q), want) << query;
}

TEST_F(Search, RelatedFilesNameTheScoringTermsTheirOwnTextHolds) {
  const auto both = file("/lib/a.txt", "runs of the ledger");
  const auto stem_only = file("/lib/b.txt", "running ledger");
  const auto neither = file("/lib/c.txt", "something else");
  index_->commit();
  auto r = ix::search_with_fuzzy_fallback(source(), "runs ledger", std::nullopt,
                                          ix::SearchIntent::recommendation(ix::QueryMode::Or));
  ASSERT_TRUE(r.ok()) << r.error();
  std::map<std::uint32_t, std::set<std::string>> matched;
  for (const auto& h : *r)
    for (const auto& [term, evidence] : h.matched) {
      EXPECT_EQ(term, evidence);
      EXPECT_TRUE(matched[h.file_id].insert(term).second) << "each term once";
    }
  EXPECT_EQ(matched[both], (std::set<std::string>{"runs", "ledger"}));
  // "running" shares a stem with "runs" but is not the word: only "ledger" is held.
  EXPECT_EQ(matched[stem_only], (std::set<std::string>{"ledger"}));
  EXPECT_EQ(matched.count(neither), 0u);
  // Asked for the first hit's terms alone: the same hits in the same order, the first one with
  // the same terms, the rest marked as not worked out.
  auto first = ix::search_with_fuzzy_fallback(source(), "runs ledger", std::nullopt,
                                              ix::SearchIntent::recommendation(ix::QueryMode::Or, 1));
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), r->size());
  ASSERT_GE(first->size(), 2u);
  for (std::size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*first)[i].file_id, (*r)[i].file_id);
    EXPECT_EQ((*first)[i].probed, i == 0);
    EXPECT_EQ((*first)[i].matched, i == 0 ? (*r)[i].matched : decltype((*r)[i].matched){});
  }
}

TEST_F(Search, ADottedNameFindsThatNameNotEveryNameWithADot) {
  const auto notes = file("/lib/notes.txt", "meeting notes");
  const auto other_txt = file("/lib/poem.txt", "a short poem");
  file("/lib/report.docx", "a report");
  file("/lib/photo.jpg", std::nullopt);
  index_->commit();
  const auto hits = ids("notes.txt", ix::SearchIntent::normal(ix::QueryMode::Or));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front(), notes);
  EXPECT_EQ(std::set<std::uint32_t>(hits.begin(), hits.end()), (std::set<std::uint32_t>{notes, other_txt}));
  // Punctuation alone names nothing.
  EXPECT_TRUE(ids(".", ix::SearchIntent::normal(ix::QueryMode::Or)).empty());
}

// A name holding every word of the query, one of them a file type, comes before names holding
// fewer: "report pdf" finds report.pdf first, not every other report.
TEST_F(Search, ANameWithEveryWordAndTheTypeNamedComesFirst) {
  const auto pdf = file("/lib/report.pdf", std::nullopt);
  const auto jpg = file("/lib/holiday photo.jpg", std::nullopt);
  for (const char* other : {"/lib/report.docx", "/lib/report final.docx", "/lib/Annual Report.xlsx",
                            "/lib/holiday photo.png", "/lib/holiday plans.txt"})
    file(other, std::nullopt);
  index_->commit();
  for (const auto mode : {ix::QueryMode::And, ix::QueryMode::Or, ix::QueryMode::NameOnly})
    for (const auto& [query, want] : {std::pair{"report pdf", pdf}, {"pdf report", pdf}, {"holiday photo jpg", jpg},
                                      {"holiday jpg", jpg}}) {
      const auto got = ids(query, ix::SearchIntent::normal(mode));
      ASSERT_FALSE(got.empty()) << query << " mode " << static_cast<int>(mode);
      EXPECT_EQ(got.front(), want) << query << " mode " << static_cast<int>(mode);
    }
}

// A query written as a sentence finds the file named for its words though no text holds them: a
// photo, a song, a scan.
TEST_F(Search, ASentenceFindsTheFileNamedForItsWords) {
  const auto report = file("/lib/annual budget report.pdf", std::nullopt);
  const auto photo = file("/lib/holiday photo beach.jpg", std::nullopt);
  const auto passport = file("/lib/passport.pdf", std::nullopt);
  const auto song = file("/music/Hey Jude Beatles.mp3", std::nullopt);
  file("/lib/notes.txt", "notes from the garden club");
  file("/lib/other.txt", "a budget for the garden");
  index_->commit();
  for (const auto mode : {ix::QueryMode::And, ix::QueryMode::Or, ix::QueryMode::NameOnly})
    for (const auto& [query, want] :
         {std::pair{"the annual budget report", report}, {"my holiday photo at the beach", photo},
          {"where is my passport", passport}, {"hey jude by the beatles", song}}) {
      const auto got = ids(query, ix::SearchIntent::normal(mode));
      ASSERT_FALSE(got.empty()) << query << " mode " << static_cast<int>(mode);
      EXPECT_EQ(got.front(), want) << query << " mode " << static_cast<int>(mode);
    }
}

// A passage copied from a text finds that text first, though punctuation and single letters
// stand between its words ("(e.g. Linux)", "core.abbrev"), before files named for one of its words.
TEST_F(Search, APassageFindsTheTextThatHoldsIt) {
  const auto notes = file("/lib/doc/release-notes.txt",
                          "Fixes since v1.8.5.5\n* The fix is enabled on all platforms. Those on systems that are not\n"
                          "affected by this issue (e.g. Linux) can also be configured to use it. The default_abbrev\n"
                          "setting that ought to be affected by core.abbrev configuration variable, ignored the value.");
  file("/lib/doc/other-notes.txt", "Systems and issues: Linux can be configured. The abbrev setting is a variable.");
  for (const char* name : {"/lib/include/linux/config.h", "/lib/include/linux-issue.h", "/lib/include/systems.h",
                           "/lib/include/configuration/variable.h", "/lib/include/abbrev/setting.h", "/lib/include/affected.h"})
    file(name, "/* linux systems configuration setting variable abbrev */");
  index_->commit();
  for (const auto mode : {ix::QueryMode::And, ix::QueryMode::Or})
    for (const char* query : {"on systems that are not affected by this issue (e.g. Linux) can also be configured to",
                              "default_abbrev setting that ought to be affected by core.abbrev configuration variable, ignored the",
                              "issue (e.g. Linux) can also be configured"}) {
      const auto got = ids(query, ix::SearchIntent::normal(mode));
      ASSERT_FALSE(got.empty()) << query;
      EXPECT_EQ(got.front(), notes) << query << " mode " << static_cast<int>(mode);
    }
}

// A word the precise cut makes but the text's cut holds only inside a longer word ("鼐" of
// "鼍鼐鼒", as "将" of "财务部门将" sits inside "门将") has no place; the phrase is made of the others.
TEST_F(Search, APassageWithAWordTheTextsCutHoldsInsideAnotherFindsItsText) {
  tokenizer_test::custom_words({"鼋鼍", "鼍鼐鼒", "鼒鼗"});
  const auto text = file("/lib/记录.txt", "开头。鼋鼍鼐鼒，鼗鼛。结尾");
  file("/lib/其他.txt", "鼗鼛，鼋鼍鼐鼒");
  for (const char* name : {"/lib/鼋鼍.txt", "/lib/鼗鼛.txt", "/lib/鼋鼍鼗.txt"}) file(name, std::nullopt);
  index_->commit();
  for (const auto mode : {ix::QueryMode::And, ix::QueryMode::Or}) {
    const auto got = ids("鼋鼍鼐鼒，鼗鼛", ix::SearchIntent::normal(mode));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), text) << static_cast<int>(mode);
  }
  tessaro_lib::scanner::tokenizer::rebuild_segmenter(false, nullptr);
}

// A Chinese text broken into lines where they are full (a hard-wrapped text, a manual page) holds
// its words across the breaks: "地区" finds "华东地" / "区" as it finds the text written on one line;
// words apart on a blank line or with a space between are not that word.
TEST_F(Search, AWordBrokenAcrossTheLinesOfAChineseTextIsFound) {
  tokenizer_test::custom_words({"鼋鼍", "鼐鼒"});
  const auto wrapped = file("/lib/记录.txt", "开头鼐\n    鼋鼍鼐\r\n鼒结尾");
  const auto one_line = file("/lib/记录2.txt", "开头鼐鼒结尾");
  file("/lib/其他.txt", "鼐 鼒\n\n鼐\n\n鼒");
  index_->commit();
  const auto got = ids("鼐鼒", ix::SearchIntent::content_only());
  EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), (std::set<std::uint32_t>{wrapped, one_line}));
  tessaro_lib::scanner::tokenizer::rebuild_segmenter(false, nullptr);
}

// English words written into Chinese or Japanese text without spaces, in full-width letters or
// with a PDF's ligatures are found by the English query, as the same words written apart are.
TEST_F(Search, EnglishWordsInsideOtherScriptsAreFound) {
  const auto zh = file("/lib/说明.txt", "请用Excel打开报表，再把PDF文件发给我。");
  const auto ja = file("/lib/メモ.txt", "PDFファイルをExcelで開いてください。");
  const auto wide = file("/lib/通知.txt", "请用Ｅｘｃｅｌ打开２０２４年度报表。");
  const auto liga = file("/lib/figures.txt", "The ﬁnancial ﬁgures ﬂow into the oﬃce workﬂow.");
  const auto apart = file("/lib/notes.txt", "Open the report in Excel and send the PDF file.");
  file("/lib/other.txt", "nothing of the sort here");
  index_->commit();
  struct Case {
    const char* query;
    std::set<std::uint32_t> want;
  } cases[] = {{"Excel", {zh, ja, wide, apart}}, {"pdf", {zh, ja, apart}}, {"financial figures", {liga}},
               {"workflow", {liga}}, {"office", {liga}}};
  for (const auto& c : cases) {
    const auto got = ids(c.query);
    EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), c.want) << c.query;
  }
  // The full-width query is the ASCII one.
  const auto wide_query = ids("Ｅｘｃｅｌ");
  EXPECT_EQ(std::set<std::uint32_t>(wide_query.begin(), wide_query.end()), (std::set<std::uint32_t>{zh, ja, wide, apart}));
}

// A number beside Chinese or English words is searched too: "2024年" finds "2024年度", and "report
// 2024" puts the report of that year first.
TEST_F(Search, NumbersBesideWordsAreSearched) {
  const auto budget = file("/lib/预算.txt", "2024年度报表已经提交。");
  file("/lib/其他.txt", "2023年度报表已经提交。");
  const auto r2024 = file("/lib/annual report 2024.txt", "The annual report.");
  file("/lib/annual report 2023.txt", "The annual report.");
  const auto text2024 = file("/lib/summary.txt", "The report of 2024 in short.");
  index_->commit();
  auto got = ids("2024年");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), budget);
  EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), (std::set<std::uint32_t>{budget, r2024, text2024}));
  EXPECT_EQ(ids("2024年度报表").front(), budget);
  got = ids("report 2024");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), r2024);
  EXPECT_NE(std::find(got.begin(), got.end(), text2024), got.end());
}

// Full-width digits and Latin letters, as Chinese and Japanese input writes them, are the ASCII
// ones to a search, and half-width katakana the full-width, in texts, names and the query alike;
// a full-width code is one word, not its characters, which matched any text holding a "３".
TEST_F(Search, CharactersOfAnotherWidthAreTheSame) {
  const auto wide = file("/lib/核对.txt", "请用２０２４年度报表核对。");
  const auto narrow = file("/lib/核对2.txt", "请用2024年度报表核对。");
  const auto code = file("/lib/order.txt", "Order ＡＢＣ１２３ shipped to Ｔｏｋｙｏ.");
  const auto ja = file("/lib/売上.txt", "ＰＤＦを開いて、第３四半期の売上を確認してください。");
  const auto named = file("/lib/ＲＥＡＤＭＥ２０２４.txt", "notes");
  const auto half = file("/lib/出力.txt", "ｶﾀｶﾅのﾃﾞｰﾀを確認。");
  const auto full = file("/lib/出力2.txt", "カタカナのデータを確認。");
  const auto half_named = file("/lib/ﾃﾞｰﾀ一覧.csv", "x");
  index_->commit();
  const auto name_only = ix::SearchIntent::normal(ix::QueryMode::NameOnly);
  const auto content_only = ix::SearchIntent::content_only();
  struct Case {
    const char* query;
    ix::SearchIntent intent;
    std::set<std::uint32_t> want;
  } cases[] = {{"2024", content_only, {wide, narrow}}, {"２０２４", content_only, {wide, narrow}},
               {"ABC123", content_only, {code}},       {"ＡＢＣ１２３", content_only, {code}},
               {"tokyo", content_only, {code}},        {"pdf", content_only, {ja}},
               {"第3四半期", content_only, {ja}},      {"readme2024", name_only, {named}},
               {"ＲＥＡＤＭＥ", name_only, {named}},    {"データ", content_only, {half, full}},
               {"ﾃﾞｰﾀ", content_only, {half, full}},   {"データ一覧", name_only, {half_named}}};
  for (const auto& c : cases) {
    const auto got = ids(c.query, c.intent);
    EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), c.want) << c.query;
  }
}

// A file whose row went while the index still holds it (its deletion not yet committed there) is
// marked, so that no answer lists or counts it; the page is made of the others.
TEST_F(Search, AFileWhoseRowWentIsMarkedGone) {
  std::vector<std::uint32_t> all;
  for (int i = 0; i < 6; ++i) all.push_back(file("/lib/report " + std::to_string(i) + ".txt", "quarterly report"));
  index_->commit();
  {
    auto c = database::get_connection();
    ASSERT_TRUE(c->get().execute("UPDATE files SET status = 'deleted' WHERE id IN (?1, ?2)", {all[0], all[3]}).ok());
  }
  for (const auto mode : {ix::QueryMode::NameOnly, ix::QueryMode::And}) {
    auto intent = ix::SearchIntent::normal(mode);
    intent.ranked_files = 2;
    auto r = ix::search_with_fuzzy_fallback(source(), "report", std::nullopt, intent);
    ASSERT_TRUE(r.ok()) << r.error();
    std::set<std::uint32_t> gone, kept;
    for (const auto& h : *r) (h.gone ? gone : kept).insert(h.file_id);
    EXPECT_EQ(gone, (std::set<std::uint32_t>{all[0], all[3]}));
    EXPECT_EQ(kept.size(), 4u);
  }
}

// Names and paths are found whatever the case of their letters or of the query's.
TEST_F(Search, NamesAndFoldersWithCapitalsAreFoundInAnyCase) {
  const auto notes = file("/home/u/NOTES.md", std::nullopt);
  const auto budget = file("/home/u/Quarterly-Budget.xlsx", std::nullopt);
  const auto readme = file("/home/u/ReadMe.txt", "hello");
  const auto photo = file("/home/u/Pictures/Ürlaub/IMG_0042.JPG", std::nullopt);
  file("/home/u/other.txt", "nothing");
  index_->commit();
  using V = std::vector<std::uint32_t>;
  for (const auto mode : {ix::QueryMode::NameOnly, ix::QueryMode::And})
    for (const auto& [query, want] : std::vector<std::pair<std::string, V>>{
             {"notes", {notes}}, {"NOTES", {notes}}, {"budget", {budget}}, {"quarterly-budget", {budget}},
             {"readme", {readme}}, {"ReadMe.txt", {readme}}, {"img_0042", {photo}}, {"pictures", {photo}},
             {"ürlaub", {photo}}, {"ÜRLAUB", {photo}}}) {
      const auto got = ids(query, ix::SearchIntent::normal(mode));
      ASSERT_FALSE(got.empty()) << query << " mode " << static_cast<int>(mode);
      EXPECT_EQ(got.front(), want.front()) << query << " mode " << static_cast<int>(mode);
    }
}

// A name copied from macOS is written decomposed (the accent after its letter, Hangul in jamo);
// what a user types is composed. Either finds the other.
TEST_F(Search, NamesWrittenDecomposedAreFoundByTheComposedWordAndTheReverse) {
  const auto cafe = file("/home/u/Cafe\u0301 Menu.txt", std::nullopt);                   // decomposed
  const auto resume = file("/home/u/Re\u0301sume\u0301/letter.txt", std::nullopt);    // decomposed folder
  const auto hangul = file("/home/u/\u1112\u1161\u11AB\u1100\u1173\u11AF.txt", std::nullopt);  // 한글, in jamo
  const auto noel = file("/home/u/No\u00EBl.txt", std::nullopt);                        // composed
  file("/home/u/other.txt", "nothing");
  index_->commit();
  for (const auto mode : {ix::QueryMode::NameOnly, ix::QueryMode::And})
    for (const auto& [query, want] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"caf\u00E9", cafe}, {"CAF\u00C9 menu", cafe}, {"r\u00E9sum\u00E9", resume},
             {"\uD55C\uAE00", hangul}, {"noe\u0308l", noel}}) {
      const auto got = ids(query, ix::SearchIntent::normal(mode));
      ASSERT_FALSE(got.empty()) << query << " mode " << static_cast<int>(mode);
      EXPECT_EQ(got.front(), want) << query << " mode " << static_cast<int>(mode);
    }
}

TEST_F(Search, HostileAndOversizedQueriesAreJustText) {
  file("/lib/x.txt", "plain words");
  index_->commit();
  std::string words_w;  // eighty one-letter words
  for (int i = 0; i < 80; ++i) words_w += " w";
  for (std::string q : {std::string("'; DROP TABLE files; --"), std::string("%_%"), std::string(10000, 'a'),
                        std::string("a\x01\x02 b\x7f"), std::string(40, 'w') + words_w}) {
    auto r = ix::search_with_fuzzy_fallback(source(), q, std::nullopt, ix::SearchIntent::normal(ix::QueryMode::And));
    EXPECT_TRUE(r.ok()) << r.error();
  }
  auto c = database::get_connection();
  EXPECT_TRUE(sql::query_i64(c->get(), "SELECT COUNT(*) FROM files").ok());
}

TEST_F(Search, SpreadingTheSegmentsOverThreadsChangesNoHit) {
  // Four segments and more matches than the 1000 collected, many of them with equal scores.
  for (int seg = 0; seg < 4; ++seg) {
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(seg * 300 + i);
      file("/lib/s" + std::to_string(seg) + "/report " + n + (i % 3 ? " plan.txt" : ".txt"),
           i % 5 ? std::optional<std::string>("quarterly report " + n) : std::nullopt);
    }
    index_->commit();
  }
  // A file with a second document (its hits come from one thread, in order) and rows that are
  // no longer active (their names come from the stored documents).
  for (std::uint64_t id : {7u, 310u, 905u}) index_->add({id, "/lib/s9/report again " + std::to_string(id) + ".txt", "report", now_secs()});
  index_->commit();
  {
    auto c = database::get_connection();
    ASSERT_TRUE(c->get().execute("UPDATE files SET status = 'deleted' WHERE id % 97 = 0").ok());
  }
  ASSERT_GE(index_->searcher()->segment_readers().size(), 2u);
  auto threads = lumbra::core::Executor::multi_thread(3, "search-test-");
  ASSERT_TRUE(threads.ok());
  auto view = [](const std::vector<ix::SearchHit>& hits) {
    std::vector<std::tuple<std::uint32_t, float, std::vector<std::pair<std::string, std::string>>, bool>> out;
    for (const auto& h : hits) out.emplace_back(h.file_id, h.score, h.matched, h.probed);
    return out;
  };
  for (const auto& [q, intent] : {std::pair{"report", ix::SearchIntent::normal(ix::QueryMode::NameOnly)},
                                  // Names hold one term, the texts of most files the other: each
                                  // range of ids finds its files' content evidence on its own.
                                  {"report quarterly", ix::SearchIntent::normal(ix::QueryMode::NameOnly)},
                                  {"report plan", ix::SearchIntent::normal(ix::QueryMode::And)},
                                  {"quarterly", ix::SearchIntent::content_only()},
                                  {"reprot", ix::SearchIntent::normal(ix::QueryMode::And)},
                                  // Related files: which hits have their terms worked out follows the order.
                                  {"quarterly report", ix::SearchIntent::recommendation(ix::QueryMode::Or, 32)},
                                  {"quarterly report", ix::SearchIntent::recommendation(ix::QueryMode::Or)}}) {
    auto alone = ix::search_with_fuzzy_fallback(source(), q, std::nullopt, intent);
    auto spread = ix::search_with_fuzzy_fallback(source(), q, std::nullopt, intent, *threads);
    ASSERT_TRUE(alone.ok() && spread.ok()) << q;
    EXPECT_FALSE(alone->empty()) << q;
    EXPECT_EQ(view(*alone), view(*spread)) << q;
  }
}

// Holds the calling thread to two processors while it lives, where it may run on two.
struct TwoProcessors {
  cpu_set_t saved;
  bool held = false;
  TwoProcessors() {
    CPU_ZERO(&saved);
    if (::sched_getaffinity(0, sizeof saved, &saved) != 0) return;
    cpu_set_t any;
    CPU_ZERO(&any);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &any);
    // The kernel keeps only the processors this process may use.
    if (::sched_setaffinity(0, sizeof any, &any) != 0 || ::sched_getaffinity(0, sizeof any, &any) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
      if (CPU_ISSET(c, &any)) CPU_SET(c, &two), ++n;
    held = CPU_COUNT(&two) == 2 && ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoProcessors() { ::sched_setaffinity(0, sizeof saved, &saved); }
};

TEST_F(Search, RankingOnlyTheShownFilesKeepsThemAndEveryHit) {
  // Names whose features differ beyond their engine scores: exact names, prefixes, longer runs of
  // the query, the terms again in deeper folders, a second document of one file.
  const char* words[] = {"report", "plan", "budget", "notes", "report plan", "plan report", "reports"};
  for (int i = 0; i < 400; ++i) {
    std::string dir = "/lib/d" + std::to_string(i);
    for (int d = 0; d < i % 4; ++d) dir += i % 3 ? "/report" : "/x" + std::to_string(d);
    const std::string name = std::string(words[i % 7]) + (i % 5 ? " " + std::to_string(i % 37) : "") + (i % 2 ? ".txt" : ".md");
    file(dir + "/" + name, i % 4 ? std::optional<std::string>("report about the plan " + std::to_string(i)) : std::nullopt);
    if (i % 100 == 99) index_->commit();
  }
  index_->add({3, "/lib/again/report plan 3.txt", "report", now_secs()});
  index_->commit();
  auto threads = lumbra::core::Executor::multi_thread(3, "search-test-");
  ASSERT_TRUE(threads.ok());
  // The hits split into one range per processor the search may run on (up to one per 250 files):
  // two here wherever the test runs, so that a range can hold fewer files than are shown.
  const TwoProcessors two;
  if (!two.held) GTEST_SKIP() << "fewer than two processors";
  auto view = [](const ix::SearchHit& h) { return std::tuple(h.file_id, h.score, h.matched, h.bonus, h.coverage); };
  std::size_t cut = 0, wide = 0;
  for (const auto& [q, mode] : {std::pair{"report plan", ix::QueryMode::NameOnly},
                                {"report 12.txt", ix::QueryMode::NameOnly},
                                {"plan", ix::QueryMode::NameOnly},
                                {"report plan", ix::QueryMode::And},
                                {"budget notes", ix::QueryMode::Or}})
    for (const std::size_t shown : {1u, 3u, 20u, 150u, 250u})
      for (const bool spread : {false, true}) {
        auto intent = ix::SearchIntent::normal(mode);
        const auto& on = spread ? *threads : lumbra::core::Executor::single_thread();
        auto all = ix::search_with_fuzzy_fallback(source(), q, std::nullopt, intent, on);
        intent.ranked_files = shown;
        auto ranked = ix::search_with_fuzzy_fallback(source(), q, std::nullopt, intent, on);
        ASSERT_TRUE(all.ok() && ranked.ok()) << q;
        ASSERT_EQ(all->size(), ranked->size()) << q;
        std::set<std::uint32_t> files;
        for (const auto& h : *all) files.insert(h.file_id);
        if (files.size() <= shown) continue;
        // Two ranges, each of no more files than are shown.
        wide += spread && files.size() > 250 && shown >= (files.size() + 1) / 2;
        std::set<std::uint32_t> every_all, every_ranked, first;
        for (std::size_t i = 0; i < all->size(); ++i) {
          every_all.insert((*all)[i].file_id);
          every_ranked.insert((*ranked)[i].file_id);
          if (first.size() < shown && first.insert((*all)[i].file_id).second) {
            EXPECT_EQ(view((*all)[i]), view((*ranked)[i])) << q << " " << shown << " " << i;
          } else if (first.size() < shown) {
            EXPECT_EQ((*all)[i].file_id, (*ranked)[i].file_id) << q << " " << shown << " " << i;
          }
          cut += (*all)[i].score != (*ranked)[i].score;
        }
        EXPECT_EQ(every_all, every_ranked) << q;
      }
  // Some hits past the shown files were left without their run, or this shows nothing.
  EXPECT_GT(cut, 0u);
  EXPECT_GT(wide, 0u);
}

// A caller that reads no matched terms gets every hit as before, in the same order, only without
// them: names, paths and content texts all count towards the scores that must not move.
TEST_F(Search, HitsWithoutTheirMatchedTermsScoreAndRankAlike) {
  for (int i = 0; i < 60; ++i) {
    const std::string dir = i % 3 ? "/lib/report/d" + std::to_string(i) : "/lib/d" + std::to_string(i);
    const std::string name = std::string(i % 2 ? "plan " : "budget ") + std::to_string(i % 7) + ".txt";
    file(dir + "/" + name, i % 4 ? std::optional<std::string>("the report plan " + std::to_string(i)) : std::nullopt);
  }
  index_->commit();
  auto view = [](const ix::SearchHit& h) {
    return std::tuple(h.file_id, h.score, h.engine_score, h.coverage, h.recency, h.bonus, h.probed);
  };
  for (const auto& [q, mode] : {std::pair{"report plan", ix::QueryMode::NameOnly},
                                {"plan 3.txt", ix::QueryMode::NameOnly},
                                {"report plan", ix::QueryMode::And},
                                {"budget report", ix::QueryMode::Or}}) {
    auto intent = ix::SearchIntent::normal(mode);
    intent.ranked_files = 20;
    auto with = ix::search_with_fuzzy_fallback(source(), q, std::nullopt, intent);
    intent.matched_terms = false;
    auto without = ix::search_with_fuzzy_fallback(source(), q, std::nullopt, intent);
    ASSERT_TRUE(with.ok() && without.ok()) << q;
    ASSERT_FALSE(with->empty()) << q;
    ASSERT_EQ(with->size(), without->size()) << q;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < with->size(); ++i) {
      EXPECT_EQ(view((*with)[i]), view((*without)[i])) << q << " " << i;
      EXPECT_TRUE((*without)[i].matched.empty()) << q << " " << i;
      listed += !(*with)[i].matched.empty();
    }
    EXPECT_GT(listed, 0u) << q;
  }
}

// A name search's walk may start from a floor it finds first; with names shaped as a home folder's
// (a word, a number and an extension, under word-named folders) the floor is taken, and the
// answers are those of a walk with no floor: over several segments, spread over threads, within
// an allowed set, and with a decay below zero, which gives no floor.
TEST_F(Search, AFloorFoundBeforeTheWalkChangesNoAnswer) {
  const char* words[] = {"amber", "birch", "cedar"};
  const char* exts[] = {"txt", "md", "bin"};
  std::mt19937 rng(5);
  Roaring most;
  for (int i = 0; i < 3900; ++i) {
    std::string dir = "/t";
    for (int level = 0; level < 3; ++level) dir += "/" + std::string(words[(i / (100 * (level + 1))) % 3]) + std::to_string(level);
    const auto id = file(dir + "/" + words[rng() % 3] + "-" + std::to_string(i) + "." + exts[rng() % 3],
                         i % 4 ? std::nullopt : std::optional<std::string>("amber notes"));
    if (i % 20) most.add(id);
    if (i % 900 == 899) index_->commit();
  }
  index_->commit();
  ASSERT_GE(index_->searcher()->segment_readers().size(), 3u);
  auto threads = lumbra::core::Executor::multi_thread(3, "floor-test-");
  ASSERT_TRUE(threads.ok());
  const auto saved = tessaro_lib::config::current_config();
  auto view = [](const ix::SearchOutcome& o) {
    std::vector<std::tuple<std::uint32_t, float, float>> out;
    for (const auto& h : o.hits) out.emplace_back(h.file_id, h.score, h.engine_score);
    return out;
  };
  std::size_t floored = 0;
  for (const float decay : {saved.name_search.common_ext_weight_decay, -0.5f}) {
    auto c = saved;
    c.name_search.common_ext_weight_decay = decay;
    tessaro_lib::config::store_current_config(c);
    for (const char* q : {"amber-17.txt", "birch-2203.md", "cedar-40.bin", "amber birch"})
      for (const auto mode : {ix::QueryMode::NameOnly, ix::QueryMode::NamePath})
        for (const bool spread : {false, true})
          for (const bool scoped : {false, true}) {
            const auto& on = spread ? *threads : lumbra::core::Executor::single_thread();
            const std::optional<Roaring> allowed = scoped ? std::optional<Roaring>(most) : std::nullopt;
            auto intent = ix::SearchIntent::normal(mode);
            auto with = ix::search_index(index_->searcher().get(), q, allowed, intent, false, on);
            intent.walk_floor = false;
            auto without = ix::search_index(index_->searcher().get(), q, allowed, intent, false, on);
            ASSERT_TRUE(with.ok() && without.ok()) << q;
            const std::string what = std::string(q) + (spread ? " spread" : "") + (scoped ? " scoped" : "") +
                                     (mode == ix::QueryMode::NameOnly ? " name only" : " name and path");
            EXPECT_GE(with->hits.size(), 1000u) << what;
            EXPECT_EQ(view(*with), view(*without)) << what;
            EXPECT_EQ(without->walk_floor, 0.0f) << what;
            if (decay < 0) {
              EXPECT_EQ(with->walk_floor, 0.0f) << what;
            }
            floored += with->walk_floor > 0;
          }
  }
  tessaro_lib::config::store_current_config(saved);
  // Every word holds more than a thousand names and paths: each search of the defaults found one.
  EXPECT_EQ(floored, 32u);
}

// The names of one folder at the start of the order promise more good names than the whole tree
// holds: the walk's guess fails, the search walks again, and answers as a walk with no floor does.
TEST_F(Search, AFailedGuessWalksAgainToTheSameAnswer) {
  for (int i = 0; i < 4000; ++i)
    file(i < 700 ? "/t/birch/amber birch " + std::to_string(i) + ".txt"
                 : "/t/amber/d" + std::to_string(i % 40) + "/amber " + std::to_string(i) + ".txt",
         std::nullopt);
  index_->commit();
  auto threads = lumbra::core::Executor::multi_thread(3, "guess-test-");
  ASSERT_TRUE(threads.ok());
  auto view = [](const ix::SearchOutcome& o) {
    std::vector<std::tuple<std::uint32_t, float, float>> out;
    for (const auto& h : o.hits) out.emplace_back(h.file_id, h.score, h.engine_score);
    return out;
  };
  for (const bool spread : {false, true}) {
    const auto& on = spread ? *threads : lumbra::core::Executor::single_thread();
    auto intent = ix::SearchIntent::normal(ix::QueryMode::NameOnly);
    auto with = ix::search_index(index_->searcher().get(), "amber birch", std::nullopt, intent, false, on);
    intent.walk_floor = false;
    auto without = ix::search_index(index_->searcher().get(), "amber birch", std::nullopt, intent, false, on);
    ASSERT_TRUE(with.ok() && without.ok());
    // The walk guesses only once the floor's own walk has told it a floor. On one thread that walk
    // comes first; spread over threads the main walk can end before it (a loaded machine), and
    // then nothing was guessed: only the answer is the same either way.
    if (!spread) {
      EXPECT_GT(with->walk_guess, 0.0f);
      EXPECT_TRUE(with->walked_again);
    } else if (with->walked_again) {
      EXPECT_GT(with->walk_guess, 0.0f);
    }
    EXPECT_GE(with->hits.size(), 1000u);
    EXPECT_EQ(view(*with), view(*without)) << spread;
  }
}

// A path bonus users set below zero can sink a score under the floor it is raised to: the score
// without the run is then no lower bound, and the run is worked out at once.
TEST_F(Search, ANegativePathBonusKeepsScoresPastThePageNoHigherThanTheirOwn) {
  const auto sunk = file("/lib/report plan/zz.txt", std::nullopt);
  for (int i = 0; i < 3; ++i) file("/lib/d" + std::to_string(i) + "/report plan " + std::to_string(i) + ".txt", std::nullopt);
  index_->commit();
  const auto saved = tessaro_lib::config::current_config();
  auto with_bonus = [&](float bonus, std::size_t shown) {
    auto c = saved;
    c.name_search.name_only_path_bonus = bonus;
    tessaro_lib::config::store_current_config(c);
    auto intent = ix::SearchIntent::normal(ix::QueryMode::NameOnly);
    intent.ranked_files = shown;
    auto r = ix::search_with_fuzzy_fallback(source(), "report plan", std::nullopt, intent);
    EXPECT_TRUE(r.ok());
    std::map<std::uint32_t, float> scores;
    if (r.ok())
      for (const auto& h : *r) scores.emplace(h.file_id, h.score);
    return scores;
  };
  // The score is linear in the bonus while positive: aim it at half the floor.
  const float at0 = with_bonus(0, 0)[sunk], at50 = with_bonus(50, 0)[sunk];
  const float per_point = (at50 - at0) / 50, aim = (0.0005f - at0) / per_point;
  const auto all = with_bonus(aim, 0), ranked = with_bonus(aim, 1);
  tessaro_lib::config::store_current_config(saved);
  ASSERT_EQ(all.size(), 4u);
  ASSERT_GT(all.at(sunk), 0.0f);
  ASSERT_LT(all.at(sunk), 0.001f);
  ASSERT_EQ(ranked.size(), all.size());
  for (const auto& [id, score] : ranked) EXPECT_LE(score, all.at(id)) << id;
}

TEST(SearchIndex, NeedsARunningEngine) {
  auto r = ix::search_index(nullptr, "anything", std::nullopt, ix::SearchIntent::normal(ix::QueryMode::And), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SEARCH_INDEX_UNAVAILABLE|index not initialized");
  auto blank = ix::search_index(nullptr, "   ", std::nullopt, ix::SearchIntent::normal(ix::QueryMode::And), false);
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->hits.empty());
}

// Pages are given back the first time, then only past the allowance over the level after the
// last time; a lower level becomes the base, and an unknown level always counts as over.
TEST(ResidentPagesBudget, GivesBackOnlyPastTheAllowance) {
  constexpr std::uint64_t MB = 1 << 20;
  ix::ResidentPagesBudget budget(16 * MB);
  EXPECT_TRUE(budget.over(100 * MB));
  budget.given_back(100 * MB);
  EXPECT_FALSE(budget.over(110 * MB));
  EXPECT_FALSE(budget.over(116 * MB));
  EXPECT_TRUE(budget.over(117 * MB));
  EXPECT_FALSE(budget.over(90 * MB));
  EXPECT_TRUE(budget.over(107 * MB));
  EXPECT_TRUE(budget.over(std::nullopt));
  budget.given_back(std::nullopt);
  EXPECT_TRUE(budget.over(90 * MB));
}

// Resident kB of this process's maps of the files under `dir`; with `ending`, only of the files
// whose names end with it.
long resident_kb_under(const std::string& dir, std::string_view ending = {}) {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool in = false;
  long kb = 0;
  while (std::getline(maps, line)) {
    const std::size_t sp = line.find(' ');
    if (sp != std::string::npos && line[sp - 1] != ':') {
      // A map's first line: its path, if any, is its last field.
      const std::size_t at = line.find(" /");
      in = at != std::string::npos && line.compare(at + 1, dir.size(), dir) == 0 && line.ends_with(ending);
    } else if (in && line.rfind("Rss:", 0) == 0) {
      kb += std::stol(line.substr(4));
    }
  }
  return kb;
}

// The index pages are given back on the worker handed in, not on the spot, and one giving back
// at a time; work dropped unrun ends its giving back too, so that a later search starts another.
// The norms, columns and term dictionaries every search reads stay; the postings go.
TEST_F(Search, IndexPagesAreGivenBackLaterOneAtATime) {
  file("/lib/ledger.txt", "figures");
  index_->commit();
  ix::ResidentPagesBudget budget(1ull << 40);  // over only while no level is known
  std::vector<std::function<void()>> handed;
  const ix::LaterWork later = [&](std::function<void()> work) { handed.push_back(std::move(work)); };
  // A search of its own: one through the fuzzy fallback gives its pages back itself.
  const auto searcher = index_->searcher();
  auto found = ix::search_index(searcher.get(), "figures", std::nullopt, ix::SearchIntent::normal(ix::QueryMode::And), false);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  const std::string index_dir = dir_.string() + "/";
  ASSERT_GT(resident_kb_under(index_dir), 0) << "the search read its index through maps";
  ix::give_back_pages(budget, index_->searcher(), later);
  ASSERT_EQ(handed.size(), 1u);
  ix::give_back_pages(budget, index_->searcher(), later);
  EXPECT_EQ(handed.size(), 1u) << "a second giving back while one is under way";
  EXPECT_GT(resident_kb_under(index_dir), 0) << "given back on the spot";
  const long postings_kb = resident_kb_under(index_dir, ".idx");
  ASSERT_GT(postings_kb, 0);
  const std::pair<const char*, long> kept[] = {{".fieldnorm", resident_kb_under(index_dir, ".fieldnorm")},
                                               {".fast", resident_kb_under(index_dir, ".fast")},
                                               {".term", resident_kb_under(index_dir, ".term")}};
  handed.front()();
  EXPECT_EQ(resident_kb_under(index_dir, ".idx"), 0) << "postings of " << postings_kb << " kB";
  long kept_kb = 0;
  for (const auto& [ending, kb] : kept) {
    EXPECT_GT(kb, 0) << ending << " was read by the search";
    EXPECT_EQ(resident_kb_under(index_dir, ending), kb) << ending;
    kept_kb += kb;
  }
  EXPECT_EQ(resident_kb_under(index_dir), kept_kb) << "only the kept files hold pages";
  handed.clear();
  ix::give_back_pages(budget, index_->searcher(), later);
  EXPECT_TRUE(handed.empty()) << "the level it left is known and far under the allowance";

  budget.given_back(std::nullopt);
  ix::give_back_pages(budget, index_->searcher(), later);
  ASSERT_EQ(handed.size(), 1u);
  handed.clear();  // dropped unrun
  ix::give_back_pages(budget, index_->searcher(), later);
  EXPECT_EQ(handed.size(), 1u);
  // Without a worker it is done on the spot: nothing is left under way.
  handed.clear();
  budget.given_back(std::nullopt);
  ix::give_back_pages(budget, index_->searcher(), {});
  ix::give_back_pages(budget, index_->searcher(), later);
  EXPECT_TRUE(handed.empty()) << "the one on the spot left its level";
}

// The kept files count inside the allowance: the next giving back comes once kept and newly read
// pages together pass it. Kept files that alone would take more than half of it go too.
TEST_F(Search, KeptIndexPagesCountInsideTheAllowance) {
  file("/lib/ledger.txt", "figures");
  index_->commit();
  const std::string index_dir = dir_.string() + "/";
  const auto read_index = [&] {
    const auto searcher = index_->searcher();
    auto found =
        ix::search_index(searcher.get(), "figures", std::nullopt, ix::SearchIntent::normal(ix::QueryMode::And), false);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->hits.size(), 1u);
  };
  read_index();
  std::uint64_t kept = 0;
  for (const char* ending : {".fieldnorm", ".fast", ".term"}) kept += resident_kb_under(index_dir, ending) * 1024;
  ASSERT_GT(kept, 0u);

  // The level held still: the process's own moves with any page any thread maps, by far more
  // than the half of the kept pages this allowance can tell apart.
  const std::uint64_t level = 1ull << 30;
  ix::ResidentPagesBudget budget(4 * kept, [&] { return std::optional<std::uint64_t>(level); });
  ix::give_back_pages(budget, index_->searcher(), {});
  EXPECT_EQ(resident_kb_under(index_dir) * 1024, static_cast<long>(kept)) << "a quarter of the allowance stays";
  EXPECT_FALSE(budget.over(level + 4 * kept - 3 * kept / 2));
  EXPECT_TRUE(budget.over(level + 4 * kept - kept / 2)) << "the kept pages count in the allowance";

  read_index();
  ix::ResidentPagesBudget small(kept + kept / 2);
  ix::give_back_pages(small, index_->searcher(), {});
  EXPECT_EQ(resident_kb_under(index_dir), 0) << "kept files over half the allowance go too";
}

TEST(CandidateSource, RanksKnownSourcesExactly) {
  using tessaro_lib::scanner::indexer::candidate_source_rank;
  const std::pair<const char*, int> cases[] = {{"desktop", 0}, {"desktop_shortcut", 1}, {"recent_activity", 2},
                                               {"content_scan", 3}, {"Desktop", 4}, {"desktop ", 4}, {"", 4}};
  for (const auto& [s, r] : cases) EXPECT_EQ(candidate_source_rank(s), r) << s;
}

}  // namespace

// A query of common words alone ("both should be used") finds the text or name that holds them,
// first.
TEST_F(Search, AQueryOfCommonWordsAloneFindsTheTextThatHoldsThem) {
  const auto tomoyo = file("/lib/lsm.rst", "The two modules are complementary and both should be used together.");
  const auto hamlet = file("/lib/To be or not to be.txt", "a soliloquy");
  const auto first = file("/lib/armada.txt", "Two registers are named. The first one points to the status register.");
  file("/lib/other.txt", "Modules are loaded at boot; the second register is unused.");
  index_->commit();
  struct Case {
    const char* query;
    ix::QueryMode mode;
    std::uint32_t want;
  } cases[] = {{"both should be used", ix::QueryMode::Or, tomoyo},
               {"the first one", ix::QueryMode::Or, first},
               {"to be or not to be", ix::QueryMode::NameOnly, hamlet},
               {"to be or not to be", ix::QueryMode::Or, hamlet}};
  for (const auto& c : cases) {
    const auto got = ids(c.query, ix::SearchIntent::normal(c.mode));
    ASSERT_FALSE(got.empty()) << c.query;
    EXPECT_EQ(got.front(), c.want) << c.query;
  }
}

// A letter standing by an apostrophe inside a word ("l" of "l'été", "t" of "don't") finds no name or
// path by that letter alone.
TEST_F(Search, TheLetterOfAWordWithAnApostropheFindsNoNameByItself) {
  const auto ete = file("/lib/l'été à Paris.txt", "Nous avons passé l’été à Paris.");
  const auto panic = file("/lib/Don’t Panic.txt", "a guide");
  file("/lib/plan.txt", "the launch");
  file("/lib/lettre.txt", "une note");
  index_->commit();
  struct Case {
    const char* query;
    std::set<std::uint32_t> want;
  } cases[] = {{"l'été", {ete}}, {"l’été", {ete}}, {"don't", {panic}}, {"don’t panic", {panic}}};
  for (const auto& c : cases)
    for (auto mode : {ix::QueryMode::NameOnly, ix::QueryMode::Or}) {
      const auto got = ids(c.query, ix::SearchIntent::normal(mode));
      EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), c.want) << c.query;
    }
}
