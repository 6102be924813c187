#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "lumbra/src/collector/doc_set_collector.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/core/executor.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/query_fixture.h"

namespace lumbra {
namespace {

using namespace lumbra::collector;
using query::DocId;

// Collects the ids of a segment without scores, and records which scoring mode the search used.
class IdsCollector final : public Collector<std::vector<DocAddress>, std::vector<DocAddress>> {
 public:
  bool fail_schema = false;
  bool requires_scoring() const override { return false; }
  LResult<void> check_schema(const Schema&) const override {
    if (fail_schema) return fail(LumbraError::schema_error("no"));
    return {};
  }
  struct Seg final : SegmentCollector<std::vector<DocAddress>> {
    uint32_t ord;
    std::vector<DocAddress> out;
    explicit Seg(uint32_t o) : ord(o) {}
    void collect(DocId d, float) override { out.push_back({ord, d}); }
    std::vector<DocAddress> harvest() override { return std::move(out); }
  };
  LResult<std::unique_ptr<SegmentCollector<std::vector<DocAddress>>>> for_segment(uint32_t ord,
                                                                                  const query::SegmentView&) const override {
    return std::unique_ptr<SegmentCollector<std::vector<DocAddress>>>(std::make_unique<Seg>(ord));
  }
  LResult<std::vector<DocAddress>> merge_fruits(std::vector<std::vector<DocAddress>> fruits) const override {
    std::vector<DocAddress> all;
    for (auto& f : fruits) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

TEST(Search, NoSegmentsDeletionsAndSchemaCheck) {
  auto empty = testing::searcher_of({});
  query::AllQuery all;
  EXPECT_TRUE(empty.search(all, TopDocs::with_limit(3).value()).value().empty());
  EXPECT_EQ(empty.count(all).value(), 0u);

  auto s0 = std::make_shared<testing::MemSegment>(std::vector<std::vector<std::string>>{{"a"}, {"a"}, {"b"}}, std::vector<DocId>{1});
  auto s1 = std::make_shared<testing::MemSegment>(std::vector<std::vector<std::string>>{{"a"}, {"c"}});
  auto searcher = testing::searcher_of({s0, s1});
  IdsCollector ids;
  // Without scoring, batches skip the deleted document of segment 0.
  auto got = searcher.search(query::TermQuery(testing::body("a"), RecordOption::WithFreqs), ids).value();
  EXPECT_EQ(got, (std::vector<DocAddress>{{0, 0}, {1, 0}}));
  // The set of addresses, on one thread and on a pool: deleted documents left out.
  DocSetCollector set;
  DocAddressSet want = {{0, 0}, {1, 0}};
  EXPECT_EQ(searcher.search(query::TermQuery(testing::body("a"), RecordOption::WithFreqs), set).value(), want);
  auto pool = core::Executor::multi_thread(2, "set-").value();
  auto on_pool = testing::searcher_of({s0, s1}, pool);
  EXPECT_EQ(on_pool.search(query::AllQuery(), set).value(), (DocAddressSet{{0, 0}, {0, 2}, {1, 0}, {1, 1}}));
  ids.fail_schema = true;
  auto bad = searcher.search(all, ids);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Schema error: 'no'");
}

TEST(Executor, PoolKeepsItemOrderAndReportsErrors) {
  auto pool = core::Executor::multi_thread(3, "search-").value();
  EXPECT_FALSE(pool.is_single_thread());
  std::vector<int> items = {5, 1, 4, 2, 3, 0};
  std::mutex mu;
  std::set<std::string> names;
  auto out = pool.map<int>(
      [&](int i) -> LResult<int> {
        std::this_thread::sleep_for(std::chrono::milliseconds(i));
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mu);
        names.insert(name);
        return i * 10;
      },
      items);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (std::vector<int>{50, 10, 40, 20, 30, 0}));
  // Tasks run on the pool's threads or on the waiting caller.
  char self[16] = {};
  pthread_getname_np(pthread_self(), self, sizeof self);
  for (const auto& n : names) EXPECT_TRUE(n == "search-0" || n == "search-1" || n == "search-2" || n == self) << n;

  for (const auto& ex : {core::Executor::single_thread(), pool}) {
    auto none = ex.map<int>([](int) -> LResult<int> { return 1; }, std::vector<int>{});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }

  std::atomic<int> calls = 0;
  auto boom = [&](int i) -> LResult<int> {
    ++calls;
    if (i == 4) return fail(LumbraError::internal("boom"));
    return i;
  };
  auto single = core::Executor::single_thread().map<int>(boom, items);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(calls, 3);
  calls = 0;
  auto err = pool.map<int>(boom, items);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().display(), "Internal error: 'boom'");
  EXPECT_EQ(calls, 6);

  // A task that ends abnormally sends nothing; the map notices the missing result.
  auto lost = pool.map<int>([](int i) -> LResult<int> {
    if (i == 1) throw std::runtime_error("gone");
    return i;
  }, items);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().display(), "Internal error: 'One of the mapped execution failed.'");

  // A map inside a task of a one-thread pool completes: the waiting thread runs the queued tasks.
  auto one = core::Executor::multi_thread(1, "one-").value();
  auto nested = one.map<int>([&](int i) -> LResult<int> {
    auto inner = one.map<int>([](int j) -> LResult<int> { return j + 1; }, std::vector<int>{i, i});
    if (!inner.ok()) return fail(std::move(inner).error());
    return (*inner)[0] + (*inner)[1];
  }, std::vector<int>{1, 2, 3});
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(*nested, (std::vector<int>{4, 6, 8}));

  // One wake-up for the whole batch still reaches every thread: four tasks that each wait for the
  // other three end only if the three pool threads and the caller all hold one at once.
  std::mutex all_mu;
  std::condition_variable all_cv;
  int arrived = 0;
  auto together = pool.map<bool>([&](int) -> LResult<bool> {
    std::unique_lock lock(all_mu);
    ++arrived;
    all_cv.notify_all();
    return all_cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 4; });
  }, std::vector<int>{0, 1, 2, 3});
  ASSERT_TRUE(together.ok());
  EXPECT_EQ(*together, (std::vector<bool>{true, true, true, true}));

  // The same search on three threads gives the single-thread answer.
  std::mt19937 rng(1);
  std::vector<std::shared_ptr<testing::MemSegment>> segs;
  for (int i = 0; i < 3; ++i) segs.push_back(std::make_shared<testing::MemSegment>(testing::random_docs(rng, 300, 6, 20)));
  query::TermQuery q(testing::body("w2"), RecordOption::WithFreqs);
  auto a = testing::searcher_of(segs).search(q, TopDocs::with_limit(10).value()).value();
  auto b = testing::searcher_of(segs, pool).search(q, TopDocs::with_limit(10).value()).value();
  EXPECT_EQ(a, b);
}

// The last owner of a pool may go away inside one of its tasks: that thread leaves the freed pool
// alone and ends.
TEST(Executor, PoolWhoseLastOwnerEndsInItsOwnTask) {
  struct OnExit {
    std::shared_ptr<std::promise<void>> exited;
    ~OnExit() {
      if (exited) exited->set_value();
    }
  };
  auto exited = std::make_shared<std::promise<void>>();
  auto ended = exited->get_future();
  {
    std::shared_ptr<core::ThreadPool> pool = core::ThreadPool::create(2, "last-").value();
    core::ThreadPool* raw = pool.get();
    raw->submit([owner = std::move(pool), exited] {
      thread_local OnExit on_exit;
      on_exit.exited = exited;
    });
  }
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace lumbra
