/*
 * Wraps the SQLite C interface in owning objects: connections hand out prepared statements,
 * statements bind, step and read typed columns, and failures come back as result values. A
 * connection keeps statements by their SQL text; a borrow marks the entry as taken and gives it
 * back reset. A write watch hangs hooks on a connection: the authorizer classifies a statement
 * while it is prepared, the pre-update hook uses that flag to decide whether a row change matters,
 * and the commit hook adds the outcome to shared counters. On close, cached statements go first,
 * then the hooks, then the handle.
 */
#include "support/sqlite.h"

// The library is built with the pre-update hook; its declarations are behind this switch.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <climits>
#include <cstring>

#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::support::sqlite {

Error DbError::sqlite(int extended_code, std::string msg) {
  if (msg.empty()) msg = sqlite3_errstr(extended_code);
  return Error(std::move(msg), DbKind::Sqlite, extended_code);
}

Error DbError::of(Kind k, std::string msg) {
  if (msg.empty()) {
    switch (k) {
      case Kind::None:
        msg = "error";
        break;
      case Kind::Sqlite:
        msg = "database error";
        break;
      case Kind::ParameterCount:
        msg = "Wrong number of parameters passed to query";
        break;
      case Kind::ExecuteReturnedRows:
        msg = "Execute returned results - did you mean to call query?";
        break;
      case Kind::NoRows:
        msg = "Query returned no rows";
        break;
      case Kind::ColumnType:
        msg = "Invalid column type";
        break;
      case Kind::OutOfRange:
        msg = "Integer value out of range";
        break;
      case Kind::Utf8:
        msg = "Invalid UTF-8 text";
        break;
      case Kind::InvalidColumnIndex:
        msg = "Invalid column index";
        break;
      case Kind::Conversion:
        msg = "Value conversion failed";
        break;
    }
  }
  return Error(std::move(msg), k, 0);
}

namespace {

Error error_of(sqlite3* db, int rc) {
  // Without a handle there is no stored message, so the generic text for the code is used.
  if (db == nullptr) return DbError::sqlite(rc, sqlite3_errstr(rc));
  int ext = sqlite3_extended_errcode(db);
  // The handle's extended code describes its latest failure, which need not be the call that gave
  // rc. It is kept only when its low byte, the primary code, agrees: 2067 & 0xff is 19, so a
  // unique violation refines a plain constraint error. Otherwise rc itself is reported.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return DbError::sqlite(ext, sqlite3_errmsg(db));
}

}  // namespace

// ---- The write watch's hooks ----

// One watched connection's state: whether its open transaction has written the table so, and the
// statement it runs or prepares now (when one of ours).
struct WriteHooks {
  // Shared ownership keeps the counters alive for as long as a connection or one of its statements
  // still holds this object.
  std::shared_ptr<WriteWatch> watch;
  sqlite3* db = nullptr;
  bool wrote = false;
  // What the statement of ours running (or being prepared) now sets, or null when none is.
  WatchedSets* running = nullptr;

  // SQLite stores the raw this pointer in all four hooks, so the object must stay at one address
  // until detach() has taken them out. That is why it is held by shared_ptr and cannot be copied.
  WriteHooks(std::shared_ptr<WriteWatch> w, sqlite3* d) : watch(std::move(w)), db(d) {
    sqlite3_preupdate_hook(db, &WriteHooks::on_write, this);
    sqlite3_commit_hook(db, &WriteHooks::on_commit, this);
    sqlite3_rollback_hook(db, &WriteHooks::on_rollback, this);
    sqlite3_set_authorizer(db, &WriteHooks::on_prepare, this);
  }
  // Before the connection closes (its closing rollback calls the hook). Statements may keep this
  // object past that: it then only holds their flags.
  void detach() {
    // A second call does nothing, so the destructor may follow an explicit detach after the
    // connection is gone.
    if (!db) return;
    sqlite3_preupdate_hook(db, nullptr, nullptr);
    sqlite3_commit_hook(db, nullptr, nullptr);
    sqlite3_rollback_hook(db, nullptr, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    db = nullptr;
  }
  ~WriteHooks() { detach(); }
  WriteHooks(const WriteHooks&) = delete;
  WriteHooks& operator=(const WriteHooks&) = delete;

  // Values of different storage classes count as different, even when they are numerically equal
  // such as 1 and 1.0. This leans towards reporting a change.
  static bool same(sqlite3_value* a, sqlite3_value* b) {
    const int t = sqlite3_value_type(a);
    if (t != sqlite3_value_type(b)) return false;
    switch (t) {
      case SQLITE_NULL: return true;
      case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
      case SQLITE_FLOAT: return sqlite3_value_double(a) == sqlite3_value_double(b);
      default: {
        // Text and blobs by their bytes (the pointer first, then the size).
        const void* pa = sqlite3_value_blob(a);
        const int na = sqlite3_value_bytes(a);
        const void* pb = sqlite3_value_blob(b);
        const int nb = sqlite3_value_bytes(b);
        // A zero-length value can come with a null pointer, so memcmp is skipped for it.
        return na == nb && (na == 0 || std::memcmp(pa, pb, static_cast<std::size_t>(na)) == 0);
      }
    }
  }
  // While a statement is prepared: whether it may set a compared column of the table (its
  // triggers' statements count only below it, see on_write). Any call shows the authorizer is ours.
  static int on_prepare(void* arg, int action, const char* table, const char* column, const char* schema,
                        const char*) {
    auto* h = static_cast<WriteHooks*>(arg);
    // With no statement registered by a Running object there is no flag to set. The callback
    // answers SQLITE_OK on all paths: it observes and denies nothing.
    if (!h->running) return SQLITE_OK;
    // The flag moves from kUnknown to kNone at the first callback and to kSome at a matching
    // column, and it does not come down from kSome. For an update of one unrelated and one
    // compared column the result is kSome whichever is reported first.
    if (action == SQLITE_UPDATE && table && column && (!schema || std::strcmp(schema, "main") == 0) &&
        sqlite3_stricmp(table, h->watch->table_.c_str()) == 0 && h->watch->compares(column))
      *h->running = WatchedSets::kSome;
    else if (*h->running == WatchedSets::kUnknown)
      *h->running = WatchedSets::kNone;
    return SQLITE_OK;
  }
  // Called for every row written, so it returns at once for other tables, once the transaction
  // already counts, and for updates by a statement that sets no compared column: reading a row's
  // old values unpacks the whole row, which doubled the cost of the rescan's bulk update.
  static void on_write(void* arg, sqlite3* db, int op, const char* schema, const char* table, sqlite3_int64 old_rowid,
                       sqlite3_int64 new_rowid) {
    auto* h = static_cast<WriteHooks*>(arg);
    if (h->wrote || std::strcmp(table, h->watch->table_.c_str()) != 0 || std::strcmp(schema, "main") != 0) return;
    // Inserts, deletes and updates that move the row to another rowid count without comparing
    // values.
    if (op != SQLITE_UPDATE || old_rowid != new_rowid) {
      h->wrote = true;
      return;
    }
    // A trigger's writes are coded into the outer statement's prepare; the depth is a second guard.
    if (h->running && *h->running == WatchedSets::kNone && sqlite3_preupdate_depth(db) == 0) return;
    const std::uint64_t positions = h->watch->positions_.load(std::memory_order_acquire);
    // Without known column positions there is nothing to compare, so the update is counted as a
    // change.
    if (positions == WriteWatch::kUnknown) {
      h->wrote = true;
      return;
    }
    // Each column takes 16 bits holding its index plus one, so zero marks an unused slot. Columns
    // 2 and 5 are packed as 3 | (6 << 16) = 393219, and the loop reads back 3 and 6, then
    // subtracts one for the SQLite calls.
    for (std::size_t k = 0; k < WriteWatch::kMostColumns; ++k) {
      const auto at = static_cast<int>((positions >> (16 * k)) & 0xffff);
      if (at == 0) continue;
      sqlite3_value* before = nullptr;
      sqlite3_value* after = nullptr;
      // A value that cannot be read counts as changed, so an error leads to a needless report and
      // not to a missed one.
      if (sqlite3_preupdate_old(db, at - 1, &before) != SQLITE_OK || sqlite3_preupdate_new(db, at - 1, &after) != SQLITE_OK ||
          !same(before, after)) {
        h->wrote = true;
        return;
      }
    }
  }
  // The commit is not yet visible here. A commit that fails after this counts all the same.
  static int on_commit(void* arg) {
    auto* h = static_cast<WriteHooks*>(arg);
    // changes_ is raised before commits_, so a reader that acquires the new commits_ value also
    // sees the matching changes_. The flag is then cleared for the next transaction, and returning
    // 0 lets the commit go on; another value would turn it into a rollback.
    if (h->wrote) h->watch->changes_.fetch_add(1, std::memory_order_acq_rel);
    h->watch->commits_.fetch_add(1, std::memory_order_acq_rel);
    h->wrote = false;
    return 0;
  }
  // Rows written by a transaction that is rolled back must not count at the next commit.
  static void on_rollback(void* arg) { static_cast<WriteHooks*>(arg)->wrote = false; }
};

namespace {
// Which statement of ours a watched connection prepares or runs, for as long as this lives.
class Running {
 public:
  // The previous flag is saved and put back by the destructor, so one statement run inside another
  // does not leave the outer one without its flag. On an unwatched connection h is null and the
  // object does nothing.
  Running(WriteHooks* h, WatchedSets* sets) : h_(h) {
    if (!h_) return;
    saved_ = h_->running;
    h_->running = sets;
  }
  ~Running() {
    if (h_) h_->running = saved_;
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  WriteHooks* h_;
  WatchedSets* saved_ = nullptr;
};
}  // namespace

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  // The old statement is finalised before its handle is overwritten, as it would leak otherwise.
  // Self-assignment must be skipped because it would finalise the statement being kept.
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    conn_ = o.conn_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    hooks_ = std::move(o.hooks_);
    sets_ = std::exchange(o.sets_, WatchedSets::kUnknown);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

Error Statement::last_error() const {
  return error_of(sqlite3_db_handle(stmt_), sqlite3_errcode(sqlite3_db_handle(stmt_)));
}

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy text and blob bytes during the
// call, so v may be destroyed before the statement is stepped.
SqlStatus Statement::bind(int index, const Value& v) {
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // A non-null pointer even for an empty text, so it binds as '' and not NULL.
          return sqlite3_bind_text64(stmt_, index, x.empty() ? "" : x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // An empty vector may have a null data pointer, which SQLite would bind as NULL. A
          // zero-length zeroblob keeps an empty blob distinct from NULL.
          if (x.empty()) return sqlite3_bind_zeroblob(stmt_, index, 0);
          return sqlite3_bind_blob64(stmt_, index, x.data(), x.size(), SQLITE_TRANSIENT);
        }
      },
      v.storage());
  if (rc != SQLITE_OK) return error_of(sqlite3_db_handle(stmt_), rc);
  return {};
}

SqlStatus Statement::bind_all(const Params& params) {
  int expected = parameter_count();
  // The count is checked before anything is bound. SQLite itself would run a statement with
  // unbound parameters and treat them as NULL.
  if (static_cast<int>(params.size()) != expected) {
    return DbError::of(DbError::Kind::ParameterCount,
                       "Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                           ", needed " + std::to_string(expected));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto r = bind(static_cast<int>(i + 1), params[i]);
    if (!r) return r;
  }
  return {};
}

// True means a row is ready to read and false means the statement has finished. The statement is
// not reset here, on success or on failure; that is left to the caller.
SqlResult<bool> Statement::step() {
  // A schema change prepares the statement again inside the step: the authorizer sees it again.
  Running running(hooks_.get(), &sets_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(sqlite3_db_handle(stmt_), rc);
}

void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}
void Statement::clear_bindings() {
  if (stmt_) sqlite3_clear_bindings(stmt_);
}

// Once the step has been made, each way out resets the statement, so that it can be bound again
// and holds no lock on the database. A statement that yields a row is refused, since the row would
// be lost.
SqlResult<std::int64_t> Statement::execute(const Params& params) {
  VX_TRY(bind_all(params));
  auto r = step();
  sqlite3* db = sqlite3_db_handle(stmt_);
  if (!r) {
    reset();
    return std::move(r).take_error();
  }
  if (*r) {
    reset();
    return DbError::of(DbError::Kind::ExecuteReturnedRows, "Execute returned results - did you mean to call query?");
  }
  // SQLite keeps this count per connection and updates it for INSERT, UPDATE and DELETE. After
  // another kind of statement it is still the count of the last such change.
  std::int64_t n = sqlite3_changes64(db);
  reset();
  return n;
}

SqlStatus Statement::check_col(int col) const {
  // sqlite3_data_count is zero unless a row is ready, so this also catches reads before the first
  // step and after the last row.
  if (col < 0 || col >= sqlite3_data_count(stmt_))
    return DbError::of(DbError::Kind::InvalidColumnIndex, "Invalid column index: " + std::to_string(col));
  return {};
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

SqlResult<std::int64_t> Statement::get_i64(int col) const {
  VX_TRY(check_col(col));
  // The stored type must match exactly. SQLite would otherwise convert without an error and read
  // the text "abc" as 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER)
    return DbError::of(DbError::Kind::ColumnType, "Invalid column type at index " + std::to_string(col) +
                                                      " (" + column_name(col) + ")");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<bool> Statement::get_bool(int col) const {
  VX_TRY_ASSIGN(auto v, get_i64(col));
  return v != 0;
}

SqlResult<std::int32_t> Statement::get_i32(int col) const {
  VX_TRY_ASSIGN(auto v, get_i64(col));
  // The value is compared at 64 bits before the cast: 2147483648 is one above the upper limit and
  // gives OutOfRange instead of wrapping to a negative number.
  if (v < INT32_MIN || v > INT32_MAX)
    return DbError::of(DbError::Kind::OutOfRange,
                       "Integer " + std::to_string(v) + " out of range at index " + std::to_string(col));
  return static_cast<std::int32_t>(v);
}

SqlResult<double> Statement::get_double(int col) const {
  VX_TRY(check_col(col));
  int t = sqlite3_column_type(stmt_, col);
  // Integers are accepted and widened; beyond 2^53 in magnitude they may be rounded.
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(stmt_, col);
  return DbError::of(DbError::Kind::ColumnType, "Invalid column type at index " + std::to_string(col));
}

// The view points into memory owned by the statement and ends with the next step, reset or
// finalise. Callers that keep the text longer need get_text, which copies it.
SqlResult<std::string_view> Statement::get_text_view(int col) const {
  VX_TRY(check_col(col));
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
    return DbError::of(DbError::Kind::ColumnType, "Invalid column type at index " + std::to_string(col) +
                                                      " (" + column_name(col) + ")");
  // The text is fetched before its size, because that call may convert the value and the byte
  // count must describe the converted form.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  std::string_view v(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  if (!text::is_valid_utf8(v))
    return DbError::of(DbError::Kind::Utf8, "Invalid UTF-8 text at index " + std::to_string(col));
  return v;
}

SqlResult<std::string> Statement::get_text(int col) const {
  VX_TRY_ASSIGN(auto v, get_text_view(col));
  return std::string(v);
}

SqlResult<std::optional<std::string>> Statement::get_opt_text(int col) const {
  // The index check has to come before the null test: SQLite reports an out-of-range column as
  // NULL, so a wrong index would look like a missing value.
  VX_TRY(check_col(col));
  if (is_null(col)) return std::optional<std::string>{};
  VX_TRY_ASSIGN(auto t, get_text(col));
  return std::optional<std::string>(std::move(t));
}

SqlResult<std::optional<std::int64_t>> Statement::get_opt_i64(int col) const {
  VX_TRY(check_col(col));
  if (is_null(col)) return std::optional<std::int64_t>{};
  VX_TRY_ASSIGN(auto t, get_i64(col));
  return std::optional<std::int64_t>(t);
}

// Unlike the typed getters, this checks neither the index nor the UTF-8 form of text. NULL takes
// the default branch and becomes an empty Value.
Value Statement::get_value(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, col));
    case SQLITE_TEXT:
      return Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
      return Value(Blob(p, p + sqlite3_column_bytes(stmt_, col)));
    }
    default: return Value();
  }
}

// A statement from the cache is reset and its bindings are dropped before the entry is marked
// free, so the next borrower starts from a clean statement and large bound values do not linger. A
// statement owned by this object needs neither, as it is finalised with it.
CachedStatement::~CachedStatement() {
  if (s_ && !own_) {
    s_->reset();
    s_->clear_bindings();
  }
  if (in_use_) *in_use_ = false;
}

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      attached_(std::move(o.attached_)),
      hooks_(std::move(o.hooks_)),
      reused_(std::exchange(o.reused_, 0)),
      uses_(std::exchange(o.uses_, 0)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The connection held so far is closed in full, with its cache and hooks, before the other
    // one's members replace them.
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    attached_ = std::move(o.attached_);
    hooks_ = std::move(o.hooks_);
    reused_ = std::exchange(o.reused_, 0);
    uses_ = std::exchange(o.uses_, 0);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();  // finalise cached statements before closing
  if (hooks_) hooks_->detach();
  hooks_.reset();
  attached_.clear();
  reused_ = 0;
  if (db_) {
    // If statements outside the cache are still alive, sqlite3_close_v2 defers the real close
    // until the last of them is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

namespace {
// SQLite's memory statistics take one process-wide lock on every allocation and free: with the
// scan, the full-text workers and the commit thread all in SQLite at once, the threads queued on
// it. Nothing reads the statistics. With them off, sqlite3_soft_heap_limit64 and
// sqlite3_hard_heap_limit64 are not enforced (nothing here sets them). The setting is refused
// once the library is in use; static initialisation order across files is unspecified, so the
// result is kept and the first open says when it was refused. Whichever comes first, the load or
// an open from another file's start-up, makes the call.
int memory_statistics_off() {
  // The static local makes the call once, and later callers get the same stored result.
  static const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return rc;
}
[[maybe_unused]] const int kNoMemoryStatisticsAtLoad = memory_statistics_off();
}  // namespace

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  static const bool checked = [] {
    const int rc = memory_statistics_off();
    if (rc != SQLITE_OK)
      VX_WARN("database", "SQLite refused to turn its memory statistics off ({}): every allocation takes its lock",
              sqlite3_errstr(rc));
    return true;
  }();
  (void)checked;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open can still produce a handle. Its error is read first and the handle is then
  // closed, since closing it would destroy the message.
  if (rc != SQLITE_OK) {
    Error e = db ? error_of(db, rc) : DbError::sqlite(rc, sqlite3_errstr(rc));
    if (db) sqlite3_close_v2(db);
    return e;
  }
  // From here on SQLite returns extended codes directly, so rc can already hold the detailed
  // reason.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

SqlResult<Connection> Connection::open_memory() {
  // Each call creates a separate, empty database that disappears when its connection closes.
  return open(":memory:", kOpenReadWrite | kOpenCreate | kOpenNoMutex);
}

SqlStatus Connection::busy_timeout(std::chrono::milliseconds ms) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms.count()));
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

SqlStatus Connection::execute_batch(std::string_view sql) {
  // Step through every statement of the batch; rows of a PRAGMA are read and dropped.
  std::string text(sql);
  // SQLite reads up to a terminating zero, which a string_view does not promise, so the loop walks
  // a copy.
  const char* tail = text.c_str();
  while (tail && *tail) {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    WatchedSets sets = WatchedSets::kUnknown;
    // This lives until the end of the iteration and so covers both the prepare and the steps.
    // Statements are prepared one at a time because a later one may use a table that an earlier
    // one creates.
    Running running(hooks_.get(), &sets);
    int rc = sqlite3_prepare_v2(db_, tail, -1, &st, &next);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    tail = next;
    if (!st) continue;  // blank or comment
    for (;;) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) continue;
      break;
    }
    // The error is captured before finalising, which could replace the connection's message.
    // Statements that ran before the failing one stay in effect unless a surrounding transaction
    // is rolled back.
    if (rc != SQLITE_DONE) {
      Error e = error_of(db_, rc);
      sqlite3_finalize(st);
      return e;
    }
    sqlite3_finalize(st);
  }
  return {};
}

// Compiles the first statement in sql. The hooks object travels with the result, so that later
// steps can register the flag found here.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  WatchedSets sets = WatchedSets::kUnknown;
  int rc;
  {
    Running running(hooks_.get(), &sets);
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  }
  if (rc != SQLITE_OK) return error_of(db_, rc);
  // Blank text or a lone comment prepares without an error but yields no statement.
  if (!st) return DbError::sqlite(SQLITE_MISUSE, "empty SQL statement");
  return Statement(this, st, hooks_, sets);
}

// Pinned entries stay until the connection closes, while the others share a limited number of
// places counted by reused_. A cached statement that is free is lent out directly. Otherwise a new
// one is prepared and either stored or, when its SQL is already borrowed or no place can be freed,
// handed over for the borrower to own.
SqlResult<CachedStatement> Connection::borrow(std::string_view sql, bool pin) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    CacheEntry& e = it->second;
    e.last_used = ++uses_;
    // An entry first stored as reusable becomes pinned and gives up its counted place. It does not
    // go back to being evictable.
    if (pin && !e.pinned) {
      e.pinned = true;
      --reused_;
    }
    if (!e.in_use) return CachedStatement(e.st.get(), &e.in_use);
  }
  VX_TRY_ASSIGN(auto st, prepare(sql));
  auto own = std::make_unique<Statement>(std::move(st));
  // A statement already borrowed (a nested use of the same SQL) gets a copy of its own.
  if (it != cache_.end() || (!pin && !make_room_for_reused())) return CachedStatement(std::move(own));
  // The entry is stored as free, and the borrow below marks it through the address of its flag.
  // That address must stay valid while it is lent, which is why eviction passes over entries in
  // use.
  it = cache_.emplace(std::string(sql), CacheEntry{std::move(own), false, pin, ++uses_}).first;
  if (!pin) ++reused_;
  return CachedStatement(it->second.st.get(), &it->second.in_use);
}

// Evicts the least recently used entry that is neither pinned nor borrowed. With last_used values
// 7, 3 and 9, where 3 is borrowed, the entry with 7 goes. If all candidates are borrowed it
// returns false and the cache is left as it was.
bool Connection::make_room_for_reused() {
  if (reused_ < kReuseLimit) return true;
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it)
    if (!it->second.pinned && !it->second.in_use && (oldest == cache_.end() || it->second.last_used < oldest->second.last_used))
      oldest = it;
  if (oldest == cache_.end()) return false;
  // Erasing the entry also finalises its statement.
  cache_.erase(oldest);
  --reused_;
  return true;
}

SqlResult<CachedStatement> Connection::prepare_cached(const std::string& sql) { return borrow(sql, true); }

SqlResult<CachedStatement> Connection::prepare_reused(std::string_view sql) { return borrow(sql, false); }

SqlResult<std::int64_t> Connection::execute(std::string_view sql, const Params& params) {
  VX_TRY_ASSIGN(auto st, prepare_reused(sql));
  return st->execute(params);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
// SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name, so the
// comparison with 1 matters.
bool Connection::is_readonly() const { return sqlite3_db_readonly(db_, "main") == 1; }
std::vector<std::string> Connection::reset_stepping_statements() {
  std::vector<std::string> reset;
  if (!db_) return reset;
  // This walks all statements of the handle, including those outside the cache. Only those stepped
  // but not yet finished are reset, and their SQL is returned. Whoever was reading rows from one
  // of them loses its position.
  for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st; st = sqlite3_next_stmt(db_, st)) {
    if (!sqlite3_stmt_busy(st)) continue;
    const char* text = sqlite3_sql(st);
    reset.emplace_back(text ? text : "");
    sqlite3_reset(st);
  }
  return reset;
}
std::string Connection::path() const {
  const char* p = sqlite3_db_filename(db_, "main");
  return p ? p : "";
}
Error Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// ---- helpers ----

SqlResult<std::int64_t> query_i64(Connection& c, std::string_view sql, const Params& params) {
  return connection_query_row<std::int64_t>(c, sql, params, [](Statement& s) { return s.get_i64(0); });
}
SqlResult<bool> query_bool(Connection& c, std::string_view sql, const Params& params) {
  return connection_query_row<bool>(c, sql, params, [](Statement& s) { return s.get_bool(0); });
}
SqlResult<std::string> query_text(Connection& c, std::string_view sql, const Params& params) {
  return connection_query_row<std::string>(c, sql, params, [](Statement& s) { return s.get_text(0); });
}

// ---- WriteWatch ----

WriteWatch::WriteWatch(std::string table, std::vector<std::string> columns)
    : table_(std::move(table)), columns_(std::move(columns)) {}

SqlResult<std::shared_ptr<WriteWatch>> WriteWatch::create(std::string table, std::vector<std::string> columns) {
  // Each column position takes 16 bits of one 64-bit word, which is what bounds the number of
  // columns.
  if (columns.size() > kMostColumns)
    return DbError::sqlite(SQLITE_MISUSE, "write watch: more than " + std::to_string(kMostColumns) + " columns");
  // watch() calls shared_from_this, so the object has to be owned by a shared_ptr from the start.
  return std::shared_ptr<WriteWatch>(new WriteWatch(std::move(table), std::move(columns)));
}

SqlStatus WriteWatch::watch(Connection& c) {
  if (!c.is_open()) return DbError::sqlite(SQLITE_MISUSE, "write watch: the connection is closed");
  // SQLite has one slot for each kind of hook, so a second watch would displace the first.
  // Watching again with the same object succeeds and changes nothing.
  if (c.hooks_) {
    if (c.hooks_->watch.get() == this) return {};
    return DbError::sqlite(SQLITE_MISUSE, "write watch: the connection is watched already");
  }
  // Statements prepared before this have no flag of their own: their updates are compared.
  c.hooks_ = std::make_shared<WriteHooks>(shared_from_this(), c.raw());
  return {};
}

void WriteWatch::count_checkpoint(Connection& c) {
  // Only commits_ moves here, because a checkpoint changes no table content. On an unwatched
  // connection the call has no effect.
  if (c.hooks_) c.hooks_->watch->commits_.fetch_add(1, std::memory_order_acq_rel);
}

bool WriteWatch::compares(const char* column) const {
  for (const auto& c : columns_)
    if (sqlite3_stricmp(column, c.c_str()) == 0) return true;
  return false;
}

// Looks up where the compared columns stand in the table and publishes the positions for on_write.
// The result describes the schema at the time of the call, so it has to be repeated when columns
// move.
SqlStatus WriteWatch::locate_columns(Connection& c) {
  VX_TRY_ASSIGN(auto st, c.prepare_reused("SELECT cid, name FROM pragma_table_xinfo(?1, 'main')"));
  VX_TRY(st->bind_all({table_}));
  std::array<int, kMostColumns> at{};
  for (;;) {
    VX_TRY_ASSIGN(auto row, st->step());
    if (!row) break;
    VX_TRY_ASSIGN(auto cid, st->get_i64(0));
    VX_TRY_ASSIGN(auto name, st->get_text_view(1));
    // The index is stored plus one, so that zero can mean not found. The bound of 0xffff keeps
    // that sum within 16 bits.
    for (std::size_t k = 0; k < columns_.size(); ++k)
      if (sqlite3_stricmp(std::string(name).c_str(), columns_[k].c_str()) == 0 && cid >= 0 && cid < 0xffff) at[k] = static_cast<int>(cid) + 1;
  }
  std::uint64_t packed = 0;
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    // One missing column makes the whole result unknown. Comparing just the columns that were
    // found could miss a change, while kUnknown makes on_write count the update.
    if (at[k] == 0) {
      packed = kUnknown;
      break;
    }
    packed |= static_cast<std::uint64_t>(at[k]) << (16 * k);
  }
  // An empty column list is also stored as unknown: a packed zero would compare nothing and let
  // updates pass uncounted. The release store pairs with the acquire load in on_write.
  positions_.store(columns_.empty() ? kUnknown : packed, std::memory_order_release);
  return {};
}

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& c, TxBehavior b) {
  // IMMEDIATE asks for the write lock now, so a busy database fails here and not at the first
  // write. DEFERRED waits until a statement needs a lock.
  const char* sql = b == TxBehavior::Immediate   ? "BEGIN IMMEDIATE"
                    : b == TxBehavior::Exclusive ? "BEGIN EXCLUSIVE"
                                                 : "BEGIN DEFERRED";
  VX_TRY(c.execute_batch(sql));
  // The transaction keeps a plain pointer, so the connection must outlive it and must not be moved
  // meanwhile.
  return Transaction(&c);
}

Transaction::~Transaction() { rollback(); }

SqlStatus Transaction::commit() {
  // A null c_ means the transaction has already ended, so a repeated commit succeeds without doing
  // anything.
  if (!c_) return {};
  auto r = c_->execute_batch("COMMIT");
  if (!r) return r;  // still open: the destructor rolls back
  c_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!c_) return;
  rollback_open(*c_);
  c_ = nullptr;
}

void Transaction::rollback_open(Connection& c) {
  // SQLite may have rolled back by itself after an error such as a full disk. A further ROLLBACK
  // would then fail, so it is sent only while a transaction is open.
  if (!c.is_autocommit()) (void)c.execute_batch("ROLLBACK");
}

SqlResult<std::optional<Transaction>> begin_unless_nested(Connection& c, TxBehavior b) {
  // An empty optional is a success: a transaction is already open, and whoever began it decides on
  // its commit or rollback.
  if (!c.is_autocommit()) return std::optional<Transaction>();
  VX_TRY_ASSIGN(auto tx, Transaction::begin(c, b));
  return std::optional<Transaction>(std::move(tx));
}

}  // namespace tessaro_lib::support::sqlite
