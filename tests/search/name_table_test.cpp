/*
 * Checks a table of file names held in memory, which a name search may read in place of the
 * database rows, and above all when that table has to be refused. The snapshot tests compare
 * lookups with a map made from the same rows. The table tests read a table, commit something
 * through a watched, unwatched or delayed connection, and then check whether fresh() still hands
 * the table out. Search hits with the table are compared with hits on the rows, which must agree
 * whether the table is fresh or not. Tables built with a final false are read only when
 * rebuild_now() is called; the last two tests leave it out and wait for the table's own thread.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "database/name_table.h"
#include "database/pool.h"
#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "reset/reset.h"
#include "scanner/identity_moves.h"
#include "scanner/indexer/search.h"
#include "support/text.h"
#include "tests/search/fixture.h"

namespace ix = tessaro_lib::scanner::indexer;
namespace db = tessaro_lib::db_ops;
using searchtest::DbTest;
using searchtest::MainIndex;
namespace database = tessaro_lib::database;
namespace sql = tessaro_lib::support::sqlite;
namespace text = tessaro_lib::support::text;
using tessaro_lib::utils::path_utils::ScannedFile;

namespace {

using Names = std::map<std::uint32_t, std::pair<std::string, std::string>>;

std::string lower(std::string_view s) {
  std::string out;
  text::append_lower(out, s);
  return out;
}

// Puts each visited path back together. A joined entry gives its folder, so "/data" and "notes.md"
// become "/data/notes.md"; otherwise the head already is the whole path. Ids the table lacks are
// not visited and so are missing from the result.
Names held(const database::NameSnapshot& t, const std::vector<std::uint32_t>& ids) {
  Names out;
  t.visit(ids, [&](std::uint32_t id, std::string_view name, std::string_view head, bool joined) {
    out[id] = {std::string(name), std::string(head) + (joined ? "/" + std::string(name) : "")};
  });
  return out;
}

// The rows cover the edges of splitting a path. "/xa.txt" ends in "a.txt" but has no slash before
// it, "a.txt" has no folder at all, and an empty name belongs to a path ending in a slash.
// "/DATA/Late.txt" meets the folder of the first two rows again once lower-cased.
TEST(NameSnapshot, HoldsEachActiveRowLowerCased) {
  // Paths that end in their own name share the folder; the others are kept whole.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Report.TXT", "/Data/Report.TXT"},
      {"notes.md", "/Data/notes.md"},
      {"Ärger Übel.pdf", "/Daten/ÄRGER/Ärger Übel.pdf"},
      {"ΟΔΟΣ", "/ΟΔΟΣ/ΟΔΟΣ"},
      {"b.txt", "/x/a.txt"},
      {"a.txt", "/xa.txt"},
      {"a.txt", "a.txt"},
      {"", "/empty/"},
      {"dir.txt", "/dir.txt/dir.txt"},
      {"Late.txt", "/DATA/Late.txt"},
  };
  std::vector<std::uint32_t> ids;
  Names want;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Ids run 10, 13, 16 up to 37, which leaves absent ones between the rows to ask for.
    ids.push_back(static_cast<std::uint32_t>(10 + 3 * i));
    want[ids[i]] = {lower(rows[i].first), lower(rows[i].second)};
  }
  // Built afresh, and again sized from the first table, with a folder met again after another.
  std::shared_ptr<const database::NameSnapshot> first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Null in the first round; in the second the builder is given the finished table of the first.
    database::NameSnapshot::Builder b(first.get());
    for (std::size_t i = 0; i < rows.size(); ++i) b.add(ids[i], rows[i].first, rows[i].second);
    const auto t = b.finish();
    EXPECT_EQ(held(*t, ids), want);
    // Ids between, before and after the rows are absent; a subset is found as such.
    EXPECT_TRUE(held(*t, {0, 11, 12, 1000}).empty());
    // Asks for 13, 14 and 22: the absent 14 between two hits must not shift or drop the second
    // one.
    EXPECT_EQ(held(*t, {ids[1], ids[1] + 1, ids[4]}), (Names{{ids[1], want[ids[1]]}, {ids[4], want[ids[4]]}}));
    first = t;
  }
}

TEST(NameSnapshot, FindsIdsAcrossGapsAndClusters) {
  // Dense runs, wide gaps, a lone id and ids near the top of the range, so that a hit can fall in
  // an empty stretch, at a run's edge or past the last id.
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 1; i <= 600; ++i) ids.push_back(i);
  // Ends at 50,000 + 7 * 299 = 52,093, the last hit of this stretch asked for below.
  for (std::uint32_t i = 0; i < 300; ++i) ids.push_back(50'000 + 7 * i);
  ids.push_back(3'000'000);
  // The last id is 0xFFFFFF00 + 195 = 0xFFFFFFC3, so the sum does not wrap and the highest 32-bit
  // ids stay absent.
  for (std::uint32_t i = 0; i < 40; ++i) ids.push_back(0xFFFFFF00u + 5 * i);
  // The same questions go to tables of 1, 17 and all 941 ids. In the small ones nearly all the
  // asked ids lie past the end.
  for (const std::size_t rows : {std::size_t{1}, std::size_t{17}, ids.size()}) {
    SCOPED_TRACE(rows);
    database::NameSnapshot::Builder b;
    Names want;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string name = "f" + std::to_string(ids[i]);
      b.add(ids[i], name, "/d/" + name);
      want[ids[i]] = {name, "/d/" + name};
    }
    const auto t = b.finish();
    std::vector<std::uint32_t> asked;
    // In ascending order, each stretch is asked for at its edges and just outside: 600 is held and
    // 601 is not, 52,093 is held and 52,094 is not.
    for (std::uint32_t id : {0u, 1u, 2u, 599u, 600u, 601u, 40'000u, 50'000u, 50'001u, 50'007u, 52'093u, 52'094u,
                             2'999'999u, 3'000'000u, 3'000'001u, 0xFFFFFEFFu, 0xFFFFFF00u, 0xFFFFFF05u,
                             0xFFFFFF06u, 0xFFFFFFC3u, 0xFFFFFFFFu})
      asked.push_back(id);
    // What should come back is the overlap of the asked ids and the rows added; with one row that
    // is id 1 alone.
    Names found;
    for (std::uint32_t id : asked)
      if (auto it = want.find(id); it != want.end()) found.insert(*it);
    EXPECT_EQ(held(*t, asked), found);
    EXPECT_EQ(held(*t, std::vector<std::uint32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(rows))), want);
  }
  // A table built from no rows must answer lookups too, at both ends of the id range.
  EXPECT_TRUE(held(*database::NameSnapshot::Builder().finish(), {0, 1, 0xFFFFFFFFu}).empty());
}

// A file layer over the default one that can hold a write to a write-ahead log until released:
// a commit waits there after its hooks have counted it and before other connections can see it.
class HeldLog {
 public:
  // A connection picks this layer by putting the name into the vfs parameter of its URI.
  static constexpr const char* kName = "vx_held_log";
  // SQLite keeps the pointer registered by the constructor, so the object is a static that
  // outlives the tests and is registered once.
  static HeldLog& installed() {
    static HeldLog h;
    return h;
  }
  // Also forgets an earlier held write, so that wait_held() answers for this hold and not for the
  // last one.
  void hold() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
    held_ = false;
  }
  // Waits until a write is held; false after 10 s.
  bool wait_held() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate covers a write that was held before the wait began as well as spurious
    // wakeups. The time limit turns a write that does not come into a failed check, not a hang.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_; });
  }
  // The flag changes under the mutex, which a waiting write holds while it tests the flag, so the
  // wakeup cannot be lost.
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  struct File {
    // Must stay the first member: SQLite only knows the sqlite3_file at the start, and file()
    // casts that pointer back to the whole struct.
    sqlite3_file base;
    // Points into the same allocation, right behind this struct, where the default layer keeps its
    // own file object.
    sqlite3_file* real;
    bool log;
  };
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return file(f)->real; }
  // The default layer's own method table, to which the forwarding functions below pass their
  // calls.
  static const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

  HeldLog() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes for each file it opens, so it has to cover this struct and
    // the default layer's object behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = kName;
    // The callbacks are plain function pointers and cannot capture, so they find this object
    // through pAppData.
    vfs_.pAppData = this;
    vfs_.xOpen = [](sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out) -> int {
      auto* self = static_cast<HeldLog*>(v->pAppData);
      File* held = file(f);
      // One struct past the start is the space reserved by szOsFile for the real file.
      held->real = reinterpret_cast<sqlite3_file*>(held + 1);
      // SQLite passes this flag when it opens a write-ahead log; files of other kinds are not
      // held.
      held->log = (flags & SQLITE_OPEN_WAL) != 0;
      const int rc = self->base_->xOpen(self->base_, name, held->real, flags, out);
      // A null method table tells SQLite that there is no open file to close, so after a failed
      // open none of the forwarding methods is reached.
      held->base.pMethods = rc == SQLITE_OK && held->real->pMethods ? &self->methods_ : nullptr;
      return rc;
    };
    // From here on the calls go to the default layer with its own sqlite3_vfs as the argument, not
    // this one, because its functions may read their own pAppData.
    vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int d) { return base(v)->xDelete(base(v), n, d); };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) { return base(v)->xAccess(base(v), n, f, o); };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int k, char* o) {
      return base(v)->xFullPathname(base(v), n, k, o);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) { return base(v)->xDlOpen(base(v), n); };
    vfs_.xDlError = [](sqlite3_vfs* v, int k, char* o) { base(v)->xDlError(base(v), k, o); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* n) { return base(v)->xDlSym(base(v), h, n); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) { base(v)->xDlClose(base(v), h); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int k, char* o) { return base(v)->xRandomness(base(v), k, o); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return base(v)->xSleep(base(v), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* t) { return base(v)->xCurrentTime(base(v), t); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int k, char* o) { return base(v)->xGetLastError(base(v), k, o); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* t) { return base(v)->xCurrentTimeInt64(base(v), t); };
    // Version 3 announces the shared-memory methods, which a write-ahead log shared between
    // connections uses, and the pair for memory-mapped reads.
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) { return m(f)->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return m(f)->xRead(real(f), b, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      // Waits before the bytes are passed on, so a held commit is not in the log yet and other
      // connections still read the state before it.
      if (file(f)->log) installed().wait_while_held();
      return m(f)->xWrite(real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return m(f)->xTruncate(real(f), n); };
    methods_.xSync = [](sqlite3_file* f, int k) { return m(f)->xSync(real(f), k); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return m(f)->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int k) { return m(f)->xLock(real(f), k); };
    methods_.xUnlock = [](sqlite3_file* f, int k) { return m(f)->xUnlock(real(f), k); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* o) { return m(f)->xCheckReservedLock(real(f), o); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return m(f)->xFileControl(real(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return m(f)->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int w, void volatile** p) {
      return m(f)->xShmMap(real(f), i, n, w, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return m(f)->xShmLock(real(f), o, n, fl); };
    methods_.xShmBarrier = [](sqlite3_file* f) { m(f)->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return m(f)->xShmUnmap(real(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return m(f)->xFetch(real(f), o, n, p); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return m(f)->xUnfetch(real(f), o, p); };
    // The zero keeps the system's layer as the default, so only connections that ask for this one
    // by name are affected.
    sqlite3_vfs_register(&vfs_, 0);
  }
  static sqlite3_vfs* base(sqlite3_vfs* v) { return static_cast<HeldLog*>(v->pAppData)->base_; }
  // Runs on the writing thread. It first reports that a write has arrived, then sleeps; the wait
  // gives up the mutex, which lets release() take it.
  void wait_while_held() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!hold_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mu_;
  std::condition_variable cv_;
  // Both are guarded by mu_. held_ stays true after a release until the next hold() clears it.
  bool hold_ = false, held_ = false;
};

// Sets up one scan folder, "/data", and a main index, so that a search finds its candidates in the
// index and their names in the rows or the table.
class NameTableTest : public DbTest {
 public:
  void SetUp() override {
    DbTest::SetUp();
    // The base fixture leaves this table alone, and a folder from the test before would get in the
    // way of the insert below.
    exec("DELETE FROM scan_directories");
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->get().execute("INSERT INTO scan_directories (path, enabled) VALUES ('/data', 1)").ok());
    dir_id = c->get().last_insert_rowid();
    index_dir = searchtest::fs::temp_directory_path() / ("vx_names_" + std::to_string(::getpid()));
    index = std::make_unique<MainIndex>(index_dir);
  }
  void TearDown() override {
    // The index is closed before its folder is removed.
    index.reset();
    searchtest::fs::remove_all(index_dir);
  }
  // A name table calls this each time it needs a connection. Some tests put their own function in
  // its place to count, break or interrupt the connections.
  static database::NameTable::Open opener() {
    return [] { return database::open_unmapped_connection(); };
  }
  static std::shared_ptr<database::DbPool> pool() {
    auto p = database::db_pool();
    EXPECT_TRUE(p.ok() && (*p)->writes());
    return p.ok() ? *p : nullptr;
  }
  // The pool's watch, which every pooled connection reports its commits to.
  static std::shared_ptr<sql::WriteWatch> writes() {
    auto p = pool();
    return p ? p->writes() : nullptr;
  }
  static ScannedFile scanned(const std::string& path) {
    ScannedFile f;
    f.path = path;
    f.filename = path.substr(path.find_last_of('/') + 1);
    // Expects a name with a dot: without one the whole name would become the extension.
    f.extension = f.filename.substr(f.filename.find_last_of('.') + 1);
    f.size = 10;
    f.modified_at = f.created_at = f.accessed_at = 1'700'000'000;
    // Made of the path, the size and the time, so it has to follow the values set above; different
    // paths give different hashes.
    f.file_hash = path + ":10:1700000000";
    return f;
  }
  // Files admitted the way a scan admits them, each with its document.
  std::vector<std::int64_t> put(const std::vector<std::string>& paths) {
    std::vector<ScannedFile> files;
    for (const auto& p : paths) files.push_back(scanned(p));
    auto ids = db::batch_insert_files(files, dir_id, "scan", std::nullopt, std::nullopt);
    EXPECT_TRUE(ids.ok()) << ids.error();
    if (!ids.ok()) return {};
    for (std::size_t i = 0; i < paths.size(); ++i)
      index->add({static_cast<std::uint64_t>((*ids)[i]), paths[i], std::nullopt, 1'700'000'000});
    index->commit();
    return *ids;
  }
  // Every file's row as a search reads it, lower-cased: the database's truth.
  static Names truth() {
    auto c = database::get_connection();
    std::vector<std::uint32_t> all;
    // Takes the ids of all rows, whatever their status; the call below passes on only the active
    // ones, so a deleted file is asked for but missing from the result.
    auto st = c->get().prepare("SELECT id FROM files");
    while (*st->step()) all.push_back(static_cast<std::uint32_t>(*st->get_i64(0)));
    Names out;
    EXPECT_TRUE(database::for_each_active_file_by_ids(all, [&](std::uint32_t id, std::string_view n, std::string_view p) {
                  out[id] = {lower(n), lower(p)};
                }).ok());
    return out;
  }
  // Asks for ids 0 to 99,999, so it finds every name as long as ids stay below that. Clearing the
  // id sequence in the base SetUp keeps them small.
  static Names table_names(const database::NameSnapshot& t) {
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < 100000; ++i) all.push_back(i);
    return held(t, all);
  }
  // A name-only search's hits as the command asks for them, with the table or on the rows.
  std::vector<std::tuple<std::uint32_t, float, std::size_t>> hits(const std::string& q, database::NameTable* t) {
    auto intent = ix::SearchIntent::normal(ix::QueryMode::NameOnly);
    intent.ranked_files = 20;
    auto r = ix::search_index(index->searcher().get(), q, std::nullopt, intent, false,
                              lumbra::core::Executor::single_thread(), t);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::tuple<std::uint32_t, float, std::size_t>> out;
    if (r.ok())
      for (const auto& h : r->hits) out.emplace_back(h.file_id, h.score, h.matched.size());
    return out;
  }
  // Call it when no write is under way. An error from rebuild_now() means the read failed, while
  // false means it was put off or thrown away; here both count as failures.
  void expect_fresh_and_true(database::NameTable& t, const std::string& what) {
    auto built = t.rebuild_now();
    ASSERT_TRUE(built.ok()) << what << ": " << built.error();
    ASSERT_TRUE(*built) << what;
    auto snap = t.fresh();
    ASSERT_TRUE(snap) << what;
    EXPECT_EQ(table_names(*snap), truth()) << what;
  }
  std::int64_t dir_id = 0;
  searchtest::fs::path index_dir;
  std::unique_ptr<MainIndex> index;
};

// No foreign key of the schema reaches `files`, so no cascade deletes its rows here; the write
// watch's own test covers one.
TEST_F(NameTableTest, EveryKindOfWriteIsSeenByTheNextSearch) {
  using Write = std::function<void(sql::Connection&, const std::vector<std::int64_t>& ids)>;
  // Two cases take rows away without SQLite's update hook being told of it: a row replaced on
  // conflict, and a DELETE without WHERE, which SQLite may carry out as a truncation. The table
  // still has to become stale after them.
  const std::vector<std::pair<std::string, Write>> cases = {
      {"new file", [&](sql::Connection&, const auto&) { put({"/data/Quarterly Ledger.TXT"}); }},
      {"rename",
       [&](sql::Connection& c, const auto& ids) {
         ASSERT_TRUE(c.execute(tessaro_lib::scanner::kMoveRowSql,
                               {ids[0], "/data/sub/Moved Ledger.txt", "Moved Ledger.txt", "", "", "txt", sql::Value(), 0,
                                "/data/ledger report.txt", "active", dir_id})
                         .ok());
         // Makes sure the statement matched the row; a move that changed nothing would leave the
         // case with nothing to detect.
         ASSERT_EQ(c.changes(), 1);
       }},
      {"deleted",
       [&](sql::Connection& c, const auto& ids) {
         auto r = db::mark_file_deleted(c, ids[1], dir_id, "user_deleted", "system", 1000, "active", 0);
         ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "" : r.error());
       }},
      {"folder removed",
       [&](sql::Connection& c, const auto&) { ASSERT_TRUE(db::remove_scan_directory(c, dir_id).ok()); }},
      {"reset",
       [&](sql::Connection& c, const auto&) {
         // The library is cleared in one transaction, so all of its deletions arrive with a single
         // commit.
         ASSERT_TRUE(c.execute_batch("BEGIN IMMEDIATE").ok());
         ASSERT_TRUE(tessaro_lib::reset::clear_library_tables(c, false).ok());
         ASSERT_TRUE(c.execute_batch("COMMIT").ok());
       }},
      {"replaced",
       [&](sql::Connection& c, const auto&) {
         // The path is already taken, so the old row is dropped and another takes its place, under
         // the same path but with a different name.
         ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO files (path, filename, size, file_hash, created_at, modified_at, "
                               "accessed_at) VALUES ('/data/ledger report.txt', 'Other Name.txt', 1, 'h', 1, 1, 1)")
                         .ok());
       }},
      {"every row deleted", [&](sql::Connection& c, const auto&) { ASSERT_TRUE(c.execute("DELETE FROM files").ok()); }},
  };
  for (const auto& [what, write] : cases) {
    SCOPED_TRACE(what);
    DbTest::SetUp();
    exec("DELETE FROM scan_directories");
    // The folder goes back in under the same id, because one case removes it and put() files
    // everything under dir_id.
    exec("INSERT INTO scan_directories (id, path, enabled) VALUES (?1, '/data', 1)", {dir_id});
    // The old index is released first, because the new one empties and reopens the same folder.
    index.reset();
    index = std::make_unique<MainIndex>(index_dir);
    auto ids = put({"/data/ledger report.txt", "/data/Ledger Notes.md", "/data/other.txt"});
    ASSERT_EQ(ids.size(), 3u);
    database::NameTable table(pool(), opener(), {}, false);
    expect_fresh_and_true(table, what + ", before");
    EXPECT_EQ(hits("ledger", &table), hits("ledger", nullptr));
    {
      // This scope returns the connection to the pool before the table is asked.
      auto c = database::get_connection();
      ASSERT_TRUE(c.ok());
      write(c->get(), ids);
    }
    // Stale now: the search reads the rows, and gives what it gives without a table.
    EXPECT_FALSE(table.fresh());
    EXPECT_EQ(hits("ledger", &table), hits("ledger", nullptr));
    expect_fresh_and_true(table, what + ", after");
    EXPECT_EQ(hits("ledger", &table), hits("ledger", nullptr));
    // Without this, the comparisons would also pass if every search had read the rows.
    EXPECT_GT(table.counts().served, 0u);
  }
}

TEST_F(NameTableTest, CommitsThatChangeNoNameKeepTheTable) {
  const auto ids = put({"/data/ledger report.txt", "/data/Ledger Notes.md", "/data/other.txt"});
  ASSERT_EQ(ids.size(), 3u);
  database::NameTable table(pool(), opener(), {}, false);
  expect_fresh_and_true(table, "first read");
  // Kept to compare pointers below: the very same snapshot must come back, not an equal one read
  // anew.
  const auto first = table.fresh();
  using Write = std::function<void(sql::Connection&)>;
  // Each of these commits or ends a transaction without changing a name, path or status. If one of
  // them made the table stale, searches would fall back to the rows during ordinary use.
  const std::vector<std::pair<std::string, Write>> cases = {
      {"search recorded",
       [](sql::Connection& c) {
         ASSERT_TRUE(c.execute("INSERT INTO search_history (query, use_count, last_searched_at) VALUES ('ledger', 1, 1) "
                               "ON CONFLICT(query) DO UPDATE SET use_count = use_count + 1, last_searched_at = 2")
                         .ok());
       }},
      {"task settled",
       [&](sql::Connection& c) {
         // Touches the files table itself, but only columns that the name rows do not contain.
         ASSERT_TRUE(c.execute("UPDATE files SET dict_version = 7, state_version = state_version + 1 WHERE id = ?1",
                               {ids[0]})
                         .ok());
         ASSERT_TRUE(c.execute("UPDATE file_fts_tasks SET updated_at = updated_at + 1").ok());
       }},
      {"size and time", [&](sql::Connection& c) {
         ASSERT_TRUE(c.execute("UPDATE files SET size = 99, modified_at = 5 WHERE id = ?1", {ids[1]}).ok());
       }},
      {"names written again unchanged",
       [](sql::Connection& c) {
         // Assigns every watched column its own value, so being written is not enough to count as
         // a change; the values have to differ.
         ASSERT_TRUE(c.execute("UPDATE files SET filename = filename, path = path, status = status").ok());
       }},
      {"log restarted",
       [](sql::Connection& c) {
         auto r = database::checkpoint_wal(c, "TRUNCATE", std::chrono::seconds(1), database::kPooledBusyTimeout);
         // Not busy means that the checkpoint ran to its end, so the log really was restarted
         // under the table.
         ASSERT_TRUE(r.ok() && !r->busy);
       }},
      {"rename rolled back",
       [&](sql::Connection& c) {
         // The rename reaches the row inside the transaction and is undone before any commit, so
         // it must leave no trace.
         ASSERT_TRUE(c.execute_batch("BEGIN").ok());
         ASSERT_TRUE(c.execute("UPDATE files SET filename = 'gone.txt', path = '/data/gone.txt' WHERE id = ?1", {ids[2]}).ok());
         ASSERT_TRUE(c.execute_batch("ROLLBACK").ok());
       }},
  };
  for (const auto& [what, write] : cases) {
    SCOPED_TRACE(what);
    {
      auto c = database::get_connection();
      ASSERT_TRUE(c.ok());
      write(c->get());
    }
    // The same table, no read since, and the rows agree with it.
    EXPECT_EQ(table.fresh(), first);
    EXPECT_EQ(table_names(*first), truth());
    EXPECT_EQ(hits("ledger", &table), hits("ledger", nullptr));
  }
  // Counted over all the cases: the one read at the start served them all, and no request found
  // the table stale.
  EXPECT_EQ(table.counts().builds, 1u);
  EXPECT_EQ(table.counts().stale, 0u);
}

// The table keeps a path as its folder and the name, or whole when it does not end in the name:
// a search puts each back together as the rows hold it, folders matched and the separator too.
TEST_F(NameTableTest, SearchesOnTheTableScoreAsOnTheRows) {
  // Query words occur in folders as well as in names: "q1 ledger" can match across the slash of
  // "/data/q1/ledger.txt".
  const auto ids = put({"/data/q1/ledger.txt", "/data/ledger/2021/ledger q1.txt", "/data/ledger/notes.txt",
                        "/data/Ledgers.txt", "/data/archive/ledger summary.txt"});
  ASSERT_EQ(ids.size(), 5u);
  // Now the path no longer ends in the name, so the table has to keep it whole. The index document
  // still holds the old name.
  exec("UPDATE files SET filename = 'Summary Copy.txt' WHERE id = ?1", {ids[4]});
  database::NameTable table(pool(), opener(), {}, false);
  expect_fresh_and_true(table, "read");
  for (const std::string q : {"ledger", "q1 ledger", "ledger q1", "notes", "ledger summary", "summary"}) {
    SCOPED_TRACE(q);
    const auto rows = hits(q, nullptr);
    // Two empty results would be equal as well, so each query has to find something.
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(hits(q, &table), rows);
  }
  EXPECT_GT(table.counts().served, 0u);
}

TEST_F(NameTableTest, AWriteTheHooksCannotSeeMakesItStale) {
  put({"/data/ledger report.txt", "/data/ledger.md"});
  const std::string path = database::current_locations().database_path.string();
  // Another process's connection (here one without the hooks), and a change of the schema.
  auto outside = [&](const std::string& q) {
    // Hooks belong to a connection, so one opened past the pool commits without the watch hearing
    // of it, just like another process.
    auto c = sql::Connection::open(path, sql::kOpenPooled);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->busy_timeout(std::chrono::seconds(5)).ok());
    ASSERT_TRUE(c->execute_batch(q).ok()) << q;
  };
  // The second case changes no name and still ends the table's use: from outside it is only known
  // that something was committed, not what.
  const std::vector<std::pair<std::string, std::function<void(database::NameTable&)>>> cases = {
      {"outside rename",
       [&](auto&) { outside("UPDATE files SET filename = 'x.md', path = '/data/x.md' WHERE filename = 'ledger.md'"); }},
      {"outside write elsewhere",
       [&](auto&) { outside("INSERT INTO search_history (query, use_count, last_searched_at) VALUES ('outside', 1, 1)"); }},
      // A commit of ours that keeps the table moves what it holds against up: the outside commit
      // after it is not taken for one of ours.
      {"own write elsewhere, then outside rename",
       [&](database::NameTable& t) {
         vx_test::pooled_exec("INSERT INTO search_history (query, use_count, last_searched_at) VALUES ('own', 1, 1)");
         // Asking in between makes the table take note of the own commit before the outside one
         // follows.
         EXPECT_TRUE(t.fresh());
         outside("UPDATE files SET filename = 'ledger moved.txt', path = '/data/ledger moved.txt' "
                 "WHERE filename = 'ledger report.txt'");
       }},
      {"schema", [](auto&) {
         // Creating and dropping an index leaves every row as it was, yet the changed schema alone
         // must make the table stale.
         vx_test::pooled_exec("CREATE INDEX vx_names_test_size ON files(size)");
         vx_test::pooled_exec("DROP INDEX vx_names_test_size");
       }},
  };
  for (const auto& [what, write] : cases) {
    SCOPED_TRACE(what);
    database::NameTable table(pool(), opener(), {}, false);
    expect_fresh_and_true(table, what + ", before");
    write(table);
    EXPECT_FALSE(table.fresh());
    EXPECT_EQ(hits("ledger", &table), hits("ledger", nullptr));
    expect_fresh_and_true(table, what + ", after");
  }
}

TEST_F(NameTableTest, APoolWithoutAWatchNeverHandsOutATable) {
  put({"/data/ledger report.txt", "/data/ledger.md"});
  const std::string path = database::current_locations().database_path.string();
  database::PoolOptions o;
  o.background_sweeper = false;
  // These connections come from the plain opener and the pool has no watch, so there is no way to
  // tell that a table still holds.
  auto unwatched = database::DbPool::create([path] { return database::open_pooled_connection(path); }, o);
  ASSERT_TRUE(unwatched.ok()) << unwatched.error();
  database::NameTable table(*unwatched, opener(), {}, false);
  // This is an error and not a false result: trying again later would not help.
  EXPECT_FALSE(table.rebuild_now().ok());
  EXPECT_FALSE(table.fresh());
  EXPECT_EQ(hits("ledger", &table), hits("ledger", nullptr));
  // The search itself still works and finds both files from the rows.
  EXPECT_EQ(hits("ledger", &table).size(), 2u);
}

// Every column the rows are read by is one the watch compares (or the rowid).
TEST_F(NameTableTest, TheWatchComparesEveryColumnTheRowsRead) {
  auto watch = database::make_active_file_watch();
  ASSERT_TRUE(watch.ok()) << watch.error();
  auto c = database::open_unmapped_connection();
  ASSERT_TRUE(c.ok());
  std::vector<std::string> read;
  // SQLite calls the authorizer while it compiles a statement, once for each column reference, so
  // the statement reports which columns it reads. A column added to it later is then checked
  // without changing this test.
  sqlite3_set_authorizer(
      c->raw(),
      [](void* out, int action, const char* table, const char* column, const char*, const char*) {
        if (action == SQLITE_READ && table && column && std::string_view(table) == "files")
          static_cast<std::vector<std::string>*>(out)->push_back(column);
        // Permits every action; the callback only listens.
        return SQLITE_OK;
      },
      &read);
  // Preparing is enough to collect the columns, and the statement is not run.
  ASSERT_TRUE(c->prepare(database::kActiveFileRowsSql).ok());
  // Taken off again because the callback writes into a local vector.
  sqlite3_set_authorizer(c->raw(), nullptr, nullptr);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(read.empty());
  const auto& watched = (*watch)->columns();
  for (const auto& col : read) {
    SCOPED_TRACE(col);
    // The id is the rowid, which identifies the row and is not one of the compared columns.
    EXPECT_TRUE(col == "id" || std::find(watched.begin(), watched.end(), col) != watched.end());
  }
}

TEST_F(NameTableTest, ACommitDuringTheReadIsNotMissed) {
  std::vector<std::string> paths;
  // Forty rows give the read enough steps for the handler to fire while the rows statement is
  // still running.
  for (int i = 0; i < 40; ++i) paths.push_back("/data/alpha" + std::to_string(i) + ".txt");
  const std::string path = database::current_locations().database_path.string();
  // Once the read's rows statement runs, another connection commits: a new file (the rows read
  // lack it), a search recorded (nothing the table holds), or a write the hooks cannot see.
  struct Case {
    std::string what;
    std::function<void()> write;
    // Whether the table read during the write may still be handed out.
    bool kept;
    // The number of active files once the write is done: the forty put in first, plus one in the
    // first case.
    std::size_t files_after;
  };
  const std::vector<Case> cases = {
      {"new file", [&] { put({"/data/beta.txt"}); }, false, 41},
      {"search recorded",
       [] { vx_test::pooled_exec("INSERT INTO search_history (query, use_count, last_searched_at) VALUES ('a', 1, 1)"); },
       true, 40},
      {"outside write",
       [&] {
         auto c = sql::Connection::open(path, sql::kOpenPooled);
         ASSERT_TRUE(c.ok());
         ASSERT_TRUE(c->execute("INSERT INTO search_history (query, use_count, last_searched_at) VALUES ('b', 1, 1)").ok());
       },
       false, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbTest::SetUp();
    put(paths);
    // Carries what the handler needs, since SQLite passes a C callback a single pointer.
    struct During {
      const Case* c;
      sqlite3* db = nullptr;
      bool wrote = false;
    } during{&c};
    int opened = 0;
    database::NameTable table(
        pool(),
        [&]() -> sql::SqlResult<sql::Connection> {
          auto conn = database::open_unmapped_connection();
          if (conn.ok() && ++opened == 2) {  // the first read's connection (the first one checks)
            during.db = conn->raw();
            // Fires every ten virtual machine steps on the reading connection, which puts the
            // write in the middle of the read without relying on timing.
            sqlite3_progress_handler(
                conn->raw(), 10,
                [](void* arg) -> int {
                  auto* d = static_cast<During*>(arg);
                  for (sqlite3_stmt* st = sqlite3_next_stmt(d->db, nullptr); st; st = sqlite3_next_stmt(d->db, st))
                    if (sqlite3_stmt_busy(st) && std::string_view(sqlite3_sql(st)).starts_with(database::kActiveFileRowsSql)) {
                      // Removed before the write, so the handler fires its write once and later
                      // reads run undisturbed.
                      sqlite3_progress_handler(d->db, 0, nullptr, nullptr);
                      d->c->write();
                      d->wrote = true;
                      break;
                    }
                  // Zero lets the read go on; any other value would interrupt it.
                  return 0;
                },
                &during);
          }
          return conn;
        },
        {}, false);
    auto built = table.rebuild_now();
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_TRUE(during.wrote);
    // The read succeeds either way; a commit that matters shows up as a false result and as one
    // discarded table, not as an error.
    EXPECT_EQ(*built, c.kept);
    EXPECT_EQ(static_cast<bool>(table.fresh()), c.kept);
    EXPECT_EQ(table.counts().discarded, c.kept ? 0u : 1u);
    expect_fresh_and_true(table, "again");
    // The second read has to include what was committed during the first: 41 files after the new
    // one, 40 otherwise.
    EXPECT_EQ(table_names(*table.fresh()).size(), c.files_after);
  }
}

TEST_F(NameTableTest, ACommitCountedButNotYetVisibleIsNotMissed) {
  const auto ids = put({"/data/ledger report.txt", "/data/other.txt"});
  ASSERT_EQ(ids.size(), 2u);
  // Comes before the open below, because SQLite has to know the layer when it resolves the vfs
  // parameter.
  HeldLog& log = HeldLog::installed();
  auto writer = sql::Connection::open("file:" + database::current_locations().database_path.string() + "?vfs=" +
                                          HeldLog::kName,
                                      sql::kOpenPooled);
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(writer->busy_timeout(std::chrono::seconds(5)).ok());
  // Attaching the pool's watch makes this connection's commits count like those of a pooled one.
  ASSERT_TRUE(writes()->watch(*writer).ok());
  database::NameTable::Timing timing;
  // Keeps the read's wait for the lock short, since the rename holds that lock until the test
  // releases it.
  timing.lock_wait = std::chrono::milliseconds(200);
  database::NameTable table(pool(), opener(), timing, false);
  expect_fresh_and_true(table, "before");
  // The rename's commit has counted and waits in the log's write, holding the write lock.
  log.hold();
  // Needs a thread of its own, because the update blocks inside the log write until release() is
  // called.
  std::thread rename([&] {
    EXPECT_TRUE(writer->execute("UPDATE files SET filename = 'moved.txt', path = '/data/moved.txt' WHERE id = ?1", {ids[1]})
                    .ok());
  });
  // Only noted and not asserted: returning before the release and the join would destroy a running
  // thread and end the process.
  const bool held = log.wait_held();
  EXPECT_TRUE(held);
  // The commit is already counted, so the table is refused although other connections cannot read
  // the rename yet.
  EXPECT_FALSE(table.fresh());
  // A read now would see the rows without the rename under a count that has it: it waits for
  // the write lock and is put off.
  auto during = table.rebuild_now();
  log.release();
  rename.join();
  ASSERT_TRUE(during.ok()) << during.error();
  // Put off, which is not an error: the read gave up waiting for the write lock.
  EXPECT_FALSE(*during);
  // Once the rename is visible, the old table stays stale until it is read again.
  EXPECT_FALSE(table.fresh());
  expect_fresh_and_true(table, "after");
  EXPECT_EQ(table_names(*table.fresh()).at(static_cast<std::uint32_t>(ids[1])).first, "moved.txt");
}

TEST_F(NameTableTest, AFailedReadLeavesSearchesOnTheRows) {
  put({"/data/ledger report.txt", "/data/ledger.md"});
  const auto other_db = index_dir.parent_path() / ("vx_names_other_" + std::to_string(::getpid()) + ".db");
  searchtest::fs::remove(other_db);
  {
    auto c = sql::Connection::open(other_db.string(), sql::kOpenPooled);
    ASSERT_TRUE(c.ok());
    // The table has no filename column, so the connection opens well and the statement for the
    // rows fails.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, status TEXT)").ok());
  }
  using Open = database::NameTable::Open;
  const Open cannot_open = [] { return sql::SqlResult<sql::Connection>(sql::DbError::sqlite(sql::kCantOpen, "injected")); };
  // After a first good read: the next read cannot open, reads a damaged table, or the check
  // connection itself fails (its version can no longer be read).
  const std::vector<std::tuple<std::string, Open, bool>> cases = {
      {"cannot open", cannot_open, false},
      {"damaged table", [other_db] { return sql::Connection::open(other_db.string(), sql::kOpenReadOnly); }, false},
      {"check fails", cannot_open, true},
  };
  for (const auto& [what, later, break_check] : cases) {
    SCOPED_TRACE(what);
    int opened = 0;
    // Declared before the table, whose check connection keeps a pointer to it for as long as it is
    // open.
    bool check_broken = false;
    database::NameTable table(
        pool(),
        [&, later = later]() -> sql::SqlResult<sql::Connection> {
          // The first two opens, for the check and for the first read, go through as usual.
          if (++opened > 2) return later();
          auto c = database::open_unmapped_connection();
          // The handler runs at every step. Once the flag is set it returns 1, which interrupts
          // any statement on this connection, so the check can be broken at a chosen moment.
          if (c.ok() && opened == 1)  // the check connection
            sqlite3_progress_handler(
                c->raw(), 1, [](void* broken) -> int { return *static_cast<bool*>(broken) ? 1 : 0; }, &check_broken);
          return c;
        },
        {}, false);
    expect_fresh_and_true(table, what + ", first read");
    // Files are not cleared between the cases, so each one compares with its own starting count.
    const std::size_t had = hits("ledger", nullptr).size();
    const auto added = put({"/data/ledger " + what + ".txt"});
    ASSERT_EQ(added.size(), 1u);
    // Set only after the new file is in, so the first read and the insert are not disturbed.
    check_broken = break_check;
    // A search asking first: a version that cannot be read is no proof the table holds.
    if (break_check) {
      EXPECT_FALSE(table.fresh());
    }
    EXPECT_FALSE(table.rebuild_now().ok());
    // The first table lacks the new file: it must not be handed out.
    EXPECT_FALSE(table.fresh());
    const auto rows = hits("ledger", nullptr);
    // Shows that the rows do find the new file, so the last comparison would catch a search that
    // used the old table.
    ASSERT_EQ(rows.size(), had + 1);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& h) { return std::get<0>(h) == added[0]; }));
    EXPECT_EQ(hits("ledger", &table), rows);
  }
  searchtest::fs::remove(other_db);
}

TEST_F(NameTableTest, ReadsAgainByItselfOnceWritesStop) {
  put({"/data/alpha.txt"});
  database::NameTable::Timing quick;
  // Short times let the table's thread act within a fraction of a second after the writes stop.
  quick.quiet = quick.min_gap = quick.poll = std::chrono::milliseconds(20);
  quick.gap_factor = 1;
  database::NameTable table(pool(), opener(), quick);
  // Checks every 5 ms for up to 30 s and once more at the end, so a slow machine delays the test
  // without failing it.
  auto until = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  auto holds = [&](std::size_t n) {
    // A stale table gives null, which counts as not holding the files yet.
    auto t = table.fresh();
    return t && table_names(*t).size() == n;
  };
  ASSERT_TRUE(until([&] { return holds(1); }));
  const auto builds = table.counts().builds;
  put({"/data/beta.txt"});
  // No search needs to ask: the thread sees the commit and reads again.
  ASSERT_TRUE(until([&] { return table.counts().builds > builds; }));
  EXPECT_TRUE(until([&] { return holds(2); }));
}

TEST_F(NameTableTest, AReadPutOffByABusyWriterIsTriedAgainOnceTheWritesEnd) {
  put({"/data/alpha.txt"});
  database::NameTable::Timing t;
  t.quiet = std::chrono::milliseconds(200);
  t.lock_wait = std::chrono::milliseconds(100);
  t.min_gap = t.poll = std::chrono::milliseconds(20);
  // Spacing reads by this many times the last one's length would leave the table stale for
  // seconds after a wait for the lock that read nothing.
  t.gap_factor = 100;
  database::NameTable table(pool(), opener(), t);
  auto until = [&](const std::function<bool()>& done, std::chrono::milliseconds most) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  auto holds = [&](std::size_t n) {
    auto snap = table.fresh();
    return snap && table_names(*snap).size() == n;
  };
  ASSERT_TRUE(until([&] { return holds(1); }, std::chrono::seconds(30)));
  // Opened outside the pool, only to take and hold the write lock.
  auto busy = sql::Connection::open(database::current_locations().database_path.string(), sql::kOpenPooled);
  ASSERT_TRUE(busy.ok()) << busy.error();
  // Has to commit before the lock is taken, as it would otherwise wait for it. The quiet time of
  // 200 ms leaves room to take the lock before the thread reads.
  put({"/data/beta.txt"});
  // A writer (indexing's commits) holds the lock through the quiet spell and the read's wait.
  ASSERT_TRUE(busy->execute_batch("BEGIN IMMEDIATE").ok());
  // Counted with the lock already held, so a rise means that a read was put off because of it.
  const auto put_off = table.counts().discarded;
  EXPECT_TRUE(until([&] { return table.counts().discarded > put_off; }, std::chrono::seconds(30)));
  // Frees the lock without committing anything, so the retry has to come from the table itself and
  // not from a further write.
  ASSERT_TRUE(busy->execute_batch("ROLLBACK").ok());
  EXPECT_TRUE(until([&] { return holds(2); }, std::chrono::seconds(5)));
}

}  // namespace
