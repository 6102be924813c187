// The pipeline's side: staged claim candidates, source classes and files found missing.
#include <fstream>

#include "fixture.h"
#include "scanner/indexer/task_selection.h"

namespace fts_queue_test {
namespace {

namespace ix = tessaro_lib::scanner::indexer;
using Pipeline = QueueDb;

TEST(SourceClass, FollowsTheSourceAndAnEarlierError) {
  using C = ix::TaskSourceClass;
  struct Case {
    const char* source;
    bool error;
    C cls;
  } cases[] = {{"ocr_projection", true, C::ProjectionOrRebuild},  {"manual_rebuild", true, C::AfterError},
               {"ocr_projection", false, C::ProjectionOrRebuild}, {"manual_rebuild", false, C::ProjectionOrRebuild},
               {"text_classifier_rebuild", false, C::ContentRefresh}, {"watcher_content_changed", false, C::ContentRefresh},
               {"manual_rebuild_retry", false, C::ContentRefresh},   {"scan", false, C::Ordinary},
               {"Scan_Modified", false, C::Ordinary},                 {"fts_extract", false, C::Ordinary}};
  for (const auto& c : cases) EXPECT_EQ(ix::classify_task_source(c.source, c.error), c.cls) << c.source;
}

TEST_F(Pipeline, DeletionsComeFirstThenMetadataThenContent) {
  int64_t d1 = file("d1.txt", 1, "pending_delete", "scan", 300);
  int64_t d2 = file("d2.txt", 1, "pending_delete", "scan", 200);
  exec("UPDATE files SET status = 'deleted' WHERE id IN (?1, ?2)", {d1, d2});
  std::vector<int64_t> scans;
  for (int k = 0; k < 5; ++k) scans.push_back(file("s" + std::to_string(k) + ".txt", 1, "pending", "scan", 500 - k));
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL WHERE source = 'scan' AND status = 'pending'");
  int64_t content = file("c.txt", 1, "pending", "manual_reanalysis", 1);

  auto three = ix::select_claim_candidates(conn(), 3);
  ASSERT_TRUE(three.ok()) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].file_id, d2);
  EXPECT_EQ((*three)[1].file_id, d1);
  EXPECT_EQ((*three)[2].file_id, scans[4]);  // the oldest scan task
  EXPECT_TRUE((*three)[2].needs_metadata_visibility);
  EXPECT_FALSE((*three)[0].needs_metadata_visibility);

  auto all = ix::select_claim_candidates(conn(), 50);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 8u);
  EXPECT_EQ(all->back().file_id, content);
  EXPECT_TRUE(ix::select_claim_candidates(conn(), 0)->empty());
  auto peek = ix::peek_delete_candidates(conn(), 10);
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(peek->size(), 2u);
}

TEST_F(Pipeline, PriorityContentRespectsAnalysis) {
  int64_t rebuild_image = file("a.png", 1, "pending", "manual_rebuild", 10);
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {rebuild_image});
  int64_t ocr = file("b.png", 1, "pending", "ocr_projection", 30);
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {ocr});
  int64_t plain = file("c.txt", 1, "pending", "scan", 5);
  int64_t rebuild = file("d.txt", 1, "pending", "manual_rebuild", 40);
  auto rows = ix::select_claim_candidates(conn(), 10);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::vector<int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.file_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{ocr, rebuild, plain}));
}

TEST_F(Pipeline, AFileGoneFromAReadableDirectoryIsRetired) {
  int64_t gone = file("gone.txt", 3);
  int64_t here = file("here.txt", 3);
  std::ofstream(root() / "here.txt") << "x";
  exec("INSERT OR IGNORE INTO tags (name) VALUES ('kept')");
  exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags WHERE name = 'kept'", {gone});

  ASSERT_TRUE(ix::confirm_physical_missing(gone, dir, 3).ok());
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {gone}), "deleted");
  EXPECT_EQ(text("SELECT deleted_reason FROM files WHERE id = ?1", {gone}), "physical_missing");
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {gone}), 4);
  EXPECT_EQ(task_status(gone), "pending_delete");
  EXPECT_EQ(col(gone, "source"), "fts_extract");
  EXPECT_EQ(col(gone, "observed_file_state_version"), "4");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {gone}), 0);

  // Present, at another version, or without a version: nothing is retired.
  EXPECT_EQ(ix::confirm_physical_missing(here, dir, 3).error(), "FTS_ADMISSION_PLAN_STALE");
  int64_t again = file("again.txt", 3);
  EXPECT_TRUE(ix::confirm_physical_missing(again, dir, 2).ok());
  EXPECT_TRUE(ix::confirm_physical_missing(again, dir, std::nullopt).ok());
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {again}), "active");

  // A directory that cannot be listed is an error, and the file stays.
  exec("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {(root() / "unplugged").string()});
  int64_t unplugged = conn().last_insert_rowid();
  auto err = ix::confirm_physical_missing(again, unplugged, 3);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {again}), "active");
}

TEST_F(Pipeline, SettlingPlansSkipsRowsThatMovedOn) {
  int64_t a = file("a.txt", 1);
  int64_t b = file("b.txt", 1);
  std::vector<ix::PhysicalMissingPlan> plans{{"active", a, dir, 1}, {"active", b, dir, 1}};
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {b});
  ASSERT_TRUE(ix::settle_physical_missing_plans(conn(), plans).ok());
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {a}), "deleted");
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {b}), "active");
  EXPECT_EQ(*ix::query_count(conn(), "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending_delete'"), 1);
}

}  // namespace
}  // namespace fts_queue_test
