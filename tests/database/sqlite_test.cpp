#include "support/sqlite.h"

#include <gtest/gtest.h>

using namespace tessaro_lib::support::sqlite;

namespace {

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
  auto r = c.execute("INSERT INTO t (name, n) VALUES (?1, ?2)", {"a", 1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DbError::Kind::ParameterCount);
  EXPECT_NE(r.error().display().find("Got 3, needed 2"), std::string::npos);
  EXPECT_EQ(count(c), 0);
  auto none = query_i64(c, "SELECT n FROM t WHERE id = ?");
  EXPECT_EQ(none.error().kind, DbError::Kind::ParameterCount);
}

TEST(Sqlite, EmptyTextBindsAsEmptyNotNull) {
  auto c = mem();
  ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES (?1)", {std::string()}).ok());
  EXPECT_EQ(query_text(c, "SELECT name FROM t").value(), "");
  EXPECT_EQ(query_i64(c, "SELECT COUNT(*) FROM t WHERE name IS NULL").value(), 0);
}

TEST(Sqlite, ExecuteAndQueryShapesReportTheirKinds) {
  auto c = mem();
  ASSERT_EQ(c.execute("INSERT INTO t (name, n) VALUES ('a', 5000000000), ('b', NULL)").value(), 2);
  EXPECT_EQ(c.execute("SELECT * FROM t").error().kind, DbError::Kind::ExecuteReturnedRows);
  EXPECT_EQ(query_i64(c, "SELECT n FROM t WHERE name = 'zz'").error().kind, DbError::Kind::NoRows);
  auto big = connection_query_row<std::int32_t>(c, "SELECT n FROM t WHERE name='a'", {},
                                                [](Statement& s) { return s.get_i32(0); });
  EXPECT_EQ(big.error().kind, DbError::Kind::OutOfRange);
  EXPECT_EQ(query_i64(c, "SELECT name FROM t WHERE name='a'").error().kind, DbError::Kind::ColumnType);
  auto idx = connection_query_row<std::int64_t>(c, "SELECT n FROM t WHERE name='a'", {},
                                                [](Statement& s) { return s.get_i64(3); });
  EXPECT_EQ(idx.error().kind, DbError::Kind::InvalidColumnIndex);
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
  EXPECT_EQ(dup.error().primary, kConstraint);
  EXPECT_EQ(dup.error().extended, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_NE(dup.error().display().find("UNIQUE constraint failed"), std::string::npos);
  auto missing = c.prepare("SELECT * FROM nowhere");
  EXPECT_NE(missing.error().display().find("no such table"), std::string::npos);

  auto ro = Connection::open("/nonexistent-dir/x.db", kOpenReadOnly);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().primary, kCantOpen);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto c = mem();
  {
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
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(count(c), 1);
}

TEST(Sqlite, CachedStatementIsResetBetweenUses) {
  auto c = mem();
  for (int i = 0; i < 3; ++i) {
    auto st = c.prepare_cached("INSERT INTO t (name, n) VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    ASSERT_EQ((*st)->execute({"k" + std::to_string(i), i}).value(), 1);
  }
  auto st = c.prepare_cached("SELECT SUM(n) FROM t");
  auto sum = statement_query_row<std::int64_t>(**st, {}, [](Statement& s) { return s.get_i64(0); });
  EXPECT_EQ(sum.value(), 3);
  // Batches with PRAGMA rows run through.
  EXPECT_TRUE(c.execute_batch("PRAGMA cache_size=-8000; PRAGMA table_info(t); SELECT 1;").ok());
}
