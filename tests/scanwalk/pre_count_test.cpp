/*
 * Checks how collect_pre_counts joins the threads of start_pre_count and merges their plans with
 * those counted through the callback. Plans come back in root order, whichever way each was
 * counted, and a thread that threw gives the incomplete plan {1, false} in its own slot.
 */
#include "scanner/scan/pre_count.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace tessaro_lib::scanner::scan {
namespace {

using Plan = DirectoryProgressPlan;

TEST(PreCount, ResultsComeInRootOrderAndAFailedThreadGivesOneIncomplete) {
  std::vector<std::optional<PreCountThread>> threads;
  threads.push_back(start_pre_count([] { return Plan{40, true}; }));
  threads.push_back(start_pre_count([]() -> Plan { throw std::runtime_error("walker died"); }));
  threads.push_back(std::nullopt);  // counted on the calling thread
  threads.push_back(start_pre_count([] { return Plan{7, false}; }));
  std::vector<size_t> counted_here;
  const auto plans = collect_pre_counts(4, threads, [&](size_t i) {
    counted_here.push_back(i);
    return Plan{3, true};
  });
  EXPECT_EQ(plans, (std::vector<Plan>{{40, true}, {1, false}, {3, true}, {7, false}}));
  // An empty slot is the sign to count here: slot 2 has no thread, so the callback runs once, with
  // index 2.
  EXPECT_EQ(counted_here, std::vector<size_t>{2});
  for (const auto& t : threads) {
    if (t) {
      EXPECT_FALSE(t->thread.joinable()) << "every thread is joined";
    }
  }
}

TEST(PreCount, OnlyThePairsUpToTheShorterListAreGathered) {
  std::vector<std::optional<PreCountThread>> threads;
  threads.push_back(start_pre_count([] { return Plan{5, true}; }));
  int here = 0;
  // Two roots but one thread slot: index 1 has no pair, so it yields neither a plan nor a callback
  // call.
  const auto plans = collect_pre_counts(2, threads, [&](size_t) {
    ++here;
    return Plan{9, true};
  });
  EXPECT_EQ(plans, (std::vector<Plan>{Plan{5, true}}));
  EXPECT_EQ(here, 0);
}

}  // namespace
}  // namespace tessaro_lib::scanner::scan
