// Thin SQLite wrapper: connections, statements with numbered parameters, typed row reads and
// an error that keeps SQLite's primary and extended codes. Everything returns values; nothing
// throws. sqlite3.h stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro_lib::support::sqlite {

// Open flags (the SQLite values, so callers need not include sqlite3.h).
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenUri = 0x00000040;
inline constexpr int kOpenNoMutex = 0x00008000;
// Read-write, create, URI names, no per-connection mutex.
inline constexpr int kOpenPooled = kOpenReadWrite | kOpenCreate | kOpenUri | kOpenNoMutex;  // 0x8046

// Primary result codes used by callers.
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline constexpr int kMisuse = 21;
inline constexpr int kRange = 25;

struct DbError {
  enum class Kind {
    Sqlite,               // SQLite reported a failure (codes below are set)
    ParameterCount,       // given vs declared parameters differ
    ExecuteReturnedRows,  // an execute helper met a row
    NoRows,               // a single-row query met no row
    ColumnType,           // the column is not of the requested type
    OutOfRange,           // an integer does not fit the requested width
    Utf8,                 // text column is not valid UTF-8
    InvalidColumnIndex,   // index at or beyond the column count
    Conversion,           // a value could not be converted (e.g. a manifest that does not parse)
  };
  Kind kind = Kind::Sqlite;
  int primary = 0;   // SQLite primary code (kind Sqlite), else 0
  int extended = 0;  // SQLite extended code
  std::string message;

  static DbError sqlite(int extended_code, std::string msg);
  static DbError of(Kind k, std::string msg) { return DbError{k, 0, 0, std::move(msg)}; }
  bool is_sqlite() const { return kind == Kind::Sqlite; }
  bool is_no_rows() const { return kind == Kind::NoRows; }
  // Display text, as callers pass it on: the SQLite message (or the kind's text).
  std::string display() const;
};

// Result holding a value or a DbError (support::Result only carries text).
template <class T>
class [[nodiscard]] SqlResult {
 public:
  SqlResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  SqlResult(DbError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DbError& error() const { return std::get<1>(v_); }
  DbError take_error() && { return std::get<1>(std::move(v_)); }
  // As a text-carrying Result (the error's display text).
  Result<T> to_result() && {
    if (ok()) return std::move(*this).value();
    return err(error().display());
  }

 private:
  std::variant<T, DbError> v_;
};

template <>
class [[nodiscard]] SqlResult<void> {
 public:
  SqlResult() = default;
  SqlResult(DbError e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const DbError& error() const { return *e_; }
  DbError take_error() && { return std::move(*e_); }
  Status to_result() && {
    if (ok()) return ok_status();
    return err(e_->display());
  }

 private:
  std::optional<DbError> e_;
};
using SqlStatus = SqlResult<void>;

struct Null {};
using Blob = std::vector<std::uint8_t>;

// A parameter or column value. Texts are bound with their explicit length: an empty text stays
// an empty text, never NULL.
class Value {
 public:
  using Storage = std::variant<Null, std::int64_t, double, std::string, Blob>;
  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(Null) : v_(Null{}) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <class T>
  Value(const std::optional<T>& o) : v_(Null{}) {
    if (o) *this = Value(*o);
  }
  const Storage& storage() const { return v_; }
  bool is_null() const { return std::holds_alternative<Null>(v_); }

 private:
  Storage v_;
};

using Params = std::vector<Value>;

class Connection;

// A prepared statement. Parameters are numbered from 1.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  int parameter_count() const;
  int column_count() const;
  std::string column_name(int i) const;

  // Checks the count first (nothing is bound on a mismatch), then binds in order.
  SqlStatus bind_all(const Params& params);
  SqlStatus bind(int index, const Value& v);
  // true: a row is available; false: done.
  SqlResult<bool> step();
  void reset();
  void clear_bindings();
  // Runs to completion (rows are an error) and returns the changed-row count.
  SqlResult<std::int64_t> execute(const Params& params = {});

  // Column reads of the current row (0-based).
  bool is_null(int col) const;
  SqlResult<bool> get_bool(int col) const;
  SqlResult<std::int32_t> get_i32(int col) const;
  SqlResult<std::int64_t> get_i64(int col) const;
  SqlResult<double> get_double(int col) const;
  SqlResult<std::string> get_text(int col) const;
  SqlResult<std::optional<std::string>> get_opt_text(int col) const;
  SqlResult<std::optional<std::int64_t>> get_opt_i64(int col) const;
  Value get_value(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* c, sqlite3_stmt* s) : conn_(c), stmt_(s) {}
  DbError last_error() const;
  SqlStatus check_col(int col) const;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from a connection's cache: reset and unbound when it goes out of scope.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* s) : s_(s) {}
  CachedStatement(CachedStatement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();
  Statement& operator*() { return *s_; }
  Statement* operator->() { return s_; }

 private:
  Statement* s_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static SqlResult<Connection> open(const std::string& path, int flags);
  // Private in-memory database (tests).
  static SqlResult<Connection> open_memory();

  bool is_open() const { return db_ != nullptr; }
  void close();
  SqlStatus busy_timeout(std::chrono::milliseconds ms);
  SqlStatus execute_batch(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // Prepared once per connection and reused.
  SqlResult<CachedStatement> prepare_cached(const std::string& sql);
  // Runs one statement (rows are an error) and returns the changed-row count.
  SqlResult<std::int64_t> execute(std::string_view sql, const Params& params = {});
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool is_autocommit() const;
  bool is_readonly() const;
  std::string path() const;
  sqlite3* raw() const { return db_; }
  DbError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// Reads the first row of a prepared statement through `map` (a callable taking `Statement&`
// and returning SqlResult<T>); no row is the NoRows error. The statement is reset afterwards.
template <class T, class Map>
SqlResult<T> statement_query_row(Statement& st, const Params& params, Map&& map) {
  struct ResetGuard {
    Statement& s;
    ~ResetGuard() {
      s.reset();
      s.clear_bindings();
    }
  } guard{st};
  auto b = st.bind_all(params);
  if (!b) return std::move(b).take_error();
  auto r = st.step();
  if (!r) return std::move(r).take_error();
  if (!*r) return DbError::of(DbError::Kind::NoRows, "Query returned no rows");
  return map(st);
}

template <class T, class Map>
SqlResult<T> connection_query_row(Connection& c, std::string_view sql, const Params& params, Map&& map) {
  auto st = c.prepare(sql);
  if (!st) return std::move(st).take_error();
  return statement_query_row<T>(*st, params, std::forward<Map>(map));
}

// Common single-column shapes.
SqlResult<std::int64_t> query_i64(Connection& c, std::string_view sql, const Params& params = {});
SqlResult<bool> query_bool(Connection& c, std::string_view sql, const Params& params = {});
SqlResult<std::string> query_text(Connection& c, std::string_view sql, const Params& params = {});

// Every row of a query, mapped.
template <class T, class Map>
SqlResult<std::vector<T>> query_all(Connection& c, std::string_view sql, const Params& params, Map&& map) {
  auto st = c.prepare(sql);
  if (!st) return std::move(st).take_error();
  auto b = st->bind_all(params);
  if (!b) return std::move(b).take_error();
  std::vector<T> out;
  for (;;) {
    auto r = st->step();
    if (!r) return std::move(r).take_error();
    if (!*r) break;
    auto v = map(*st);
    if (!v) return std::move(v).take_error();
    out.push_back(std::move(v).value());
  }
  return out;
}

enum class TxBehavior { Deferred, Immediate, Exclusive };

// Rolls back on destruction unless committed.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& c, TxBehavior b = TxBehavior::Deferred);
  Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlStatus commit();
  void rollback();

 private:
  explicit Transaction(Connection* c) : c_(c) {}
  Connection* c_;
};

}  // namespace tessaro_lib::support::sqlite
