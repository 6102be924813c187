// Thin SQLite wrapper: connections, statements with numbered parameters, typed row reads and
// an error that keeps SQLite's primary and extended codes. Everything returns values; nothing
// throws. sqlite3.h stays out of this header.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// Database failures are ordinary support::Error values carrying their kind and SQLite's codes;
// these build them with the display text callers pass on.
struct DbError {
  using Kind = DbKind;
  // SQLite's message, or SQLite's text for the code when the message is empty.
  static Error sqlite(int extended_code, std::string msg);
  // The given message, or the kind's own text when it is empty.
  static Error of(Kind k, std::string msg);
};

// The application's one result type; the names stay for the database layer's signatures.
template <class T>
using SqlResult = Result<T>;
using SqlStatus = Status;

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
// A watched connection's hooks (see WriteWatch).
struct WriteHooks;
// What a statement's prepare showed of its writes to a watched table. Only kNone lets its updates
// through unread: a prepare the watch's authorizer did not see (another authorizer replaced it)
// stays kUnknown and is compared.
enum class WatchedSets : std::uint8_t { kUnknown, kNone, kSome };

// A prepared statement. Parameters are numbered from 1.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : conn_(o.conn_),
        stmt_(std::exchange(o.stmt_, nullptr)),
        hooks_(std::move(o.hooks_)),
        sets_(std::exchange(o.sets_, WatchedSets::kUnknown)) {}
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
  // The same checks as get_text; the view lasts until the next step or reset.
  SqlResult<std::string_view> get_text_view(int col) const;
  SqlResult<std::optional<std::string>> get_opt_text(int col) const;
  SqlResult<std::optional<std::int64_t>> get_opt_i64(int col) const;
  Value get_value(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* c, sqlite3_stmt* s, std::shared_ptr<WriteHooks> hooks, WatchedSets sets)
      : conn_(c), stmt_(s), hooks_(std::move(hooks)), sets_(sets) {}
  Error last_error() const;
  SqlStatus check_col(int col) const;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The connection's write watch (kept while this lives: its connection may close first), and
  // whether this statement may set a column it compares, as the authorizer saw it prepared.
  std::shared_ptr<WriteHooks> hooks_;
  WatchedSets sets_ = WatchedSets::kUnknown;
};

// A statement borrowed from a connection's cache (reset, unbound and given back when it goes out
// of scope), or one of its own when the cached one is already borrowed or the cache is full.
class CachedStatement {
 public:
  CachedStatement(Statement* s, bool* in_use) : s_(s), in_use_(in_use) { *in_use_ = true; }
  explicit CachedStatement(std::unique_ptr<Statement> own) : s_(own.get()), own_(std::move(own)) {}
  CachedStatement(CachedStatement&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)), own_(std::move(o.own_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();
  Statement& operator*() { return *s_; }
  Statement* operator->() { return s_; }

 private:
  Statement* s_;
  bool* in_use_ = nullptr;
  std::unique_ptr<Statement> own_;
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
  // As prepare_cached, but among at most kReuseLimit such statements: past it the least recently
  // used one not borrowed gives way. The one-shot helpers below go through it, so a statement run
  // per row is compiled once, and ad-hoc SQL neither grows the cache without bound nor keeps the
  // statements in use now from being cached.
  SqlResult<CachedStatement> prepare_reused(std::string_view sql);
  static constexpr std::size_t kReuseLimit = 96;
  // Runs one statement (rows are an error) and returns the changed-row count.
  SqlResult<std::int64_t> execute(std::string_view sql, const Params& params = {});
  std::int64_t changes() const;
  // Rows changed through this connection since it opened (with PRAGMA data_version, which
  // moves for the commits of every other connection, it tells whether anything changed).
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  bool is_autocommit() const;
  bool is_readonly() const;
  // Resets every statement of this connection that is still stepping (a reader left mid-rows
  // keeps its read snapshot open) and returns their SQL texts.
  std::vector<std::string> reset_stepping_statements();
  std::string path() const;
  // State a caller keeps with this connection under its own key (empty at first); it goes
  // with the connection.
  std::shared_ptr<void>& attached(const std::string& key) { return attached_[key]; }
  sqlite3* raw() const { return db_; }
  Error last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  struct CacheEntry {
    std::unique_ptr<Statement> st;
    bool in_use = false;
    bool pinned = false;  // asked for by prepare_cached: never given way
    std::uint64_t last_used = 0;
  };
  SqlResult<CachedStatement> borrow(std::string_view sql, bool pin);
  bool make_room_for_reused();
  std::unordered_map<std::string, CacheEntry> cache_;
  std::unordered_map<std::string, std::shared_ptr<void>> attached_;
  friend class WriteWatch;
  std::shared_ptr<WriteHooks> hooks_;
  std::size_t reused_ = 0;  // entries not pinned
  std::uint64_t uses_ = 0;
};

// Counts the commits of the connections it watches, and among them those that wrote one table of
// "main" in a way its reader cares about: a row inserted or deleted, its rowid changed, or one of
// some columns given another value. Each watched connection notes such a write as it is made and
// counts it when its transaction commits, before the commit is visible to other connections.
// Writes of connections it does not watch (other processes) are not seen.
class WriteWatch : public std::enable_shared_from_this<WriteWatch> {
 public:
  static constexpr std::size_t kMostColumns = 4;
  // At most kMostColumns columns; more is an error.
  static SqlResult<std::shared_ptr<WriteWatch>> create(std::string table, std::vector<std::string> columns);
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // From now until `c` closes, its commits count here. A connection is watched by one watch.
  SqlStatus watch(Connection& c);
  // Commits of watched connections that wrote the table so.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  // Every commit of a watched connection that had begun to write.
  std::uint64_t commits() const { return commits_.load(std::memory_order_acquire); }
  const std::string& table() const { return table_; }
  const std::vector<std::string>& columns() const { return columns_; }
  // A checkpoint that starts the log over moves every other connection's data version, as a
  // commit does: when `c` is watched, it counts with the commits (before it runs).
  static void count_checkpoint(Connection& c);
  // Finds the columns in the table as `c` sees it (in its open transaction, if any). Until they
  // are found, and when one is missing, every update of the table counts. Call it again after the
  // table's schema changed, where no watched connection can commit meanwhile (holding the write
  // lock): a commit made with positions of an older schema may miss a change.
  SqlStatus locate_columns(Connection& c);

 private:
  WriteWatch(std::string table, std::vector<std::string> columns);
  friend struct WriteHooks;
  static constexpr std::uint64_t kUnknown = 0;
  bool compares(const char* column) const;
  std::string table_;
  std::vector<std::string> columns_;
  // 1 + position of each column, 16 bits each; kUnknown until located.
  std::atomic<std::uint64_t> positions_{kUnknown};
  std::atomic<std::uint64_t> changes_{0}, commits_{0};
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
  VX_TRY(st.bind_all(params));
  VX_TRY_ASSIGN(auto r, st.step());
  if (!r) return DbError::of(DbKind::NoRows, "");
  return map(st);
}

template <class T, class Map>
SqlResult<T> connection_query_row(Connection& c, std::string_view sql, const Params& params, Map&& map) {
  VX_TRY_ASSIGN(auto st, c.prepare_reused(sql));
  return statement_query_row<T>(*st, params, std::forward<Map>(map));
}

// One column of the current row as T: std::int64_t, std::int32_t, double, bool, std::string,
// std::optional<std::string> or std::optional<std::int64_t>.
template <class T>
SqlResult<T> read_column(const Statement& st, int col) {
  if constexpr (std::is_same_v<T, std::int64_t>) return st.get_i64(col);
  else if constexpr (std::is_same_v<T, std::int32_t>) return st.get_i32(col);
  else if constexpr (std::is_same_v<T, double>) return st.get_double(col);
  else if constexpr (std::is_same_v<T, bool>) return st.get_bool(col);
  else if constexpr (std::is_same_v<T, std::string>) return st.get_text(col);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return st.get_opt_text(col);
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return st.get_opt_i64(col);
  else static_assert(sizeof(T) == 0, "no column reader for this type");
}

template <class R, class... Ts, std::size_t... I>
SqlResult<R> read_row_at(const Statement& st, std::index_sequence<I...>) {
  std::tuple<SqlResult<Ts>...> cols{read_column<Ts>(st, static_cast<int>(I))...};
  Error first;
  bool failed = false;
  ((!failed && !std::get<I>(cols).ok() ? (failed = true, first = std::move(std::get<I>(cols)).take_error(), 0) : 0),
   ...);
  if (failed) return first;
  return R{std::move(std::get<I>(cols)).value()...};
}

// The current row's columns 0..n-1 read as Ts and brace-built into R (a struct or a pair); the
// first column that cannot be read is the error.
template <class R, class... Ts>
SqlResult<R> read_row(const Statement& st) {
  return read_row_at<R, Ts...>(st, std::index_sequence_for<Ts...>{});
}

// The current row's columns 0..n-1 as a tuple (for structured bindings).
template <class... Ts>
SqlResult<std::tuple<Ts...>> read_columns(const Statement& st) {
  return read_row<std::tuple<Ts...>, Ts...>(st);
}

// Common single-column shapes.
SqlResult<std::int64_t> query_i64(Connection& c, std::string_view sql, const Params& params = {});
SqlResult<bool> query_bool(Connection& c, std::string_view sql, const Params& params = {});
SqlResult<std::string> query_text(Connection& c, std::string_view sql, const Params& params = {});

// Every row of a query, mapped.
template <class T, class Map>
SqlResult<std::vector<T>> query_all(Connection& c, std::string_view sql, const Params& params, Map&& map) {
  VX_TRY_ASSIGN(auto cached, c.prepare_reused(sql));
  Statement& st = *cached;
  VX_TRY(st.bind_all(params));
  std::vector<T> out;
  for (;;) {
    VX_TRY_ASSIGN(auto r, st.step());
    if (!r) break;
    VX_TRY_ASSIGN(auto v, map(st));
    out.push_back(std::move(v));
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
  // Rolls back whatever transaction is open on `c` (a connection handed back mid-transaction).
  static void rollback_open(Connection& c);

 private:
  explicit Transaction(Connection* c) : c_(c) {}
  Connection* c_;
};

// A transaction of its own when none is open on `c`; inside the caller's one, nothing (the caller
// commits or rolls back).
SqlResult<std::optional<Transaction>> begin_unless_nested(Connection& c, TxBehavior b = TxBehavior::Deferred);

}  // namespace tessaro_lib::support::sqlite
