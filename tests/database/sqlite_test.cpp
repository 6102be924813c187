/*
 * Checks the SQLite wrapper against real databases, nearly all of them in memory: binding, typed
 * reads, error kinds, transactions and statement reuse. Each test opens a connection of its own
 * through mem(), which creates the table t, so no rows pass from one test to another. Failures are
 * read from the returned result by kind or by SQLite code, and the state of the connection is then
 * checked through row counts and autocommit. The reuse tests also go below the wrapper and ask
 * SQLite itself how many statements exist and how often they ran.
 */
#include <sqlite3.h>

#include "support/sqlite.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <tuple>

using namespace tessaro_lib::support::sqlite;

namespace {

// The constraints on t serve the tests: the UNIQUE name provokes constraint errors, and the
// nullable n gives NULL reads.
Connection mem() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c.ok());
  auto r = c->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER);");
  EXPECT_TRUE(r.ok());
  return std::move(c).value();
}

std::int64_t count(Connection& c) { return query_i64(c, "SELECT COUNT(*) FROM t").value(); }

}  // namespace

TEST(Sqlite, ParameterCountMismatchBindsAndChangesNothing) {
  auto c = mem();
  // Three values for two placeholders. The row count below shows that the statement did not run
  // with the surplus value dropped.
  auto r = c.execute("INSERT INTO t (name, n) VALUES (?1, ?2)", {"a", 1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_info().kind, DbError::Kind::ParameterCount);
  EXPECT_NE(r.error().find("Got 3, needed 2"), std::string::npos);
  EXPECT_EQ(count(c), 0);
  // SQLite treats an unbound parameter as NULL, so without the wrapper's check this would look
  // like an ordinary query that finds no row.
  auto none = query_i64(c, "SELECT n FROM t WHERE id = ?");
  EXPECT_EQ(none.error_info().kind, DbError::Kind::ParameterCount);
}

TEST(Sqlite, EmptyTextBindsAsEmptyNotNull) {
  auto c = mem();
  // Binding a null pointer as text gives NULL in SQLite, and the NOT NULL column would then refuse
  // this insert.
  ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES (?1)", {std::string()}).ok());
  EXPECT_EQ(query_text(c, "SELECT name FROM t").value(), "");
  EXPECT_EQ(query_i64(c, "SELECT COUNT(*) FROM t WHERE name IS NULL").value(), 0);
}

TEST(Sqlite, ExecuteAndQueryShapesReportTheirKinds) {
  auto c = mem();
  // execute answers with the number of changed rows. The value 5000000000 is chosen to exceed the
  // 32-bit maximum of 2147483647, so that get_i32 below must refuse it instead of cutting it off.
  ASSERT_EQ(c.execute("INSERT INTO t (name, n) VALUES ('a', 5000000000), ('b', NULL)").value(), 2);
  EXPECT_EQ(c.execute("SELECT * FROM t").error_info().kind, DbError::Kind::ExecuteReturnedRows);
  EXPECT_EQ(query_i64(c, "SELECT n FROM t WHERE name = 'zz'").error_info().kind, DbError::Kind::NoRows);
  auto big = connection_query_row<std::int32_t>(c, "SELECT n FROM t WHERE name='a'", {},
                                                [](Statement& s) { return s.get_i32(0); });
  EXPECT_EQ(big.error_info().kind, DbError::Kind::OutOfRange);
  // SQLite itself would convert the text 'a' to the integer 0; the wrapper reports the type
  // mismatch instead.
  EXPECT_EQ(query_i64(c, "SELECT name FROM t WHERE name='a'").error_info().kind, DbError::Kind::ColumnType);
  // The result has one column, so index 3 is out of range. SQLite leaves such a read undefined,
  // which is why it must be caught before the column is fetched.
  auto idx = connection_query_row<std::int64_t>(c, "SELECT n FROM t WHERE name='a'", {},
                                                [](Statement& s) { return s.get_i64(3); });
  EXPECT_EQ(idx.error_info().kind, DbError::Kind::InvalidColumnIndex);
  auto opt = connection_query_row<std::optional<std::string>>(c, "SELECT NULL", {},
                                                              [](Statement& s) { return s.get_opt_text(0); });
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());
  EXPECT_TRUE(query_bool(c, "SELECT COUNT(*) > 0 FROM t").value());
}

TEST(Sqlite, SqliteErrorsKeepPrimaryAndExtendedCodes) {
  auto c = mem();
  ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('a')").ok());
  auto dup = c.execute("INSERT INTO t (name) VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error_info().primary, kConstraint);
  // The extended code holds the primary one in its low byte: 2067 = 8 * 256 + 19, and 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error_info().extended, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_NE(dup.error().find("UNIQUE constraint failed"), std::string::npos);
  // An unknown table is found while the statement is compiled, so the error comes from prepare,
  // before any step.
  auto missing = c.prepare("SELECT * FROM nowhere");
  EXPECT_NE(missing.error().find("no such table"), std::string::npos);

  auto ro = Connection::open("/nonexistent-dir/x.db", kOpenReadOnly);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error_info().primary, kCantOpen);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto c = mem();
  {
    // The inner block ends the transaction's life without a commit; its destructor has to roll
    // back and return the connection to autocommit.
    auto tx = Transaction::begin(c, TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('x')").ok());
    EXPECT_FALSE(c.is_autocommit());
  }
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(count(c), 0);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('y')").ok());
    // After a successful commit the destructor must leave the work alone, which the count of 1
    // below confirms.
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(count(c), 1);
}

// A database error keeps its kind and codes when it travels up as the application's result.
TEST(Sqlite, CodesSurvivePropagationThroughTheResultType) {
  auto c = mem();
  ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('a')").ok());
  auto insert_twice = [&]() -> tessaro_lib::support::Result<std::int64_t> {
    // The second 'a' breaks the UNIQUE constraint. The error passes through two conversions, from
    // the database result to Result here and then to Status in the outer lambda, and neither may
    // reduce it to plain text.
    VX_TRY_ASSIGN(auto n, c.execute("INSERT INTO t (name) VALUES ('a')"));
    return n;
  };
  auto outer = [&]() -> tessaro_lib::support::Status {
    VX_TRY(insert_twice());
    return {};
  };
  auto r = outer();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_info().is_sqlite());
  EXPECT_EQ(r.error_info().primary, kConstraint);
  EXPECT_EQ(r.error_info().extended, 2067);
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_FALSE(tessaro_lib::support::Error("plain").is_db());
  EXPECT_TRUE(DbError::sqlite(kBusy, "").is_busy());
  // is_busy must look past the extended bits: 6 | 256 = 262 still counts as a locked database.
  EXPECT_TRUE(DbError::sqlite(kLocked | (1 << 8), "").is_busy());  // SQLITE_LOCKED_SHAREDCACHE
  EXPECT_FALSE(DbError::sqlite(kConstraint, "").is_busy());
  EXPECT_EQ(DbError::sqlite(kBusy, "").text, "database is locked");
  EXPECT_EQ(DbError::of(DbError::Kind::NoRows, "").text, "Query returned no rows");
}

TEST(Sqlite, FailedCommitAndThrownExceptionRollBack) {
  auto c = mem();
  ASSERT_TRUE(c.execute_batch("PRAGMA foreign_keys=ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
                              "CREATE TABLE ch (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);")
                  .ok());
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('kept?')").ok());
    ASSERT_TRUE(c.execute("INSERT INTO ch (pid) VALUES (42)").ok());
    auto committed = tx->commit();
    ASSERT_FALSE(committed.ok());  // the deferred foreign key fails at COMMIT
    EXPECT_EQ(committed.error_info().primary, kConstraint);
    // SQLite keeps the transaction open when a deferred constraint fails at COMMIT. The guard must
    // therefore still roll back after a failed commit, or the connection would stay inside the
    // transaction.
    EXPECT_FALSE(c.is_autocommit());
  }
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(count(c), 0);

  // Unwinding destroys the transaction before the handler runs, so the rollback is complete when
  // the checks below are reached.
  try {
    auto tx = Transaction::begin(c, TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('thrown')").ok());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(count(c), 0);
}

TEST(Sqlite, BeginUnlessNestedJoinsAnOpenTransaction) {
  auto c = mem();
  {
    auto outer = Transaction::begin(c);
    ASSERT_TRUE(outer.ok());
    // SQLite refuses a BEGIN inside a transaction. The helper reports success with an empty
    // optional instead, which tells the caller that the commit belongs to someone else.
    auto inner = begin_unless_nested(c);
    ASSERT_TRUE(inner.ok());
    EXPECT_FALSE(inner->has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('x')").ok());
  }  // the outer one never committed: the inner write goes with it
  EXPECT_EQ(count(c), 0);
  {
    // With no transaction open, the caller receives one of its own and has to commit it.
    auto own = begin_unless_nested(c);
    ASSERT_TRUE(own.ok());
    ASSERT_TRUE(own->has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('y')").ok());
    ASSERT_TRUE((*own)->commit().ok());
  }
  EXPECT_EQ(count(c), 1);
}

TEST(Sqlite, TypedRowReadersBuildRowsAndReportTheFirstBadColumn) {
  auto c = mem();
  ASSERT_TRUE(c.execute("INSERT INTO t (name, n) VALUES ('a', 7), ('b', NULL)").ok());
  struct Row {
    std::int64_t id;
    std::string name;
    std::optional<std::int64_t> n;
  };
  auto rows = query_all<Row>(c, "SELECT id, name, n FROM t ORDER BY id", {}, [](Statement& s) {
    // The types are listed in the order of the selected columns and of Row's members. A column
    // that may be NULL needs an optional, as n does for 'b'.
    return read_row<Row, std::int64_t, std::string, std::optional<std::int64_t>>(s);
  });
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "a");
  EXPECT_EQ((*rows)[0].n, 7);
  EXPECT_FALSE((*rows)[1].n.has_value());

  // Column 1 is text, column 2 is NULL: the error names column 1, the first that cannot be read.
  auto bad = connection_query_row<std::tuple<std::int64_t, std::int64_t, std::int64_t>>(
      c, "SELECT id, name, n FROM t WHERE name = 'b'", {},
      [](Statement& s) { return read_columns<std::int64_t, std::int64_t, std::int64_t>(s); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_info().kind, DbError::Kind::ColumnType);
  EXPECT_NE(bad.error().find("index 1"), std::string::npos) << bad.error();
}

// Text is checked as UTF-8 as it is read, also where a bad byte follows a run of plain ASCII.
TEST(Sqlite, TextReadsRefuseMalformedUtf8WhereverItStands) {
  auto c = mem();
  // The flag says whether the text is well formed. Some bad bytes follow eight or more plain
  // characters, so a check that skips quickly over ASCII must still find them. The last literal is
  // split because a hex escape takes in every hex digit after it, and "abcdef" would be read as
  // part of the number.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcdefghijklmnop", true},        {"abcdefghijklmn\xc3\xa9", true}, {"abcdefgh\xe4\xb8\xad", true},
      {"abcdefghijklmnop\xff", false},  {"abcdefgh\xc3", false},         {"abcdefg\xc0\xafxyz", false},
      {"\xed\xa0\x80" "abcdefgh", false},
  };
  for (const auto& [text, good] : cases) {
    auto st = c.prepare("SELECT CAST(?1 AS TEXT)");
    ASSERT_TRUE(st.ok());
    // The bytes are bound as a blob and cast to TEXT in SQL, so malformed text gets into the
    // result without being bound as text; the refusal must then come from the read.
    ASSERT_TRUE(st->bind_all({Value(std::vector<std::uint8_t>(text.begin(), text.end()))}).ok());
    ASSERT_TRUE(st->step().ok());
    auto v = st->get_text_view(0);
    EXPECT_EQ(v.ok(), good) << text;
    if (good) EXPECT_EQ(*v, text);
    else EXPECT_EQ(v.error_info().kind, DbError::Kind::Utf8) << text;
  }
}

TEST(Sqlite, ANestedUseOfTheSameSqlGetsAStatementOfItsOwn) {
  auto c = mem();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c.execute("INSERT INTO t (name, n) VALUES (?1, ?2)", {"k" + std::to_string(i), i}).ok());
  // While the outer walk is on its second row, the same query runs again inside it; neither may
  // reset the other.
  const char* q = "SELECT n FROM t ORDER BY n";
  std::vector<std::int64_t> outer, inner_sums;
  auto rows = query_all<std::int64_t>(c, q, {}, [&](Statement& s) -> SqlResult<std::int64_t> {
    VX_TRY_ASSIGN(auto n, s.get_i64(0));
    // The same SQL text is requested while the outer statement stands on a row. If both shared one
    // statement, this walk would rebind and reset it, and the outer one would lose its place.
    auto inner = query_all<std::int64_t>(c, q, {}, [](Statement& t) { return t.get_i64(0); });
    if (!inner.ok()) return std::move(inner).take_error();
    std::int64_t sum = 0;
    for (auto v : *inner) sum += v;
    inner_sums.push_back(sum);
    return n;
  });
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2, 3}));
  // Each of the three outer rows sees the whole inner walk: 1 + 2 + 3 = 6.
  EXPECT_EQ(inner_sums, (std::vector<std::int64_t>{6, 6, 6}));
}

TEST(Sqlite, OneShotHelpersKeepTheRecentStatementsWithinTheLimit) {
  auto c = mem();
  // Reads SQLite's own run counter for the statement; the final 0 leaves it unreset. A newly
  // compiled statement starts at 0, so the count tells reuse from recompilation.
  auto runs = [](CachedStatement& st) { return sqlite3_stmt_status(st->raw(), SQLITE_STMTSTATUS_RUN, 0); };
  // Walks the statements that SQLite still holds for this connection, including cached ones that
  // are not in use.
  auto prepared = [&] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s)) ++n;
    return n;
  };
  {
    // The inner block gives the handle up before the loop, so it is the cache and not a live
    // handle that must keep this statement.
    auto pinned = c.prepare_cached("SELECT 7");
    ASSERT_TRUE(pinned.ok());
    ASSERT_EQ(statement_query_row<std::int64_t>(**pinned, {}, [](Statement& s) { return s.get_i64(0); }).value(), 7);
  }
  // Distinct texts past the limit still run; the oldest of them give way, so the cache stays bounded.
  for (std::size_t i = 0; i < Connection::kReuseLimit + 20; ++i) {
    // The numbers start at 100, so these texts never coincide with "SELECT 7" or "SELECT 42".
    auto v = query_i64(c, "SELECT " + std::to_string(i + 100));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, static_cast<std::int64_t>(i + 100));
  }
  // The reused statements fill their limit exactly, and the explicitly cached "SELECT 7" is held
  // on top of it.
  EXPECT_EQ(prepared(), static_cast<int>(Connection::kReuseLimit) + 1);
  // A statement used now is kept although the ad-hoc ones filled the share before it.
  for (int i = 0; i < 3; ++i) {
    auto hot = c.prepare_reused("SELECT 42");
    ASSERT_TRUE(hot.ok());
    // The counter goes 0, 1, 2 over the passes; a statement compiled anew each time would show 0
    // throughout.
    EXPECT_EQ(runs(*hot), i) << "compiled once, run " << i << " times before";
    ASSERT_TRUE((*hot)->step().value());
    (*hot)->reset();
  }
  // An explicit cache request is never the one that gives way.
  auto pinned = c.prepare_cached("SELECT 7");
  ASSERT_TRUE(pinned.ok());
  // One run, from the start of the test: this is still the same compiled statement.
  EXPECT_EQ(runs(*pinned), 1);
}

TEST(Sqlite, CachedStatementIsResetBetweenUses) {
  auto c = mem();
  for (int i = 0; i < 3; ++i) {
    auto st = c.prepare_cached("INSERT INTO t (name, n) VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // second pass would fail if the cache returned it as it was left.
    ASSERT_EQ((*st)->execute({"k" + std::to_string(i), i}).value(), 1);
  }
  auto st = c.prepare_cached("SELECT SUM(n) FROM t");
  auto sum = statement_query_row<std::int64_t>(**st, {}, [](Statement& s) { return s.get_i64(0); });
  // The passes stored 0, 1 and 2, so each used its own bindings.
  EXPECT_EQ(sum.value(), 3);
  // Batches with PRAGMA rows run through.
  EXPECT_TRUE(c.execute_batch("PRAGMA cache_size=-8000; PRAGMA table_info(t); SELECT 1;").ok());
}

// The library keeps no memory statistics: their process-wide lock queued every thread's
// allocations behind each other. Counted, a 100 kB blob would show here.
TEST(Sqlite, KeepsNoMemoryStatistics) {
  auto c = mem();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE b (x BLOB); INSERT INTO b VALUES (randomblob(100000));").ok());
  // With the statistics off this counter stays at 0, whatever is allocated.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}
