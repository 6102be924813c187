#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "lumbra/alloc_tests/alloc_hook.h"
#include "lumbra/src/core/executor.h"

namespace lumbra {
namespace {

// A failed allocation anywhere in a map on a pool leaves no task counted or queued: the map throws
// or reports the lost result, and returns, and the pool goes on.
TEST(Executor, AllocationFailureInAMapOnAPool) {
  auto pool = core::Executor::multi_thread(2, "alloc-").value();
  const std::vector<int> items = {1, 2, 3, 4, 5, 6};
  auto twice = [](int i) -> LResult<int> { return 2 * i; };
  size_t thrown = 0;
  for (long k = 0;; ++k) {
    bool threw = false;
    std::optional<LResult<std::vector<int>>> out;
    alloc_hook::allocations_before_failure = k;
    try {
      out.emplace(pool.map<int>(twice, items));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = alloc_hook::allocations_before_failure < 0;
    alloc_hook::allocations_before_failure = -1;
    if (!failed) {
      ASSERT_TRUE(out && out->ok());
      EXPECT_EQ(**out, (std::vector<int>{2, 4, 6, 8, 10, 12}));
      break;
    }
    // Otherwise the failure hit a task, whose result the map reports missing, or a retried step.
    if (threw) ++thrown;
  }
  EXPECT_GT(thrown, 0u);
  auto after = pool.map<int>(twice, items);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, (std::vector<int>{2, 4, 6, 8, 10, 12}));
}

}  // namespace
}  // namespace lumbra
