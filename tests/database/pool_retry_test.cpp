/*
 * These tests drive two things against real SQLite files in temporary folders: the helpers that
 * repeat a database call while it fails as busy, and the connection pool with its separate
 * read-only opener. The retry tests pass in their own sleep function, so delays are recorded
 * instead of waited for, and they read the logged warnings back through a capturing sink. The pool
 * tests switch the background sweeper off, so connection counts change only through the test's own
 * calls. Loans go back to the pool when their handles are destroyed, which makes scopes, pop_back
 * and clear part of each test's sequence.
 */
#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "scanner/sqlite_retry.h"
#include "db_fixture.h"
#include "support/log.h"

using namespace dbtest;
namespace retry = tessaro_lib::scanner::sqlite_retry;
using std::chrono::milliseconds;

namespace {

struct CaptureSink : support::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const support::log::Record& r) override {
    std::lock_guard<std::mutex> lk(mu);
    // Only the Warn level is kept, so the line counts checked below are counts of warnings.
    if (r.level == support::log::Level::Warn) lines.emplace_back(r.message);
  }
};

// Captures warnings for as long as it lives. The sink is shared with the logger, and the member
// initialiser creates it before the constructor body installs it.
struct LogCapture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  LogCapture() { support::log::install("warn", {sink}); }
  ~LogCapture() { support::log::uninstall(); }
};

// A pool over a fresh file without the start-up sequence.
std::shared_ptr<database::DbPool> bare_pool(const fs::path& file, database::PoolOptions o) {
  // The first factory opens plain connections, the second mapped ones. Each lambda owns a copy of
  // the path, so it stays valid after this function returns.
  auto p = database::DbPool::create([f = file.string()] { return database::open_pooled_connection(f); }, o,
                                    [f = file.string()] { return database::open_mapped_pooled_connection(f); });
  // EXPECT does not stop the test, so a failed creation goes on to return null, which callers
  // check with ASSERT_TRUE before using the pool.
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? std::move(p).value() : nullptr;
}

}  // namespace

TEST(BusyRetry, BusyTextsAreRecognisedInAnyCase) {
  struct Case {
    const char* text;
    bool busy;
  };
  // The busy phrase may stand anywhere in the text. The pool's own timeout message must not count
  // as busy, or a retry would be stacked on a wait that has already run out.
  const Case cases[] = {{"database is locked", true},     {"DATABASE IS LOCKED", true},
                        {"x: Database Table Is Locked", true}, {"database busy", true},
                        {"the database is busy now", true}, {"disk I/O error", false},
                        {"timed out waiting for connection", false}};
  for (const auto& k : cases) EXPECT_EQ(retry::is_busy_error_text(k.text), k.busy) << k.text;
  using sql::DbError;
  // Either the code or the text is enough: a locked code with unrelated text is busy, and so is
  // busy text under an I/O or conversion error. With neither, the answer is no.
  EXPECT_TRUE(retry::is_busy_error(DbError::sqlite(sql::kLocked, "no such table: x")));
  EXPECT_TRUE(retry::is_busy_error(DbError::sqlite(10 /*IOERR*/, "database is busy")));
  EXPECT_FALSE(retry::is_busy_error(DbError::sqlite(10, "")));
  EXPECT_TRUE(retry::is_busy_error(DbError::of(DbError::Kind::Conversion, "Database is locked")));
}

TEST(BusyRetry, WriteBlockedByAnotherConnectionIsRetriedUntilTheLockGoes) {
  TempRoot root;
  const auto file = root.path() / "t.db";
  auto holder = sql::Connection::open(file.string(), sql::kOpenPooled);
  // The table is committed before BEGIN IMMEDIATE takes the write lock, so the writer can see t
  // but cannot insert into it until the holder commits.
  ASSERT_TRUE(holder->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); BEGIN IMMEDIATE;").ok());
  auto writer = sql::Connection::open(file.string(), sql::kOpenPooled);
  // Without SQLite's own waiting, a blocked insert fails at once and each repeat comes from the
  // retry helper.
  ASSERT_TRUE(writer->busy_timeout(milliseconds(0)).ok());

  LogCapture logs;
  std::vector<int> slept;
  // Stands in for the wait and releases the lock during the second one: attempt 1 fails, 100 ms,
  // attempt 2 fails, 250 ms and COMMIT, attempt 3 inserts.
  auto sleep = [&](milliseconds d) {
    slept.push_back(static_cast<int>(d.count()));
    if (slept.size() == 2) {
      EXPECT_TRUE(holder->execute_batch("COMMIT").ok());  // the lock goes away
    }
  };
  auto r = retry::retry_on_busy_sqlite("SCANNER", "finish scan job", [&] { return writer->execute("INSERT INTO t VALUES (1)"); },
                                       sleep);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(slept, (std::vector<int>{100, 250}));
  ASSERT_EQ(logs.sink->lines.size(), 2u);
  // rfind from position 0 compared with 0 is a prefix test; the SQLite error text follows the
  // colon.
  EXPECT_EQ(logs.sink->lines[0].rfind("[SCANNER] finish scan job hit SQLite lock (attempt 1/7), retrying in 100ms: ", 0), 0u)
      << logs.sink->lines[0];
  EXPECT_NE(logs.sink->lines[1].find("(attempt 2/7), retrying in 250ms: database is locked"), std::string::npos);
}

TEST(BusyRetry, GivesUpAfterSevenAttemptsWithTheBusyError) {
  TempRoot root;
  const auto file = root.path() / "t.db";
  auto holder = sql::Connection::open(file.string(), sql::kOpenPooled);
  ASSERT_TRUE(holder->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); BEGIN IMMEDIATE;").ok());
  auto writer = sql::Connection::open(file.string(), sql::kOpenPooled);
  ASSERT_TRUE(writer->busy_timeout(milliseconds(0)).ok());
  LogCapture logs;
  // The holder never commits here, so each attempt fails. Seven attempts have six waits between
  // them, adding up to 8850 ms, and six warnings, since the last failure is not followed by a
  // retry.
  int total = 0, attempts = 0;
  auto r = retry::retry_on_busy_sqlite(
      "FTS", "ClaimedCommitSuccessBatch",
      [&] {
        ++attempts;
        return writer->execute("INSERT INTO t VALUES (1)");
      },
      [&](milliseconds d) { total += static_cast<int>(d.count()); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(retry::is_busy_error_text(r.error())) << r.error();
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(total, 8850);
  EXPECT_EQ(logs.sink->lines.size(), 6u);
}

TEST(BusyRetry, OtherFailuresReturnAtOnce) {
  LogCapture logs;
  int attempts = 0, sleeps = 0;
  // The first failure is busy and is repeated; the second is not and comes back unchanged,
  // although attempts remain. That gives two calls, one sleep and one warning.
  auto r = retry::retry_on_busy(
      "WATCHER", "delete_file_from_db",
      [&]() -> support::Result<int> {
        ++attempts;
        if (attempts == 1) return support::err("database is locked");
        return support::err("UNIQUE constraint failed: t.x");
      },
      [&](milliseconds) { ++sleeps; });
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: t.x");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(logs.sink->lines.size(), 1u);
}

TEST(DbPool, LimitsAndTimeOutsHold) {
  TempRoot root;
  database::PoolOptions o;
  o.background_sweeper = false;
  o.connection_timeout = milliseconds(200);
  auto pool = bare_pool(root.path() / "p.db", o);
  ASSERT_TRUE(pool);
  // With default sizes, four connections are already open and idle after creation, and the loop
  // below can borrow up to fifteen.
  EXPECT_EQ(pool->stats().idle, 4u);
  std::vector<database::PooledConnection> held;
  for (int i = 0; i < 15; ++i) {
    auto c = pool->get();
    ASSERT_TRUE(c.ok()) << i;
    held.push_back(std::move(c).value());
  }
  EXPECT_EQ(pool->stats().open, 15u);
  const auto t0 = std::chrono::steady_clock::now();
  auto sixteenth = pool->get();
  // Only the lower bound is checked, because a loaded machine may take longer than the timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(200));
  ASSERT_FALSE(sixteenth.ok());
  EXPECT_EQ(sixteenth.error(), "timed out waiting for connection");

  // get_connection's single retry after 50 ms.
  std::vector<int> slept;
  auto r = database::get_connection_from(*pool, [&](milliseconds d) { slept.push_back(static_cast<int>(d.count())); });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(slept, std::vector<int>{50});
  held.pop_back();  // one comes back
  auto again = pool->get();
  EXPECT_TRUE(again.ok());
  // Pooled connections carry the per-connection set-up.
  EXPECT_EQ(count(again->get(), "PRAGMA foreign_keys"), 1);
  // A negative cache_size is in KiB, so this is 8000 KiB; synchronous 1 is NORMAL and mmap_size 0
  // means no memory mapping.
  EXPECT_EQ(count(again->get(), "PRAGMA cache_size"), -8000);
  EXPECT_EQ(count(again->get(), "PRAGMA synchronous"), 1);
  EXPECT_EQ(count(again->get(), "PRAGMA mmap_size"), 0);
}

// Mapped connections are a kind of their own: they come back to their own idle list, share the
// maximum with plain ones, and at the maximum an idle one of either kind makes room for the other.
// Options of a pool swept by hand, `mapped` connections mapped at most.
database::PoolOptions hand_swept(std::size_t mapped) {
  database::PoolOptions o;
  o.background_sweeper = false;
  o.connection_timeout = milliseconds(200);
  o.max_mapped = mapped;
  return o;
}

TEST(DbPool, MappedConnectionsKeepTheirKindAndShareTheMaximum) {
  TempRoot root;
  database::PoolOptions o = hand_swept(3);
  o.max_size = 3;
  o.min_idle = 1;
  auto pool = bare_pool(root.path() / "p.db", o);
  ASSERT_TRUE(pool);
  // The raw handle serves as an identity, to show later that the same mapped connection is lent
  // again rather than a new one opened.
  sqlite3* first = nullptr;
  {
    auto m = pool->get_mapped();
    ASSERT_TRUE(m.ok()) << m.error();
    // 268435456 bytes is 256 MiB; this value tells a mapped connection from a plain one throughout
    // these tests.
    EXPECT_EQ(count(m->get(), "PRAGMA mmap_size"), 268435456);
    first = m->get().raw();
    EXPECT_EQ(pool->stats().open, 2u);  // the idle plain one and this one
  }
  {
    auto p = pool->get();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(count(p->get(), "PRAGMA mmap_size"), 0);  // never the mapped one given back
    auto m = pool->get_mapped();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->get().raw(), first);
  }
  // Two mapped idle, one plain idle: three plain loans close the mapped ones to make room.
  {
    // Both must be held at once: the first reuses the idle mapped connection and the second has to
    // open another, giving two mapped plus one plain, the maximum of three.
    auto m2 = pool->get_mapped();
    auto m3 = pool->get_mapped();
    ASSERT_TRUE(m2.ok() && m3.ok());
  }
  EXPECT_EQ(pool->stats().open, 3u);
  std::vector<database::PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = pool->get();
    ASSERT_TRUE(c.ok()) << i << ": " << c.error();
    EXPECT_EQ(count(c->get(), "PRAGMA mmap_size"), 0) << i;
    held.push_back(std::move(c).value());
  }
  EXPECT_EQ(pool->stats().open, 3u);
  // All three are on loan, so there is no idle one to close and the request times out. After the
  // pop_back below, the returned plain connection can give way to a mapped one.
  auto over = pool->get_mapped();
  EXPECT_FALSE(over.ok());
  held.pop_back();
  auto room = pool->get_mapped();
  ASSERT_TRUE(room.ok()) << room.error();
  EXPECT_EQ(count(room->get(), "PRAGMA mmap_size"), 268435456);
}

// Past the mapped maximum a request for a mapped connection gets a plain one, and the mapped one
// serves again once it is back; without any (the default) every request is plain.
TEST(DbPool, MappedConnectionsBeyondTheirMaximumArePlainOnes) {
  TempRoot root;
  auto pool = bare_pool(root.path() / "m.db", hand_swept(1));
  ASSERT_TRUE(pool);
  {
    // The first loan uses up the single mapped place, so the second gets a plain connection
    // instead of waiting or failing.
    auto a = pool->get_mapped();
    auto b = pool->get_mapped();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(count(a->get(), "PRAGMA mmap_size"), 268435456);
    EXPECT_EQ(count(b->get(), "PRAGMA mmap_size"), 0);
  }
  auto again = pool->get_mapped();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(count(again->get(), "PRAGMA mmap_size"), 268435456);
  database::PoolOptions d;
  d.background_sweeper = false;  // the default maximum
  auto plain = bare_pool(root.path() / "n.db", d);
  ASSERT_TRUE(plain);
  auto c = plain->get_mapped();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(count(c->get(), "PRAGMA mmap_size"), 0);
}

// A reader left mid-rows on a pooled connection would hand its old snapshot to the next
// borrower: a drain polling the task table would keep seeing claims that ended long ago.
TEST(DbPool, AConnectionGivenBackMidStepIsResetSoTheNextBorrowerReadsCurrentRows) {
  TempRoot root;
  const auto file = root.path() / "s.db";
  auto writer = sql::Connection::open(file.string(), sql::kOpenPooled);
  ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);")
                  .ok());
  database::PoolOptions o;
  o.background_sweeper = false;
  // With a single connection, the second loan is bound to be the one given back mid-step.
  o.max_size = 1;
  o.min_idle = 1;
  auto pool = bare_pool(file, o);
  ASSERT_TRUE(pool);
  LogCapture logs;
  sqlite3_stmt* left = nullptr;
  {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(sqlite3_prepare_v2(c->get().raw(), "SELECT x FROM t", -1, &left, nullptr), SQLITE_OK);
    // One of two rows has been read, so the statement is still active and holds its read snapshot
    // open when the loan ends.
    ASSERT_EQ(sqlite3_step(left), SQLITE_ROW);
  }
  ASSERT_TRUE(writer->execute_batch("INSERT INTO t VALUES (3);").ok());
  {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    // Two rows plus the one inserted between the loans; the old snapshot would still give 2.
    EXPECT_EQ(count(c->get(), "SELECT COUNT(*) FROM t"), 3);
    // The write lock is free for it too (a stale snapshot cannot write).
    EXPECT_TRUE(c->get().execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (4); COMMIT;").ok());
  }
  // The pool only resets the statement. It still belongs to this test, which finalizes it before
  // the pool is destroyed and its connection closed.
  sqlite3_finalize(left);
  std::lock_guard lk(logs.sink->mu);
  // Giving back a connection with an active statement logs one warning that names its SQL, which
  // leads to the code that left it open.
  ASSERT_EQ(logs.sink->lines.size(), 1u);
  EXPECT_NE(logs.sink->lines[0].find("SELECT x FROM t"), std::string::npos) << logs.sink->lines[0];
}

TEST(DbPool, SweepClosesIdleAndOldConnectionsAndRefills) {
  TempRoot root;
  auto now = std::chrono::steady_clock::now();
  database::PoolOptions o;
  o.background_sweeper = false;
  // The pool reads time through this reference, so idle time and age advance only when the test
  // moves now, which is declared first and outlives the pool.
  o.clock = [&] { return now; };
  auto pool = bare_pool(root.path() / "p.db", o);
  std::vector<database::PooledConnection> held;
  // Loans are kept so that none is reused: four come from the idle list and two are newly opened.
  for (int i = 0; i < 6; ++i) held.push_back(std::move(pool->get()).value());
  held.clear();  // six idle now
  EXPECT_EQ(pool->stats().idle, 6u);
  now += std::chrono::seconds(59);
  pool->sweep();
  EXPECT_EQ(pool->stats().idle, 6u);
  // 59 s was not enough and exactly 60 s is, so the idle limit is inclusive.
  now += std::chrono::seconds(1);
  pool->sweep();  // all idle for 60 s: closed, then four reopened
  EXPECT_EQ(pool->stats().idle, 4u);

  // In use past 600 s: kept while used, closed at the first sweep after it came back.
  auto c = std::move(pool->get()).value();
  now += std::chrono::seconds(601);
  pool->sweep();
  EXPECT_EQ(pool->stats().in_use, 1u);
  { auto drop = std::move(c); }
  // The connection has now been idle for just 1 s, so its age of over 600 s, not the idle limit,
  // gets it closed.
  now += std::chrono::seconds(1);
  pool->sweep();
  EXPECT_EQ(pool->stats().open, 4u);
}

TEST(DbPool, OpeningErrorIsReportedToTheWaiter) {
  database::PoolOptions o;
  o.background_sweeper = false;
  o.connection_timeout = milliseconds(100);
  // SQLite does not create missing folders, so opening keeps failing. Creation then returns an
  // error that joins the timeout text with the last cause, instead of a bare timeout.
  auto p = database::DbPool::create([] { return database::open_pooled_connection("/nonexistent-dir/x/y.db"); }, o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().rfind("timed out waiting for connection: unable to open database file", 0), 0u) << p.error();
}

TEST(DirectConnection, IsReadOnlyAndNeverCreatesTheFile) {
  TempRoot root;
  const auto file = root.path() / "data" / "vornix.db";
  auto missing = database::open_direct_connection(file.string());
  ASSERT_FALSE(missing.ok());
  // Neither the folder nor the file exists yet; the open fails and leaves nothing behind. The
  // start-up sequence below then creates the database that the second open finds.
  EXPECT_EQ(missing.error_info().primary, sql::kCantOpen);
  EXPECT_FALSE(fs::exists(file));
  auto pool = start(options_for(root.path()));
  auto direct = database::open_direct_connection(file.string());
  ASSERT_TRUE(direct.ok());
  EXPECT_GT(count(*direct, "SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(count(*direct, "PRAGMA cache_size"), -8000);
  // The connection opens and reads normally; the write is what gets refused.
  auto w = direct->execute("INSERT INTO settings VALUES ('x', 'y')");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error_info().primary, 8);  // SQLITE_READONLY
}
