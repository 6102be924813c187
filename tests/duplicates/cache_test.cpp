// The cache database: schema and migration, the start-up reset, the one-row reads, runs and the
// hash cache, listings, selections, retention rules and the deletion bookkeeping.
#include <sqlite3.h>

#include "fixture.h"

namespace duptest {
namespace {

using tessaro_lib::records::DuplicateSelectionState;

// Defaults give the two times the same value, so members built without times tie under a
// time-based rule and the choice falls to their ordinal. The ordinal is left for group() to set,
// and the size of 1000 is a filler that group() overwrites.
dc::DuplicateFileInput member(std::int64_t id, std::string path, std::int64_t created = 100, std::int64_t modified = 100,
                              std::string ext = "bin") {
  dc::DuplicateFileInput m;
  m.file_id = id;
  m.path = std::move(path);
  m.filename = "f" + std::to_string(id);
  m.extension = std::move(ext);
  m.size = 1000;
  m.created_at = created;
  m.modified_at = modified;
  m.state_version = 1;
  return m;
}

// Takes the members by value so it can rewrite them: position in the list becomes the ordinal and
// the group's size goes onto each member. The order of the list therefore matters in tests about
// ties and file pages.
dc::DuplicateGroupInput group(std::string hash, std::int64_t size, std::vector<dc::DuplicateFileInput> members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i].ordinal = static_cast<std::int64_t>(i);
    members[i].size = size;
  }
  return dc::DuplicateGroupInput{std::move(hash), std::move(members), size};
}

// A built and activated result holding the groups; its id.
std::int64_t make_result(sql::Connection& c, const std::vector<dc::DuplicateGroupInput>& groups) {
  // Checks here use EXPECT because GoogleTest's ASSERT macros return without a value, which does
  // not compile in a function returning an id.
  auto run = dc::begin_building_run(c);
  EXPECT_TRUE(run.ok());
  for (const auto& g : groups) EXPECT_TRUE(dc::insert_group(*run, c, g).ok());
  auto s = dc::activate_run(*run, c);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return *run;
}

// Three groups: A (3 files, 1000 B), B (2 images, 500 B), C (2 documents, 300 B).
std::int64_t three_groups(sql::Connection& c) {
  // File ids 1 to 7 are not reused between groups, so a bare file id names one member of the run.
  // Reclaimable sizes are 2000, 500 and 300: each group's size times its file count less one. B
  // has created_at 0, which forces the fallback to modified_at, and spells its extension in two
  // cases.
  return make_result(c, {group("A", 1000, {member(1, "/x/a1"), member(2, "/x/aa2"), member(3, "/x/a3")}),
                         group("B", 500, {member(4, "/x/b1.PNG", 0, 50, "PNG"), member(5, "/x/b2", 0, 60, "png")}),
                         group("C", 300, {member(6, "/x/c1", 10, 0, "docx"), member(7, "/x/c2", 20, 0, "docx")})});
}

// Sorted by id, so a test can compare the whole selection with a literal list whatever order the
// files were selected in. A failed query is reported as a test failure and yields an empty list.
std::vector<std::int64_t> selected(sql::Connection& c, std::int64_t run) {
  auto r = sql::query_all<std::int64_t>(c, "SELECT file_id FROM duplicate_selections WHERE run_id=?1 ORDER BY file_id",
                                        {run}, [](sql::Statement& s) { return s.get_i64(0); });
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<std::int64_t>{};
}

// Runs the start-up path with no cache file present, so directory, schema and counters all have to
// come from the reset itself.
TEST_F(DupTest, FreshStartCreatesWalCacheAndFirstSummary) {
  ASSERT_TRUE(dc::reset_duplicate_runtime_state().ok());
  ASSERT_TRUE(fs::exists(dir / "data" / "duplicate-cache.db"));
  auto c = write_conn();
  EXPECT_EQ(*sql::query_text(c, "PRAGMA journal_mode"), "wal");
  // The six are the meta, runs, groups, files, selections and hash_cache tables that the tests
  // below query. A new table with this prefix changes the count.
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE 'duplicate_%'"), 6);
  auto rc = dc::open_read_connection();
  ASSERT_TRUE(rc.ok());
  auto s = dc::read_active_run(*rc);
  ASSERT_TRUE(s.ok());
  // Compares the serialized text, which pins field names, field order and the nulls as well as the
  // values. The revision is 0 but the selection revision is 1, since a start-up reset raises the
  // selection counter alone.
  EXPECT_EQ(tessaro_lib::support::json::write(*s),
            R"({"result_id":null,"completed_at":null,"revision":0,"selection_revision":1,"group_count":0,)"
            R"("file_count":0,"reclaimable_size":0,"selected_count":0,"fully_selected_group_count":0})");
  EXPECT_FALSE(rc->execute("DELETE FROM duplicate_meta").ok()) << "the read connection refuses writes";
}

// Builds a cache with the earlier table layout by hand, then lets ensure_schema() bring it up to
// date. The rows and both counters have to survive, so a migration that recreated the tables would
// fail here.
TEST_F(DupTest, OlderCacheGainsStateVersionAndKeepsCounters) {
  fs::create_directories(dir / "data");
  {
    // The inner block ends this connection's life before ensure_schema() runs, so the migration
    // works on a file that the test no longer holds open.
    auto c = sql::Connection::open((dir / "data" / "duplicate-cache.db").string(), sql::kOpenPooled);
    ASSERT_TRUE(c.ok());
    // duplicate_files lacks the state_version and file_stamp columns here, and the hash cache and
    // selection tables are absent altogether. The migration thus has to add columns to one table
    // and create others. Counters 7 and 9 differ from a fresh cache's 0 and 1, so a reset counter
    // would show.
    ASSERT_TRUE(c->execute_batch(
                     "CREATE TABLE duplicate_meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                     "INSERT INTO duplicate_meta VALUES('revision',7),('selection_revision',9);"
                     "CREATE TABLE duplicate_runs(id INTEGER PRIMARY KEY AUTOINCREMENT, status TEXT NOT NULL, "
                     "started_at INTEGER NOT NULL, completed_at INTEGER, group_count INTEGER NOT NULL DEFAULT 0, "
                     "file_count INTEGER NOT NULL DEFAULT 0, reclaimable_size INTEGER NOT NULL DEFAULT 0);"
                     "CREATE TABLE duplicate_groups(run_id INTEGER NOT NULL, hash TEXT NOT NULL, file_size INTEGER "
                     "NOT NULL, file_count INTEGER NOT NULL, reclaimable_size INTEGER NOT NULL, icon_type TEXT NOT "
                     "NULL, PRIMARY KEY(run_id, hash));"
                     "CREATE TABLE duplicate_files(run_id INTEGER NOT NULL, group_hash TEXT NOT NULL, file_id INTEGER "
                     "NOT NULL, ordinal INTEGER NOT NULL, path TEXT NOT NULL, filename TEXT NOT NULL, extension TEXT "
                     "NOT NULL, size INTEGER NOT NULL, created_at INTEGER NOT NULL, modified_at INTEGER NOT NULL, "
                     "icon_type TEXT NOT NULL, PRIMARY KEY(run_id, file_id));"
                     "INSERT INTO duplicate_runs(status, started_at) VALUES('active', 1);"
                     "INSERT INTO duplicate_groups VALUES(1,'h',5,2,5,'file');"
                     "INSERT INTO duplicate_files VALUES(1,'h',1,0,'/a','a','',5,0,0,'file'),"
                     "(1,'h',2,1,'/b','b','',5,0,0,'file');")
                    .ok());
  }
  ASSERT_TRUE(dc::ensure_schema().ok());
  // Both old file rows must still be there, carrying -1 as their version and NULL as their stamp,
  // because the old layout recorded neither.
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_files WHERE state_version=-1 AND file_stamp IS NULL"), 2);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM pragma_table_info('duplicate_hash_cache') WHERE name='file_stamp'"), 1);
  EXPECT_EQ(cache_i64("SELECT value FROM duplicate_meta WHERE key='revision'"), 7);
  EXPECT_EQ(cache_i64("SELECT value FROM duplicate_meta WHERE key='selection_revision'"), 9);
}

// The cache holds only what can be worked out again: a damaged file is moved aside (what it still
// holds salvaged) and a sound one takes its place, instead of every duplicate search failing with
// "file is not a database" until someone deletes it. Once as garbage, once cut short after its
// pages were written.
TEST_F(DupTest, ADamagedCacheFileIsMovedAsideAndASoundOneMadeInItsPlace) {
  // Each pass has its own data directory, so the count of files moved aside starts from zero both
  // times.
  for (const bool garbage : {true, false}) {
    SCOPED_TRACE(garbage ? "garbage" : "cut short");
    const fs::path data = dir / (garbage ? "garbage" : "cut");
    // Copies the installed locations and changes just the data directory, leaving the other paths
    // of the fixture in force.
    auto loc = database::current_locations();
    loc.data_dir = data;
    database::install_locations(loc);
    fs::create_directories(data);
    const fs::path cache = data / "duplicate-cache.db";
    if (garbage) {
      // 300 bytes without the header that SQLite expects at the start of a database. The stream is
      // a temporary, so it is flushed and closed at the end of this statement.
      std::ofstream(cache, std::ios::binary) << std::string(300, '\x5a');
    } else {
      auto c = sql::Connection::open(cache.string(), sql::kOpenPooled);
      ASSERT_TRUE(c.ok());
      // 3000 rows with 96 random hex digits each spread the table over many pages. Cutting the
      // file in half then leaves a readable header but loses pages that the database still refers
      // to, which is a different kind of damage from the garbage case.
      ASSERT_TRUE(c->execute_batch("CREATE TABLE duplicate_hash_cache(file_id INTEGER PRIMARY KEY, state_version "
                                   "INTEGER NOT NULL, fast_hash TEXT, full_hash TEXT);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                                   "INSERT INTO duplicate_hash_cache SELECT i, 1, hex(randomblob(16)), "
                                   "hex(randomblob(32)) FROM n;")
                      .ok());
    }
    // Done after the block above has ended, so the file is not shortened under an open connection.
    if (!garbage) fs::resize_file(cache, fs::file_size(cache) / 2);
    ASSERT_TRUE(dc::reset_duplicate_runtime_state().ok());
    auto rc = dc::open_read_connection();
    ASSERT_TRUE(rc.ok()) << rc.error();
    EXPECT_TRUE(dc::read_active_run(*rc).ok());
    EXPECT_EQ(*sql::query_text(*rc, "PRAGMA quick_check"), "ok");
    std::size_t aside = 0;
    // rfind with a start position of 0 can match only at the beginning, so this counts names with
    // the given prefix whatever suffix follows.
    for (const auto& e : fs::directory_iterator(data))
      aside += e.path().filename().string().rfind("duplicate-cache.db.damaged-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(aside, 1u);
    // Taking the note also clears it. Without that, the second pass could pick up the note of the
    // first and pass without a repair of its own.
    const auto note = dc::take_repair_note();
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find("moved aside to"), std::string::npos) << *note;
    EXPECT_FALSE(dc::take_repair_note().has_value()) << "told once";
  }
}

// Sets up an active result with a selection next to an unfinished run, so the test shows which of
// the two runs the reset removes.
TEST_F(DupTest, StartupResetDropsSelectionsAndBuildingRunOnly) {
  auto c = write_conn();
  const auto run = three_groups(c);
  ASSERT_TRUE(dc::toggle_file_selection(c, run, 1).ok());
  auto building = dc::begin_building_run(c);
  ASSERT_TRUE(building.ok());
  // Gives the unfinished run file rows of its own. The last check then shows that they go together
  // with the run row.
  ASSERT_TRUE(dc::insert_group(*building, c, group("Z", 10, {member(8, "/z1"), member(9, "/z2")})).ok());
  const auto before = *dc::read_active_run(c);
  ASSERT_TRUE(dc::reset_duplicate_runtime_state().ok());
  const auto after = *dc::read_active_run(c);
  EXPECT_EQ(after.result_id, run);
  EXPECT_EQ(after.selected_count, 0);
  EXPECT_EQ(after.group_count, 3);
  // The active result is unchanged, so its revision stays. The selection was dropped, so that
  // counter moves by one and a client holding the old selection can notice.
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(after.selection_revision, before.selection_revision + 1);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_runs WHERE status='building'"), 0);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_files WHERE run_id=?1", {*building}), 0) << "cascade";
}

// Covers the SQL function on NULL, ASCII, non-ASCII and unsuitable input. NULL passes through as
// NULL, whereas a value of the wrong type is an error.
TEST_F(DupTest, ExtensionLowerFunction) {
  auto c = write_conn();
  ASSERT_TRUE(dc::register_extension_lower(c).ok());
  EXPECT_TRUE(sql::query_bool(c, "SELECT vornix_extension_lower(NULL) IS NULL").value_or(false));
  EXPECT_EQ(*sql::query_text(c, "SELECT vornix_extension_lower('JPG')"), "jpg");
  // C3 84 is the UTF-8 form of a capital A with diaeresis and C3 A4 its lower case. SQLite's
  // built-in lower() folds just ASCII by default, so it would leave the first letter as it is. The
  // hex escape ends before P because P is not a hex digit.
  EXPECT_EQ(*sql::query_text(c, "SELECT vornix_extension_lower('\xC3\x84PS')"), "\xC3\xA4ps");
  // An integer, a blob, and a text value whose first byte, FF, cannot occur in UTF-8. Each must
  // make the query fail instead of returning some converted text.
  for (const char* bad : {"SELECT vornix_extension_lower(5)", "SELECT vornix_extension_lower(x'80')",
                          "SELECT vornix_extension_lower(CAST(x'FF41' AS TEXT))"})
    EXPECT_FALSE(sql::query_text(c, bad).ok()) << bad;
}

// Drives the row readers with prepared statements directly, to separate "no row" from a real
// failure. Callers can treat the first as an ordinary state through is_no_rows().
TEST_F(DupTest, SingleRowReads) {
  auto c = write_conn();
  auto active = c.prepare(dc::kActiveRunRowSql);
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(dc::active_run_row(*active).error_info().is_no_rows());
  // Inserted by hand without completed_at, so the row read next has to carry an empty optional
  // there.
  ASSERT_TRUE(c.execute("INSERT INTO duplicate_runs(status,started_at) VALUES('active',1)").ok());
  // Uses the same prepared statement that found no row a moment ago, so the reader must leave a
  // statement fit for another run and must see the new row.
  auto row = dc::active_run_row(*active);
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->completed_at.has_value());
  auto totals = c.prepare(dc::kRunGroupTotalsSql);
  auto t = dc::run_group_totals(*totals, row->id);
  ASSERT_TRUE(t.ok());
  // The run has no groups. A plain SQL SUM over no rows is NULL, so the totals have to come back
  // as zeros instead of failing the read.
  EXPECT_EQ(t->group_count + t->file_count + t->reclaimable_size, 0);
  // A statement with a parameter given to a read that binds none is refused before stepping.
  auto with_param = c.prepare("SELECT id FROM duplicate_runs WHERE id=?1");
  // The error must not look like "no rows"; otherwise a misused statement would be taken for a
  // cache without an active result.
  auto refused = dc::active_run_id(*with_param);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error_info().is_no_rows());
  // Removes one of the two counters to show that the pair is refused as a whole, not filled in
  // with a default.
  ASSERT_TRUE(c.execute("DELETE FROM duplicate_meta WHERE key='revision'").ok());
  auto pair = c.prepare(dc::kRevisionPairSql);
  EXPECT_FALSE(dc::revision_pair(*pair).ok()) << "a missing counter reads as NULL";
}

// Follows a run from building to active and then to replaced, checking the stored groups, the
// summary and both counters on the way.
TEST_F(DupTest, GroupsAndActivation) {
  auto c = write_conn();
  const auto before = *dc::read_active_run(c);
  auto run = dc::begin_building_run(c);
  ASSERT_TRUE(run.ok());
  // Succeeds although nothing is stored, so a caller may pass a group of one without testing for
  // it first.
  ASSERT_TRUE(dc::insert_group(*run, c, group("one", 7, {member(9, "/only")})).ok());
  ASSERT_TRUE(dc::insert_group(*run, c, group("A", 1000, {member(1, "/a"), member(2, "/b"), member(3, "/c")})).ok());
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_groups"), 1) << "a group of one file is not written";
  // Three copies of 1000 bytes, one of which stays: 2 * 1000 = 2000.
  EXPECT_EQ(cache_i64("SELECT reclaimable_size FROM duplicate_groups WHERE hash='A'"), 2000);
  auto s = dc::activate_run(*run, c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->result_id, *run);
  EXPECT_TRUE(s->completed_at.has_value());
  EXPECT_EQ(s->group_count, 1);
  EXPECT_EQ(s->file_count, 3);
  EXPECT_EQ(s->reclaimable_size, 2000);
  EXPECT_EQ(s->revision, before.revision + 1);
  EXPECT_EQ(s->selection_revision, before.selection_revision + 1);
  dc::discard_building_run(c, *run);
  EXPECT_EQ(dc::read_active_run(c)->result_id, *run) << "discarding never removes the active run";
  // The next activation replaces the result; the old id is stale from then on.
  ASSERT_TRUE(dc::toggle_file_selection(c, *run, 1).ok());
  // Activating the second run has to clear out the first one's files and the selection made just
  // above, as the two counts at the end verify.
  const auto next = make_result(c, {group("B", 5, {member(4, "/d"), member(5, "/e")})});
  EXPECT_EQ(dc::require_active_run(c, *run).error(), "DUPLICATE_RESULT_STALE");
  EXPECT_TRUE(dc::require_active_run(c, next).ok());
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_files WHERE run_id=?1", {*run}), 0);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_selections"), 0);
}

// A cached row belongs to one version of a file. Hashes of the same version are merged into it,
// while a hash of another version replaces the row's contents.
TEST_F(DupTest, HashCacheKeepsOneVersionPerRow) {
  auto c = write_conn();
  // The writer gets a connection of its own, and the second argument is the number of queued
  // hashes that triggers a flush. Reads through c therefore see what the writer has committed.
  dc::DuplicateHashWriter w(write_conn(), 2);
  dc::queue_fast_hash(w, 1, 7, "fast7");
  dc::queue_full_hash(w, 1, 7, "full7");  // reaches the threshold: flushed
  EXPECT_EQ(w.flushes, 1u);
  auto h = dc::read_cached_hashes(c, 1, 7);
  ASSERT_TRUE(h.ok() && h->has_value());
  EXPECT_EQ((*h)->fast_hash, "fast7");
  EXPECT_EQ((*h)->full_hash, "full7");
  EXPECT_FALSE(dc::read_cached_hashes(c, 1, 8)->has_value()) << "another version is absent";
  // One entry stays below the threshold of 2, so it needs the explicit flush to reach the table.
  dc::queue_full_hash(w, 1, 8, "full8");
  dc::flush_hash_batch(w);
  h = dc::read_cached_hashes(c, 1, 8);
  ASSERT_TRUE(h->has_value());
  EXPECT_FALSE((*h)->fast_hash.has_value()) << "the fast hash of version 7 is gone";
  EXPECT_EQ((*h)->full_hash, "full8");

  // A failed flush is kept and stops queueing: the batch's connection is read-only.
  auto ro = dc::open_read_connection();
  ASSERT_TRUE(ro.ok());
  // The threshold of 500 keeps the queue from flushing by itself, so the failure comes from the
  // explicit flush below.
  dc::DuplicateHashWriter bad(std::move(*ro), 500);
  dc::queue_fast_hash(bad, 2, 1, "x");
  dc::flush_hash_batch(bad);
  ASSERT_TRUE(bad.error.has_value());
  // After the error this call has no effect: the queue stays empty, so a writer that cannot store
  // does not pile up entries.
  dc::queue_fast_hash(bad, 3, 1, "y");
  EXPECT_TRUE(bad.queue.empty());
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_hash_cache WHERE file_id IN (2,3)"), 0);
}

// With stamps the row's file state is the stamp's: a scan that only moved the version keeps the
// other hash, a file changed behind the database's back does not.
TEST_F(DupTest, HashCacheRowsHoldOneFileState) {
  using Stamp = std::optional<std::int64_t>;
  // Each case stores a fast hash under the first version and stamp, then a full hash under the
  // second pair. keeps says whether the fast hash survives. With stamps on both sides they decide:
  // 7/11 to 8/11 keeps it, 7/11 to 7/12 does not. A stamp on one side alone drops it even at an
  // equal version, and with no stamps the version decides.
  struct Case {
    std::int64_t version;
    Stamp stamp;
    std::int64_t next_version;
    Stamp next_stamp;
    bool keeps;
  } cases[] = {
      {7, 11, 8, 11, true},  {7, 11, 7, 12, false}, {7, 11, 7, std::nullopt, false},
      {7, std::nullopt, 7, 11, false}, {7, std::nullopt, 7, std::nullopt, true},
  };
  std::int64_t id = 100;
  for (const auto& k : cases) {
    // A new id per case, starting at 101, so no case finds the row of an earlier one.
    ++id;
    dc::DuplicateHashWriter w(write_conn());
    dc::queue_fast_hash(w, id, k.version, "fast", k.stamp);
    dc::flush_hash_batch(w);
    dc::queue_full_hash(w, id, k.next_version, "full", k.next_stamp);
    dc::flush_hash_batch(w);
    ASSERT_FALSE(w.error) << *w.error;
    EXPECT_EQ(cache_i64("SELECT fast_hash IS NOT NULL FROM duplicate_hash_cache WHERE file_id=?1", {id}), k.keeps)
        << k.stamp.value_or(-1) << " -> " << k.next_stamp.value_or(-1);
    // The stamp is compared with IS because it may be NULL. With = the whole expression would turn
    // NULL in the cases whose second stamp is absent.
    EXPECT_EQ(cache_i64("SELECT state_version=?2 AND file_stamp IS ?3 AND full_hash='full' FROM duplicate_hash_cache "
                        "WHERE file_id=?1",
                        {id, k.next_version, k.next_stamp}),
              1);
  }
}

// The file table and the hash cache are in separate databases, so no foreign key can tidy up after
// a file. Pruning has to look up the cached ids in the main database, treating a missing row and a
// row with status 'deleted' alike.
TEST_F(DupTest, PruneRemovesRowsOfFilesNoLongerActive) {
  const auto kept = add_row("/p/kept", 10);
  const auto gone = add_row("/p/gone", 10);
  const auto deleted = add_row("/p/deleted", 10);
  main_exec("DELETE FROM files WHERE id=?1", {gone});
  main_exec("UPDATE files SET status='deleted' WHERE id=?1", {deleted});
  auto c = write_conn();
  dc::DuplicateHashWriter w(write_conn());
  for (auto id : {kept, gone, deleted}) dc::queue_fast_hash(w, id, 1, "h");
  dc::flush_hash_batch(w);
  auto main = database::get_connection();
  ASSERT_TRUE(main.ok());
  // With one row per page the three cached rows take several pages, so rows are removed while the
  // walk is still going on. The count of 2 shows that no row is skipped because of it.
  auto n = dc::prune_hash_cache(c, main->get(), 0);  // a page size of 0 acts as 1
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_hash_cache"), 1);
  // A second pass finds nothing more to remove, this time with a page larger than the table.
  EXPECT_EQ(*dc::prune_hash_cache(c, main->get(), 500), 0);
}

TEST_F(DupTest, GroupPagesOrderFilterAndTotals) {
  auto c = write_conn();
  const auto run = three_groups(c);
  auto rc = dc::open_read_connection();
  ASSERT_TRUE(rc.ok());
  // A negative offset acts as 0, and a limit far above the number of groups returns them all.
  auto all = dc::list_groups(*rc, run, "", -5, 1000);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->items.size(), 3u);
  EXPECT_EQ(all->items[0].hash, "A");
  EXPECT_EQ(all->items[1].hash, "B");
  EXPECT_EQ(all->items[1].icon_type, "image") << "from the representative extension PNG";
  EXPECT_EQ(all->items[1].original_file_id, 4) << "created_at 0 compares by modified_at";
  EXPECT_EQ(all->items[2].original_file_id, 6);
  EXPECT_EQ(all->items[1].filename, "f4") << "a group is named by its original file";
  EXPECT_FALSE(all->next_cursor.has_value());
  EXPECT_EQ(all->reclaimable_size, 2000 + 500 + 300);

  // A limit of 0 acts as 1. The cursor is the offset of the next group, here 1.
  auto first = dc::list_groups(*rc, run, "", 0, 0);
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->next_cursor, 1);
  EXPECT_EQ(first->group_count, 3) << "totals cover every page";
  auto last = dc::list_groups(*rc, run, "", 2, 1);
  EXPECT_EQ(last->items[0].hash, "C");
  EXPECT_FALSE(last->next_cursor.has_value());

  // Filter names are case-sensitive. "Image" is not recognized and so filters nothing, while
  // "video" is a known category with no groups here and gives an empty page. The totals follow the
  // filter, not the page.
  struct Case {
    const char* filter;
    std::vector<std::string> hashes;
  } cases[] = {{"image", {"B"}}, {"document", {"C"}}, {"Image", {"A", "B", "C"}}, {"video", {}}};
  for (const auto& k : cases) {
    auto page = dc::list_groups(*rc, run, k.filter, 0, 50);
    ASSERT_TRUE(page.ok()) << k.filter;
    std::vector<std::string> got;
    for (const auto& i : page->items) got.push_back(i.hash);
    EXPECT_EQ(got, k.hashes) << k.filter;
    EXPECT_EQ(page->group_count, static_cast<std::int64_t>(k.hashes.size())) << k.filter;
  }
  // No run has this id, and the listing answers with the stale-result error instead of an empty
  // page.
  EXPECT_EQ(dc::list_groups(*rc, run + 1, "", 0, 50).error(), "DUPLICATE_RESULT_STALE");
}

// Group A has three files, so pages of two leave one for the second page, and the cursor from the
// first page is handed back to fetch it.
TEST_F(DupTest, FilePagesByOrdinal) {
  auto c = write_conn();
  const auto run = three_groups(c);
  ASSERT_TRUE(dc::toggle_file_selection(c, run, 2).ok());
  auto rc = dc::open_read_connection();
  auto p1 = dc::list_group_files(*rc, run, "A", 0, 2);
  ASSERT_TRUE(p1.ok());
  ASSERT_EQ(p1->items.size(), 2u);
  EXPECT_EQ(p1->items[0].id, 1);
  EXPECT_TRUE(p1->items[1].selected);
  EXPECT_EQ(p1->next_cursor, 2) << "one file follows";
  auto p2 = dc::list_group_files(*rc, run, "A", *p1->next_cursor, 2);
  ASSERT_EQ(p2->items.size(), 1u);
  EXPECT_FALSE(p2->next_cursor.has_value());
  // Out-of-range arguments are brought into range as for groups: offset -1 acts as 0 and limit 0
  // as 1.
  EXPECT_EQ(dc::list_group_files(*rc, run, "A", -1, 0)->items.size(), 1u);
  // An unknown hash within a valid run gives an empty page, not an error; it is the run id that is
  // checked for staleness.
  auto unknown = dc::list_group_files(*rc, run, "nope", 0, 10);
  EXPECT_TRUE(unknown->items.empty());
  EXPECT_FALSE(unknown->next_cursor.has_value());
}

// Each accepted edit raises the selection revision by one, and a refused edit leaves both the
// selection and the counter alone.
TEST_F(DupTest, SelectionEdits) {
  auto c = write_conn();
  const auto run = three_groups(c);
  const auto base = dc::read_active_run(c)->selection_revision;
  auto once = dc::toggle_file_selection(c, run, 2);
  auto twice = dc::toggle_file_selection(c, run, 2);
  ASSERT_TRUE(once.ok() && twice.ok());
  EXPECT_EQ(once->selected_count, 1);
  EXPECT_EQ(twice->selected_count, 0);
  // Two toggles bring the selection back to where it was, yet the counter has moved by 2: it
  // counts edits, not differences.
  EXPECT_EQ(twice->selection_revision, base + 2);
  // File 999 is in no group of the run. The call succeeds and selects nothing, but it still counts
  // as an edit.
  auto outsider = dc::toggle_file_selection(c, run, 999);
  EXPECT_EQ(outsider->selected_count, 0);
  EXPECT_EQ(outsider->selection_revision, base + 3);

  // Keeping file 3 selects the rest of group A, files 1 and 2.
  auto keep = dc::set_group_keep_file(c, run, "A", 3);
  EXPECT_EQ(selected(c, run), (std::vector<std::int64_t>{1, 2}));
  // File 4 exists in the run but belongs to group B, so membership is checked against the named
  // group.
  EXPECT_EQ(dc::set_group_keep_file(c, run, "A", 4).error(), "DUPLICATE_KEEP_FILE_NOT_IN_GROUP");
  EXPECT_EQ(selected(c, run), (std::vector<std::int64_t>{1, 2})) << "a refused edit changes nothing";
  EXPECT_EQ(dc::read_active_run(c)->selection_revision, keep->selection_revision);
  // Adds the one file of A that was being kept, so all three are selected and the group counts as
  // fully selected.
  ASSERT_TRUE(dc::toggle_file_selection(c, run, 3).ok());
  EXPECT_EQ(dc::read_active_run(c)->fully_selected_group_count, 1);
  EXPECT_EQ(dc::clear_selection(c, run)->selected_count, 0);
  EXPECT_EQ(dc::clear_selection(c, run + 1).error(), "DUPLICATE_RESULT_STALE");
}

TEST_F(DupTest, RetentionRules) {
  auto c = write_conn();
  // Effective time: created_at when above 0, else modified_at.
  const auto run = make_result(c, {group("G", 10, {member(1, "/long/path/a", 0, 300), member(2, "/b", 300, 1),
                                                   member(3, "/cc", 50, 900)})});
  // selected lists the files marked for deletion, that is, all but the one kept. "oldest" keeps
  // file 3 at 50, and "shortestPath" keeps file 2 at "/b". An unrecognized or empty rule acts as
  // "newest". The cases share one run, so each also shows that a rule replaces the previous
  // selection.
  struct Case {
    const char* rule;
    std::vector<std::int64_t> selected;
  } cases[] = {{"newest", {2, 3}}, {"oldest", {1, 2}}, {"shortestPath", {1, 3}}, {"Newest", {2, 3}}, {"", {2, 3}}};
  for (const auto& k : cases) {
    auto s = dc::apply_group_retention_rule(c, run, "G", k.rule);
    ASSERT_TRUE(s.ok()) << k.rule;
    EXPECT_EQ(selected(c, run), k.selected) << k.rule << " (newest ties 1 and 2 at 300: lower ordinal kept)";
  }
  // An unknown group is accepted and leaves the selection of the last case as it was.
  EXPECT_TRUE(dc::apply_group_retention_rule(c, run, "unknown", "newest").ok());
  EXPECT_EQ(selected(c, run), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(DupTest, RetentionRuleOverCategories) {
  auto c = write_conn();
  const auto run = three_groups(c);
  ASSERT_TRUE(dc::toggle_file_selection(c, run, 1).ok());
  // In B, file 5 at 60 is newer than file 4 at 50, so 4 is selected. File 1 of group A remains
  // from the toggle above.
  auto images = dc::apply_retention_rule(c, run, "image", "newest");
  ASSERT_TRUE(images.ok()) << images.error();
  EXPECT_EQ(selected(c, run), (std::vector<std::int64_t>{1, 4})) << "groups outside the filter keep their selection";
  // An empty filter covers all groups and replaces their selections. A's files tie at 100, so file
  // 1 with the lowest ordinal is kept; B keeps file 4 and C keeps file 6.
  auto every = dc::apply_retention_rule(c, run, "", "oldest");
  EXPECT_EQ(selected(c, run), (std::vector<std::int64_t>{2, 3, 5, 7}));
  EXPECT_EQ(every->fully_selected_group_count, 0);
  EXPECT_EQ(dc::apply_retention_rule(c, run - 1, "", "oldest").error(), "DUPLICATE_RESULT_STALE");
}

// Walks the steps around a delete: list what is selected, drop the files that are gone from the
// result, then recount. Group A keeps a copy, B is selected in full and C is untouched, so the
// three groups take different paths.
TEST_F(DupTest, DeletionBookkeeping) {
  auto c = write_conn();
  const auto run = three_groups(c);
  ASSERT_TRUE(dc::set_group_keep_file(c, run, "A", 2).ok());  // 1 and 3 selected, 2 kept
  for (auto id : {4, 5}) ASSERT_TRUE(dc::toggle_file_selection(c, run, id).ok());
  auto page = dc::list_selected_for_delete(c, run, 0, 1000, true);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 4u);
  EXPECT_EQ((*page)[0].keep_path, "/x/aa2");
  EXPECT_FALSE((*page)[2].keep_path.has_value()) << "every member of B is selected";
  EXPECT_EQ((*page)[0].path, "/x/a1");
  auto plain = dc::list_selected_for_delete(c, run, 0, 1, false);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_FALSE((*plain)[0].keep_path.has_value()) << "no shortcut asked for";
  ASSERT_TRUE((*plain)[0].kept.has_value()) << "the copy that stays is known all the same";
  EXPECT_EQ((*plain)[0].kept->file_id, 2);
  EXPECT_EQ((*plain)[0].kept->path, "/x/aa2");
  // The third argument is an exclusive lower bound on the file id: passing 3 skips the selected
  // file 3 and gives 4. A caller can continue from the last id it handled.
  auto after = dc::list_selected_for_delete(c, run, 3, 1, false);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].file_id, 4);
  EXPECT_FALSE((*after)[0].keep_path.has_value());
  EXPECT_FALSE((*after)[0].kept.has_value());

  // Stores a cached hash for file 1, so the removal below has one to delete along with the file's
  // result row.
  dc::DuplicateHashWriter w(write_conn());
  dc::queue_fast_hash(w, 1, 1, "h");
  dc::flush_hash_batch(w);
  const auto before = *dc::read_active_run(c);
  // File 1 leaves A with two members and 1000 reclaimable bytes. File 6 leaves C with file 7
  // alone, which is no longer a duplicate, so the group and its last row go too.
  ASSERT_TRUE(dc::remove_deleted_files(c, run, {1, 6}).ok());
  EXPECT_EQ(cache_i64("SELECT file_count FROM duplicate_groups WHERE hash='A'"), 2);
  EXPECT_EQ(cache_i64("SELECT reclaimable_size FROM duplicate_groups WHERE hash='A'"), 1000);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_groups WHERE hash='C'"), 0) << "one member left";
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_files WHERE file_id=7"), 0);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_hash_cache"), 0);
  EXPECT_EQ(dc::read_active_run(c)->revision, before.revision) << "the removal bumps nothing";
  // The run's totals and revision are brought up to date here, as a separate step after the
  // removal. What remains is A with 2 files and 1000 bytes and B with 2 files and 500, giving 4
  // files and 1500.
  auto s = dc::recount_run(c, run);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->group_count, 2);
  EXPECT_EQ(s->file_count, 4);
  EXPECT_EQ(s->reclaimable_size, 1500);
  EXPECT_EQ(s->revision, before.revision + 1);
  EXPECT_EQ(dc::remove_deleted_files(c, run + 1, {2}).error(), "DUPLICATE_RESULT_STALE");
}

TEST_F(DupTest, SettlingAnInterruptedDelete) {
  // removed says that some files were already deleted, must_drop that the result can no longer be
  // used. With neither, nothing changes; with removed alone, the result is recounted and stays
  // active; must_drop withdraws it whatever removed says.
  struct Case {
    bool removed, must_drop;
    const char* answer;  // nullptr: success
    bool active_after;
  } cases[] = {{false, false, nullptr, true},
               {true, false, nullptr, true},
               {false, true, "DUPLICATE_RESULT_INVALIDATED", false},
               {true, true, "DUPLICATE_RESULT_INVALIDATED", false}};
  for (const auto& k : cases) {
    auto c = write_conn();
    const auto run = three_groups(c);
    // Read after the new result is activated, because the activation raises both counters itself.
    const auto before = *dc::read_active_run(c);
    auto st = dc::invalidate_after_failure(c, run, k.removed, k.must_drop);
    const auto after = *dc::read_active_run(c);
    EXPECT_EQ(st.ok(), k.answer == nullptr);
    if (k.answer) {
      EXPECT_EQ(st.error(), k.answer);
    }
    EXPECT_EQ(after.result_id.has_value(), k.active_after);
    // With both flags set the counters still rise by one, not two.
    const int raised = (k.removed || k.must_drop) ? 1 : 0;
    EXPECT_EQ(after.revision, before.revision + raised) << k.removed << k.must_drop;
    EXPECT_EQ(after.selection_revision, before.selection_revision + raised);
  }
  // A recount that cannot run (the result is not the active one) falls back to withdrawing it.
  auto c = write_conn();
  EXPECT_EQ(dc::invalidate_after_failure(c, 12345, true, false).error(), "DUPLICATE_RESULT_INVALIDATED");
}

// Both the result and its file rows go, but the revision continues from its old value instead of
// starting again at 0, so a client can tell that the state has changed.
TEST_F(DupTest, ResetAllEmptiesEverything) {
  auto c = write_conn();
  three_groups(c);
  const auto before = *dc::read_active_run(c);
  ASSERT_TRUE(dc::reset_all().ok());
  const auto after = *dc::read_active_run(c);
  EXPECT_FALSE(after.result_id.has_value());
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_files"), 0);
}

}  // namespace
}  // namespace duptest
