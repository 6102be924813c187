#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "lumbra/src/index/index.h"
#include "lumbra/tests/reader_test_util.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using index::Index;
using index::ReloadPolicy;
using index::Searcher;
using index::SearcherGeneration;
using lumbra::testing::eventually;
using lumbra::testing::TempDir;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

bool some_thread_named(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

// Records what the reader asks of it; can be told to fail or to wait for its peers.
class RecordingWarmer final : public index::Warmer {
 public:
  LResult<void> warm(const std::shared_ptr<const Searcher>& s) override {
    std::unique_lock lk(mu);
    warmed.push_back(s->generation().generation_id());
    threads.insert(std::this_thread::get_id());
    names.insert(thread_name());
    if (reader && reader->searcher().get() == s.get()) published_early = true;
    if (rendezvous) {
      lk.unlock();
      std::unique_lock r(*rendezvous->mu);
      ++*rendezvous->arrived;
      rendezvous->cv->notify_all();
      rendezvous->cv->wait_for(r, std::chrono::seconds(5), [&] { return rendezvous->arrived->load() >= rendezvous->expected; });
      r.unlock();
      // Every warmer of this run is in progress, so the whole pool exists; a pool thread names
      // itself when it first runs, which may come a moment later.
      auto count_pool = [&] {
        int n = 0;
        for (int i = 0; i < rendezvous->expected; ++i) n += some_thread_named("lumbra-warm-" + std::to_string(i));
        return n;
      };
      eventually([&] { return count_pool() == rendezvous->expected; }, std::chrono::milliseconds(2000));
      pool_seen = count_pool();
      lk.lock();
    }
    if (fail_warm) return fail(LumbraError::invalid_argument("warm failed"));
    return {};
  }
  void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::lock_guard lk(mu);
    if (throw_in_gc) {
      throw_in_gc = false;
      throw std::runtime_error("gc broke");
    }
    std::set<uint64_t> ids;
    for (const auto& g : live) ids.insert(g->generation_id());
    collected.push_back(ids);
  }
  struct Rendezvous {
    std::mutex* mu;
    std::condition_variable* cv;
    std::atomic<int>* arrived;
    int expected;
  };

  std::mutex mu;
  std::vector<uint64_t> warmed;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  std::vector<std::set<uint64_t>> collected;
  const index::IndexReader* reader = nullptr;
  bool published_early = false;
  int pool_seen = 0;
  bool fail_warm = false;
  bool throw_in_gc = false;
  std::optional<Rendezvous> rendezvous;
};

std::vector<std::weak_ptr<index::Warmer>> weak(const std::vector<std::shared_ptr<RecordingWarmer>>& ws) {
  return {ws.begin(), ws.end()};
}

class ReaderWarming : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.emplace(Index::create_in_dir(dir_.path(), lumbra::testing::stored_body_schema()).value());
    auto w = index_->writer_with_num_threads(1, 20'000'000).value();
    ASSERT_TRUE(w->add_document(lumbra::testing::body_doc("warm me")).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  LResult<index::IndexReader> build(const std::vector<std::shared_ptr<RecordingWarmer>>& ws, uint64_t threads) {
    return index_->reader_builder().reload_policy(ReloadPolicy::Manual).warmers(weak(ws)).num_warming_threads(threads).try_into();
  }
  TempDir dir_;
  std::optional<Index> index_;
};

TEST_F(ReaderWarming, WithoutLiveWarmersNothingStarts) {
  auto none = build({}, 1).value();
  ASSERT_TRUE(none.reload().ok());
  EXPECT_FALSE(none.warming_state().gc_thread_started());
  EXPECT_TRUE(none.warming_state().warmed_generation_ids().empty());

  std::vector<std::shared_ptr<RecordingWarmer>> gone = {std::make_shared<RecordingWarmer>()};
  auto builder = index_->reader_builder().reload_policy(ReloadPolicy::Manual).warmers(weak(gone));
  gone.clear();
  auto reader = builder.try_into().value();
  EXPECT_EQ(reader.warming_state().num_registered_warmers(), 0u);
  EXPECT_FALSE(reader.warming_state().gc_thread_started());
  EXPECT_TRUE(reader.warming_state().warmed_generation_ids().empty());
}

TEST_F(ReaderWarming, WarmersRunBeforePublicationOnTheCallerOrAPool) {
  // One warmer and four threads: one warming thread is enough, the caller's.
  auto one = std::make_shared<RecordingWarmer>();
  auto reader = build({one}, 4).value();
  one->reader = &reader;
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(one->warmed, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(one->threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_FALSE(one->published_early);
  EXPECT_EQ(reader.warming_state().warmed_generation_ids(), (std::set<uint64_t>{0, 1}));
  EXPECT_TRUE(reader.warming_state().gc_thread_started());

  // Three warmers and four threads: a pool of three, each warmer on its own thread (the
  // waiting caller may take one of the queued warmers itself).
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> arrived{0};
  std::vector<std::shared_ptr<RecordingWarmer>> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back(std::make_shared<RecordingWarmer>());
    three.back()->rendezvous = RecordingWarmer::Rendezvous{&mu, &cv, &arrived, 3};
  }
  auto pooled = build(three, 4);
  ASSERT_TRUE(pooled.ok()) << pooled.error().display();
  std::set<std::thread::id> threads;
  for (auto& w : three) {
    EXPECT_EQ(w->warmed, (std::vector<uint64_t>{0}));
    EXPECT_EQ(w->pool_seen, 3);
    threads.insert(w->threads.begin(), w->threads.end());
    // A warmer may also run on the caller, which waits for the pool meanwhile.
    if (w->threads.count(std::this_thread::get_id()) == 0) {
      for (const auto& n : w->names) EXPECT_EQ(n.rfind("lumbra-warm-", 0), 0u) << n;
    }
  }
  // They ran at the same time, so on three different threads.
  EXPECT_EQ(threads.size(), 3u);
  // The pool is joined before the build returns, but a joined thread can stay listed in
  // /proc/self/task for a moment after its join: wait for it to go.
  EXPECT_TRUE(eventually([] { return !some_thread_named("lumbra-warm-2"); }));
}

TEST_F(ReaderWarming, FailedWarmingKeepsThePreviousSearcher) {
  // One warming thread: the first failure stops the run.
  std::vector<std::shared_ptr<RecordingWarmer>> two = {std::make_shared<RecordingWarmer>(), std::make_shared<RecordingWarmer>()};
  auto reader = build(two, 1).value();
  auto before = reader.searcher();
  two[0]->fail_warm = true;
  auto r = reader.reload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "An invalid argument was passed: 'warm failed'");
  EXPECT_EQ(two[1]->warmed, (std::vector<uint64_t>{0}));
  EXPECT_EQ(reader.searcher().get(), before.get());
  // The failed build used up generation 1.
  two[0]->fail_warm = false;
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher()->generation().generation_id(), 2u);

  // A pool runs every warmer even when one fails, then reports the failure.
  std::vector<std::shared_ptr<RecordingWarmer>> three;
  for (int i = 0; i < 3; ++i) three.push_back(std::make_shared<RecordingWarmer>());
  three[1]->fail_warm = true;
  auto failed = build(three, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "An invalid argument was passed: 'warm failed'");
  for (auto& w : three) EXPECT_EQ(w->warmed.size(), 1u);
}

TEST_F(ReaderWarming, DeadGenerationsAreCollected) {
  lumbra::testing::LogCapture logs("lumbra::reader::warming");
  auto first = std::make_shared<RecordingWarmer>();
  auto second = std::make_shared<RecordingWarmer>();
  auto reader = build({first, second}, 1).value();
  EXPECT_TRUE(eventually([] { return some_thread_named("lumbra-warm-gc"); }));
  auto held = reader.searcher();
  ASSERT_TRUE(reader.reload().ok());
  // Every warmed generation is still held: nothing to tell the warmers.
  reader.warming_state().gc_pass();
  EXPECT_TRUE(first->collected.empty());

  // The failure of one pass is logged; the next tick goes on and finishes the collection.
  {
    std::lock_guard lk(first->mu);
    first->throw_in_gc = true;
  }
  held.reset();
  EXPECT_TRUE(eventually([&] { return logs.any_starting_with(log::Level::Error, "Panic in Warmer GC "); }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(second->mu);
    return !second->collected.empty();
  }));
  {
    std::lock_guard lk(second->mu);
    EXPECT_EQ(second->collected.back(), (std::set<uint64_t>{1}));
  }
  EXPECT_EQ(reader.warming_state().warmed_generation_ids(), (std::set<uint64_t>{1}));
}

// The watch registration is the only thing keeping an on-commit reader's state: once the reader
// is dropped, commits no longer reload (or warm) anything.
TEST_F(ReaderWarming, DroppedOnCommitReaderStopsReloading) {
  auto warmer = std::make_shared<RecordingWarmer>();
  auto count = [&] {
    std::lock_guard lk(warmer->mu);
    return warmer->warmed.size();
  };
  auto w = index_->writer_with_num_threads(1, 20'000'000).value();
  {
    auto reader = index_->reader_builder().warmers(weak({warmer})).try_into().value();
    const size_t first = count();
    ASSERT_TRUE(w->add_document(lumbra::testing::body_doc("more")).ok());
    ASSERT_TRUE(w->commit().ok());
    EXPECT_TRUE(eventually([&] { return count() > first && reader.searcher()->num_docs() == 2; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t after_drop = count();
  ASSERT_TRUE(w->add_document(lumbra::testing::body_doc("unseen")).ok());
  ASSERT_TRUE(w->commit().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(count(), after_drop);
}

}  // namespace
}  // namespace lumbra
