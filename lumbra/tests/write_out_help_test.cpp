#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lumbra/src/indexer/write_out_help.h"

using namespace lumbra;

namespace {
// Idle threads helping until the test is done with them.
struct Helpers {
  explicit Helpers(indexer::WriteOutHelp& h, int n) : help(h) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { help.help_until([this] { return done; }); });
  }
  ~Helpers() {
    help.update([this] { done = true; });
    for (auto& t : threads) t.join();
  }
  indexer::WriteOutHelp& help;
  bool done = false;
  std::vector<std::thread> threads;
};
}  // namespace

// Runs are encoded once each, on whatever thread, and added in order on the caller's; a run an
// encoder threw on is encoded again by the caller; a failed add ends the job with no encode
// left running.
TEST(WriteOutHelpTest, EncodesEachRunOnceAndAddsThemInOrder) {
  indexer::WriteOutHelp help;
  Helpers helpers(help, 3);
  constexpr size_t kRuns = 40;
  std::vector<std::atomic<int>> encoded(kRuns);
  std::atomic<int> threw{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helped{false};
  std::vector<size_t> added;
  auto encode = [&](size_t k) {
    if (std::this_thread::get_id() != caller) helped = true;
    // Run 5 fails once wherever it runs first.
    if (k == 5 && threw.fetch_add(1) == 0) throw std::runtime_error("once");
    encoded[k].fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  auto add = [&](size_t k) -> LResult<void> {
    EXPECT_EQ(encoded[k].load(), 1) << k;
    added.push_back(k);
    return {};
  };
  ASSERT_TRUE(help.run(kRuns, encode, add).ok());
  std::vector<size_t> want(kRuns);
  for (size_t k = 0; k < kRuns; ++k) want[k] = k;
  EXPECT_EQ(added, want);
  for (size_t k = 0; k < kRuns; ++k) EXPECT_EQ(encoded[k].load(), 1) << k;
  EXPECT_TRUE(helped.load());

  std::atomic<int> running{0};
  size_t adds = 0;
  auto slow = [&](size_t) {
    running.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running.fetch_sub(1);
  };
  auto fails = [&](size_t k) -> LResult<void> {
    ++adds;
    if (k == 2) return fail(LumbraError::invalid_argument("disk full"));
    return {};
  };
  auto r = help.run(kRuns, slow, fails);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(adds, 3u);
}

// The owner's side work is done whole, part by part on its own thread, beside the runs or after
// them when there are none; its failure ends the job as a failed add does.
TEST(WriteOutHelpTest, SideWorkIsDoneWholeOnTheCallersThread) {
  indexer::WriteOutHelp help;
  Helpers helpers(help, 3);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> running{0};
  auto encode = [&](size_t) {
    running.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    running.fetch_sub(1);
  };
  auto add = [](size_t) -> LResult<void> { return {}; };
  for (const size_t runs : {size_t{0}, size_t{1}, size_t{20}}) {
    SCOPED_TRACE(runs);
    int parts = 0;
    auto side = [&]() -> LResult<bool> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      return ++parts < 10;
    };
    ASSERT_TRUE(help.run(runs, encode, add, side).ok());
    EXPECT_EQ(parts, 10);
  }
  int parts = 0;
  auto fails = [&]() -> LResult<bool> {
    if (++parts == 3) return fail(LumbraError::invalid_argument("disk full"));
    return true;
  };
  auto r = help.run(20, encode, add, fails);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(running.load(), 0);
}

// With `direct`, every run reaches the files once, in order, on the caller's thread: written
// there directly, or encoded (by anyone) and added; a run written directly is never encoded.
// Alone, the caller writes every run directly. A failed direct write ends the job as a failed
// add does.
TEST(WriteOutHelpTest, DirectRunsAreWrittenInOrderInPlaceOfEncodeAndAdd) {
  constexpr size_t kRuns = 40;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> want(kRuns);
  for (size_t k = 0; k < kRuns; ++k) want[k] = k;
  auto side = []() -> LResult<bool> { return false; };
  for (const int helper_threads : {0, 3}) {
    SCOPED_TRACE(helper_threads);
    indexer::WriteOutHelp help;
    Helpers helpers(help, helper_threads);
    std::vector<std::atomic<int>> encoded(kRuns);
    std::vector<size_t> written;
    std::vector<bool> direct_ones(kRuns, false);
    auto encode = [&](size_t k) {
      encoded[k].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    auto add = [&](size_t k) -> LResult<void> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(encoded[k].load(), 1) << k;
      written.push_back(k);
      return {};
    };
    auto direct = [&](size_t k) -> LResult<void> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      direct_ones[k] = true;
      written.push_back(k);
      return {};
    };
    ASSERT_TRUE(help.run(kRuns, encode, add, side, direct).ok());
    EXPECT_EQ(written, want);
    for (size_t k = 0; k < kRuns; ++k) {
      EXPECT_EQ(encoded[k].load() + (direct_ones[k] ? 1 : 0), 1) << k;
      if (helper_threads == 0) {
        EXPECT_TRUE(direct_ones[k]) << k;
      }
    }
  }
  indexer::WriteOutHelp help;
  size_t tries = 0;
  auto encode = [](size_t) {};
  auto add = [](size_t) -> LResult<void> { return {}; };
  auto fails = [&](size_t) -> LResult<void> {
    ++tries;
    return fail(LumbraError::invalid_argument("disk full"));
  };
  ASSERT_FALSE(help.run(kRuns, encode, add, side, fails).ok());
  EXPECT_EQ(tries, 1u);
}
