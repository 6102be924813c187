// The watcher's single-row reads: typed columns, NULLs, missing rows and a wrong statement.
#include "fixture.h"
#include "scanner/watcher/statements.h"

namespace watcher_test {

TEST_F(WatcherDb, HotPathReadsTellMissingRowsFromValuesAndRefuseWrongStatements) {
  auto st = [&](const char* text) { return std::move(conn().prepare(text)).value(); };
  auto scan = st(w::kActiveScanSql);
  auto row = w::read_active_scan(scan, dir_id);
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(*row, std::make_tuple(std::optional<int64_t>(), int64_t{1}));
  auto job_st = st(w::kActiveScanJobIdSql);
  EXPECT_TRUE(w::read_active_scan_job_id(job_st, dir_id).error_info().is_no_rows()) << "no job holds it";
  exec("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, status, phase, generation, payload_json) "
       "VALUES ('r', 'directory_scan', 'directory', ?1, ?2, 'running', 'scanning', 1, '{}')",
       {dir_id, tree.string()});
  const int64_t job = conn().last_insert_rowid();
  exec("UPDATE scan_directories SET active_scan_job_id = ?1 WHERE id = ?2", {job, dir_id});
  auto again = st(w::kDispatchActiveScanSql);
  EXPECT_EQ(std::get<0>(*w::read_active_scan(again, dir_id)), job);
  EXPECT_EQ(*w::read_active_scan_job_id(job_st, dir_id), job) << "the statement is reset after each read";
  auto gen = st(w::kCurrentGenerationSql);
  EXPECT_TRUE(w::read_current_generation(gen, dir_id + 100).error_info().is_no_rows());

  exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, status, state_version) "
       "VALUES (5, '/x/a.txt', 'a.txt', '', 0, 0, 0, 'active', 3), (6, '/x/b.txt', 'b.txt', '', 0, 0, 0, 'deleted', 1)");
  auto file = st(w::kActiveFileByPathSql);
  EXPECT_EQ(*w::read_active_file_by_path(file, "/x/a.txt"), std::make_tuple(int64_t{5}, std::string("active"), int64_t{3}));
  EXPECT_TRUE(w::read_active_file_by_path(file, "/x/b.txt").error_info().is_no_rows());
  // A value of another storage type is an error, not a zero.
  exec("UPDATE scan_directories SET current_generation = 'x' WHERE id = ?1", {dir_id});
  EXPECT_FALSE(w::read_current_generation(gen, dir_id).ok());
  // A statement with another parameter count is refused before it runs.
  auto two = st("SELECT current_generation FROM scan_directories WHERE id = ?1 AND path = ?2");
  auto refused = w::read_current_generation(two, dir_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error_info().is_no_rows());
}

}  // namespace watcher_test
