// The watcher's single-row reads: typed columns, NULLs, missing rows and a wrong statement.
#include "fixture.h"
#include "scanner/admission_reads.h"
#include "scanner/watcher/statements.h"

namespace watcher_test {

// Both tests prepare the scanner's own SQL on the fixture's connection, hand the statements to
// their typed read functions and change rows between calls, so the order of the exec calls decides
// what is expected. Three outcomes are kept apart: a value, an error whose is_no_rows() is true,
// and an error whose is_no_rows() is false.
TEST_F(WatcherDb, HotPathReadsTellMissingRowsFromValuesAndRefuseWrongStatements) {
  auto st = [&](const char* text) { return std::move(conn().prepare(text)).value(); };
  auto scan = st(w::kActiveScanSql);
  auto row = w::read_active_scan(scan, dir_id);
  ASSERT_TRUE(row.ok()) << row.error();
  // No job is linked yet, so the nullable column comes back as an empty optional, not as 0, and
  // the row itself still counts as found.
  EXPECT_EQ(*row, std::make_tuple(std::optional<int64_t>(), int64_t{1}));
  auto job_st = st(w::kActiveScanJobIdSql);
  // The same unlinked directory gives no rows here, where the read above gives a row with an empty
  // optional, so absence is tested differently for the two.
  EXPECT_TRUE(w::read_active_scan_job_id(job_st, dir_id).error_info().is_no_rows()) << "no job holds it";
  exec("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, status, phase, generation, payload_json) "
       "VALUES ('r', 'directory_scan', 'directory', ?1, ?2, 'running', 'scanning', 1, '{}')",
       {dir_id, tree.string()});
  // Read before any other insert on this connection, which would replace the value.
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
  // Only one value is supplied for two parameters. Left unbound, ?2 would be NULL, path = NULL
  // would match nothing, and the mistake would pass for a missing directory.
  EXPECT_FALSE(refused.error_info().is_no_rows());
}

TEST_F(WatcherDb, AdmissionReadsSkipDisabledDirectoriesAndCheckEveryColumn) {
  auto st = [&](const char* text) { return std::move(conn().prepare(text)).value(); };
  namespace sc = tessaro_lib::scanner;
  auto dir = st(sc::kEnabledDirectorySql);
  auto d = sc::read_enabled_directory(dir, dir_id);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->path, tree.string());
  EXPECT_EQ(d->current_generation, 1);
  EXPECT_FALSE(d->active_scan_job_id);
  exec("UPDATE scan_directories SET enabled = 0 WHERE id = ?1", {dir_id});
  // The row still exists, but a disabled directory is reported just like a missing one.
  EXPECT_TRUE(sc::read_enabled_directory(dir, dir_id).error_info().is_no_rows());

  exec("INSERT INTO files (id, path, filename, file_hash, size, created_at, modified_at, accessed_at, can_analyze, "
       "status, state_version, managed_dir_id) VALUES "
       "(5, '/x/a.txt', 'a.txt', '', 7, 1, 2, 3, 2, 'active', 4, NULL), "
       "(6, '/x/b.txt', 'b.txt', '', 0, 0, 0, 0, 0, 'deleted', 1, 1)");
  auto row = st(sc::kFileRowByPathSql);
  auto a = sc::read_file_row_by_path(row, "/x/a.txt");
  ASSERT_TRUE(a.ok()) << a.error();
  // The three times are 1, 2 and 3 so that swapped columns would show, and a stored can_analyze of
  // 2 must read as true.
  EXPECT_EQ(std::make_tuple(a->id, a->size, a->created_at, a->modified_at, a->accessed_at, a->can_analyze, a->status),
            std::make_tuple(int64_t{5}, int64_t{7}, int64_t{1}, int64_t{2}, int64_t{3}, true, std::string("active")));
  EXPECT_FALSE(a->managed_dir_id);
  EXPECT_EQ(sc::read_file_row_by_path(row, "/x/b.txt")->status, "deleted") << "any status";
  EXPECT_TRUE(sc::read_file_row_by_path(row, "/x/none").error_info().is_no_rows());
  exec("UPDATE files SET size = 'big' WHERE id = 5");  // not an integer
  auto bad_size = sc::read_file_row_by_path(row, "/x/a.txt");
  ASSERT_FALSE(bad_size.ok());
  // Reporting the text size as no rows would make an existing file look absent.
  EXPECT_FALSE(bad_size.error_info().is_no_rows());

  auto version = st(sc::kFileStateVersionSql);
  EXPECT_EQ(*sc::read_file_state_version(version, 5), 4);
  EXPECT_TRUE(sc::read_file_state_version(version, 99).error_info().is_no_rows());
  auto exists = st(w::kActiveFileExistsSql);
  EXPECT_EQ(*w::active_file_exists(exists, "/x/a.txt"), 1);
  // Row 6 is deleted, so this lookup misses it although read_file_row_by_path found it above.
  EXPECT_TRUE(w::active_file_exists(exists, "/x/b.txt").error_info().is_no_rows());
}

}  // namespace watcher_test
