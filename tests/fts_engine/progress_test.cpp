/*
 * Checks the progress figures shown while indexing: how a new snapshot is merged with the previous
 * payload into a new payload, no change or an error text, and how a payload is written as JSON.
 */
#include <gtest/gtest.h>

#include "scanner/indexer/progress.h"

using namespace tessaro_lib::scanner::indexer;
using tessaro_lib::support::Result;

namespace {
// Expects a payload from the merge. Any other outcome is recorded as a failure and a default
// payload returned, so the test goes on without std::get throwing.
FtsProgressPayload merged(const std::optional<FtsProgressPayload>& prev, std::uint64_t pending, std::uint64_t total,
                          bool saving = false) {
  auto r = merge_progress(prev, Result<ProgressSnapshot>(ProgressSnapshot{pending, total, false}), "scan", saving);
  EXPECT_TRUE(std::holds_alternative<FtsProgressPayload>(r));
  return std::holds_alternative<FtsProgressPayload>(r) ? std::get<FtsProgressPayload>(r) : FtsProgressPayload{};
}
}  // namespace

TEST(FtsProgress, BatchGrowsWithThePendingCountAndResetsWhenEmpty) {
  auto p = merged(std::nullopt, 10, 20);
  EXPECT_EQ(p.batch_total, 10u);
  EXPECT_EQ(p.current, 10u);
  p = merged(p, 15, 25);
  EXPECT_EQ(p.batch_total, 15u);
  // The batch total remembers the highest pending count since it was last empty: 10, then 15,
  // still 15 when 12 are left, and 0 once nothing is pending.
  p = merged(p, 12, 25);
  EXPECT_EQ(p.batch_total, 15u);
  p = merged(p, 0, 25);
  EXPECT_EQ(p.batch_total, 0u);
  // With unsigned figures 3 - 5 would be a huge number; the result must be 0.
  EXPECT_EQ(merged(std::nullopt, 5, 3).current, 0u);  // never wraps
}

TEST(FtsProgress, EqualFiguresPublishNothingAndErrorsPassThrough) {
  const auto first = merged(std::nullopt, 0, 0);
  auto same = merge_progress(first, Result<ProgressSnapshot>(ProgressSnapshot{0, 0, false}), "scan", false);
  EXPECT_TRUE(std::holds_alternative<NoChange>(same));
  // A status change alone is a change.
  EXPECT_EQ(merged(first, 0, 0, true).status, "saving");
  auto err = merge_progress(first, Result<ProgressSnapshot>(tessaro_lib::support::err("database is locked")), "scan",
                            false);
  ASSERT_TRUE(std::holds_alternative<std::string>(err));
  EXPECT_EQ(std::get<std::string>(err), "database is locked");
}

TEST(FtsProgress, PayloadKeysInOrderAndTheSystemNotice) {
  // Compared as one exact string, so the order of the keys is checked too.
  EXPECT_EQ(progress_json(system_notice("lumbra_maintenance", true)),
            R"({"current":0,"total":1,"pending_total":1,"filename":"","is_optimization":true,"source":"system",)"
            R"("batch_total":1,"status":"lumbra_maintenance"})");
  EXPECT_EQ(progress_json(system_notice("maintenance_idle", false)),
            R"({"current":1,"total":1,"pending_total":0,"filename":"","is_optimization":false,"source":"system",)"
            R"("batch_total":1,"status":null})");
}
