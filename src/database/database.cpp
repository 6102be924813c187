/*
 * Prepares the main SQLite file on first use, then hands out connections to it and reads active
 * file rows by id. The first call of db_pool checks the file, initialises it, repairs it if it is
 * damaged, and keeps either the pool or the failure text for later callers. Pooled loans go
 * through that pool with one retry, while direct connections open the file read-only and bypass
 * both the pool and the start-up. Both routes find the file through the current locations, so
 * these must be installed first. The look-ups by id borrow a mapped connection unless the caller
 * passes one.
 */
#include "database/database.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "database/scoped_setting.h"
#include "database/repair.h"
#include "database/schema.h"
#include "database/exclusion_patterns.h"
#include "index_lifecycle/index_lifecycle.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::database {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib::database";

support::Error cant_open(std::string msg) { return sql::DbError::sqlite(sql::kCantOpen, std::move(msg)); }

// Guards the pool, the failure text and g_repair. db_pool holds it through the check, the
// initialisation and any repair, so concurrent first callers wait and then share one outcome.
std::mutex g_pool_mu;
std::shared_ptr<DbPool> g_pool;
// While this is not empty, db_pool answers with it and does not try again; install_pool clears it.
std::string g_pool_failure;

// Steps 8 to 10 on the initialisation connection.
sql::SqlStatus prepare_contents(sql::Connection& conn, bool empty, const InitOptions& options) {
  // A new database gets its schema and first settings in one immediate transaction. Otherwise a
  // failure part-way could leave some tables behind, and the next start would take the file for an
  // existing database and skip these settings.
  if (empty) {
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    auto body = [&]() -> sql::SqlStatus {
      VX_TRY(create_schema(conn));
      VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'true')"));
      VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('config.auto_start', ?1)",
                          {std::string("true")}));
      // Unlike its neighbours this is a plain INSERT: a conflict on the key is an error that
      // abandons the whole transaction, not a replacement.
      VX_TRY(conn.execute("INSERT INTO settings (key, value) VALUES (?1, 'true')",
                          {std::string("internal.autostart_initial_registration_pending")}));
      VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'true')",
                          {std::string("config.minimize_to_tray")}));
      VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'true')",
                          {std::string("config.close_to_tray")}));
      return {};
    };
    VX_TRY(body());
    VX_TRY(tx.commit());
  } else {
    // create_schema also runs on an existing database, but the settings above are not written
    // again, so stored choices survive a restart.
    VX_TRY(create_schema(conn));
  }

  // Path keys of every managed directory.
  VX_TRY_ASSIGN(auto dirs, sql::query_all<std::int64_t>(conn, "SELECT id FROM scan_directories", {},
                                                        [](sql::Statement& s) { return s.get_i64(0); }));
  // The ids were collected beforehand, so no SELECT on scan_directories is still being stepped
  // while the backfill commits. The backfill begins its own transactions, so this loop must not
  // run inside one.
  for (auto id : dirs) {
    VX_TRY(db_ops::backfill_scoped_path_keys(conn, id, db_ops::kActivePathKeyBatch));
    VX_TRY(db_ops::backfill_scoped_path_keys(conn, id, db_ops::kDeletedPathKeyBatch));
  }

  // Seeding.
  VX_TRY(seed_default_tables(conn, options.system_protection ? *options.system_protection : platform_system_protection(),
                             options.locations));
  // A count that fails is treated like zero: the rebuild is tried, and its error, if any, is the
  // one that ends the start-up. Tables that already have rows are left alone.
  auto ft = sql::query_i64(conn, "SELECT COUNT(*) FROM tags WHERE tag_category = 'file_type'");
  if (!ft || *ft == 0) VX_TRY(rebuild_file_type_tags(conn));
  auto er = sql::query_i64(conn, "SELECT COUNT(*) FROM extension_registry");
  if (!er || *er == 0) VX_TRY(rebuild_extension_registry(conn));
  // Common extensions are not essential: a failure to seed or load them is logged and the start-up
  // goes on, whereas an error from the steps around them is returned.
  if (auto r = seed_common_extensions(conn); !r) VX_WARN(kTarget, "Failed to seed common extensions: {}", r.error());
  if (auto r = load_common_extensions(conn); !r)
    VX_WARN(kTarget, "Failed to load common extensions into memory cache: {}", r.error());
  // Follows the rebuilds of the tags and the registry above, and like the time filter tags it runs
  // at every start, not just for a new database.
  VX_TRY(bind_file_type_tags(conn));
  VX_TRY(rebuild_time_filter_tags(conn));
  return {};
}

}  // namespace

sql::SqlResult<sql::Connection> open_pooled_connection(const std::string& path) {
  auto c = sql::Connection::open(path, sql::kOpenPooled);
  if (!c) return c;
  VX_TRY(c->busy_timeout(kPooledBusyTimeout));
  // These settings belong to the connection, not the file, so each new one needs them; SQLite
  // normally leaves foreign keys unenforced until asked. The journal limit of 67108864 bytes is 64
  // MiB.
  VX_TRY(c->execute_batch(
      "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=" + std::to_string(kPooledCacheKiB) +
      "; PRAGMA mmap_size=0; PRAGMA temp_store=MEMORY; PRAGMA journal_size_limit=67108864;"));
  return c;
}

sql::SqlResult<sql::Connection> open_mapped_pooled_connection(const std::string& path) {
  auto c = open_pooled_connection(path);
  if (!c) return c;
  // Must come after the common set-up, which turns the memory map off with mmap_size=0.
  VX_TRY(c->execute_batch("PRAGMA mmap_size=268435456;"));
  return c;
}

sql::SqlResult<std::shared_ptr<DbPool>> init_database(const InitOptions& options) {
  const fs::path db_path = options.locations.database_path;
  // An empty path would make SQLite open a private temporary database: never run on that.
  if (db_path.empty()) return cant_open("Failed to create data directory: the database path is not set");
  // 1. Data directory.
  if (db_path.has_parent_path()) {
    std::error_code ec;
    // A directory that already exists is no error here, which is why `ec` is tested and not the
    // returned bool.
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) return cant_open("Failed to create data directory: " + ec.message());
  }
  VX_DEBUG(kTarget, "Database path: {}", db_path.string());
  // 3. Write-ahead logging is a property of the file; failures here are not fatal.
  {
    auto wal = sql::Connection::open(db_path.string(), sql::kOpenPooled);
    if (wal) {
      // Changing the journal mode needs a lock another connection may hold, hence the wait of up
      // to 5 s. The enclosing scope closes this connection before the pool opens its own.
      if (wal->busy_timeout(std::chrono::seconds(5)).ok()) (void)wal->execute_batch("PRAGMA journal_mode=WAL;");
    }
  }
  // 4. Pool.
  const std::string path = db_path.string();
  VX_TRY_ASSIGN(auto watch, make_active_file_watch());
  // The factories capture the path by value because the pool may open connections long after this
  // function has returned.
  auto pool = DbPool::create([path] { return open_pooled_connection(path); }, options.pool,
                             [path] { return open_mapped_pooled_connection(path); }, std::move(watch));
  if (!pool.ok()) return cant_open("Failed to create connection pool: " + pool.error());
  // 5. Initialisation connection.
  auto conn = (*pool)->get();
  if (!conn.ok()) return cant_open("Failed to get connection from pool for init: " + conn.error());
  sql::Connection& c = conn->get();
  // 6. Empty-database test, before anything is created.
  VX_TRY_ASSIGN(auto empty,
                sql::query_bool(c,
                                "SELECT COUNT(*) = 0 FROM sqlite_master\n         WHERE type = 'table' AND name NOT "
                                "LIKE 'sqlite_%'"));
  // One callable serves both the left-over index below and the clean reset, so an injected
  // replacement covers both.
  auto clear = options.clear_fts_dir;
  if (!clear) {
    const fs::path dir = options.locations.fts_index_dir;
    clear = [dir]() -> support::Result<std::string> {
      auto r = index_lifecycle::clear_runtime_fts_dir(dir);
      if (!r.ok()) return support::err(r.error());
      return r->debug_text();
    };
  }
  // A new database beside an index (the database file was deleted or emptied): the index's
  // documents are of rows that are gone, and the ids the new rows take would name them.
  std::error_code ec;
  if (empty && !options.locations.fts_index_dir.empty() &&
      fs::exists(options.locations.fts_index_dir / "meta.json", ec)) {
    // Failing to clear ends the start-up: going on would leave old documents answering for the ids
    // of new rows.
    auto cleared = clear();
    if (!cleared.ok()) return cant_open("Failed to clear the index of an earlier database: " + cleared.error());
    VX_WARN(kTarget, "[DB] New database: the full-text index of an earlier one was cleared: {}", *cleared);
  }
  // 7. Anchor check and clean reset.
  if (needs_clean_reset(c)) VX_TRY(clean_reset(c, clear));
  // 8-10.
  VX_TRY(prepare_contents(c, empty, options));
  return std::move(pool).value();
}

namespace {
// Set by init_checked, under g_pool_mu, once a repair has succeeded; it stays empty after a normal
// start.
std::optional<DatabaseRepair> g_repair;

// The start-up sequence behind a check: a database that fails `quick_check`, or that cannot be
// opened or prepared because it is damaged, is repaired (moved aside, salvaged into a fresh one)
// instead of failing every start. The full-text index goes with the old files' rows: it starts
// empty and the rescan of the salvaged folders fills it.
sql::SqlResult<std::shared_ptr<DbPool>> init_checked(const InitOptions& opts) {
  const fs::path db = opts.locations.database_path;
  const CheckOptions check;
  std::string damage = check_database_file(db, check);
  std::error_code ec;
  // `remove` returns true only if a marker was there, so an ordinary start logs nothing. The
  // marker goes after the check, so a process that dies during the check leaves it for the next
  // start.
  if (fs::remove(check_failed_marker(db), ec))
    VX_INFO(kTarget, "[DB] The damage found while the program ran was checked again at start: {}",
            damage.empty() ? "sound" : damage);
  if (damage.empty()) {
    // Passing the check does not rule out damage that shows only on opening or preparing the file.
    // Such an error falls through to the repair; any other is returned unchanged.
    auto r = init_database(opts);
    if (r || !is_database_damage(r.error_info())) return r;
    damage = r.error();
  }
  VX_ERROR(kTarget, "[DB] Database damaged: {}: {}", db.string(), damage);
  std::shared_ptr<DbPool> pool;
  const std::string path = db.string();
  auto repaired = repair_database(
      db, damage, check,
      [&]() -> support::Status {
        if (auto cleared = index_lifecycle::clear_runtime_fts_dir(opts.locations.fts_index_dir); !cleared.ok())
          VX_WARN(kTarget, "[DB] Failed to clear the full-text index after the repair: {}", cleared.error());
        // Runs the full start-up on the repaired file. The callback can return only a status, so
        // the pool leaves through the captured variable.
        auto r = init_database(opts);
        if (!r) return support::err(r.error());
        pool = std::move(r).value();
        return support::ok_status();
      },
      [path] { return open_pooled_connection(path); });
  if (!repaired.ok()) return sql::DbError::sqlite(sql::kCantOpen, repaired.error());
  g_repair = std::move(*repaired);
  return pool;
}
}  // namespace

// Returns a copy and does not start the database: asked before the first db_pool call it is empty,
// and asked during that call it waits for the end.
std::optional<DatabaseRepair> database_repair() {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  return g_repair;
}

support::Result<std::shared_ptr<DbPool>> db_pool() {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  if (g_pool) return g_pool;
  if (g_pool_failure.empty()) {
    InitOptions opts;
    opts.locations = current_locations();
    // Runs with g_pool_mu held. The mutex is not recursive, so nothing reached from here may call
    // db_pool, get_connection or database_repair on this thread.
    auto r = init_checked(opts);
    if (r) {
      g_pool = std::move(r).value();
      return g_pool;
    }
    g_pool_failure = r.error();
  }
  return support::err("Failed to initialize database pool: " + support::text::debug_quote(g_pool_failure));
}

// Also forgets an earlier failure, so db_pool works again. A replaced pool lives on for as long as
// others share it.
void install_pool(std::shared_ptr<DbPool> pool) {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  g_pool = std::move(pool);
  g_pool_failure.clear();
}

namespace {
// A loan, with one retry after 50 ms.
template <class Take>
support::Result<PooledConnection> take_with_retry(Take take, const std::function<void(std::chrono::milliseconds)>& sleep) {
  // The second result is returned whatever it is, so the caller sees the error of the last
  // attempt. The wait is passed in, which lets a caller replace the real sleep.
  auto first = take();
  if (first.ok()) return first;
  sleep(std::chrono::milliseconds(50));
  return take();
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
}  // namespace

support::Result<PooledConnection> get_connection_from(DbPool& pool,
                                                      const std::function<void(std::chrono::milliseconds)>& sleep) {
  return take_with_retry([&] { return pool.get(); }, sleep);
}

support::Result<PooledConnection> get_connection() {
  // A failed pool creation returns here at once; the retry covers only the loan itself.
  VX_TRY_ASSIGN(auto pool, db_pool());
  return get_connection_from(*pool, sleep_for);
}

support::Result<PooledConnection> get_mapped_connection() {
  VX_TRY_ASSIGN(auto pool, db_pool());
  return take_with_retry([&] { return pool->get_mapped(); }, sleep_for);
}

namespace {
sql::SqlResult<sql::Connection> open_read_only(const std::string& path, std::int64_t cache_kib, std::int64_t mmap_bytes) {
  auto c = sql::Connection::open(path, sql::kOpenReadOnly);
  if (!c) return c;
  VX_TRY(c->busy_timeout(std::chrono::seconds(1)));
  VX_TRY(c->execute_batch("PRAGMA cache_size=" + std::to_string(cache_kib) +
                          "; PRAGMA mmap_size=" + std::to_string(mmap_bytes) + ";"));
  return c;
}
}  // namespace

sql::SqlResult<sql::Connection> open_direct_connection(const std::string& path) {
  return open_read_only(path, kPooledCacheKiB, 268435456);
}

sql::SqlResult<sql::Connection> open_direct_connection() {
  return open_direct_connection(current_locations().database_path.string());
}

sql::SqlResult<sql::Connection> open_unmapped_connection() { return open_unmapped_connection(kRandomReadCacheKiB); }

sql::SqlResult<sql::Connection> open_unmapped_connection(std::int64_t cache_kib) {
  return open_read_only(current_locations().database_path.string(), cache_kib, 0);
}

sql::SqlResult<std::shared_ptr<sql::WriteWatch>> make_active_file_watch() {
  return sql::WriteWatch::create("files", {kActiveFileColumns.begin(), kActiveFileColumns.end()});
}

sql::SqlResult<void> for_each_active_file_by_ids(sql::Connection& conn, const std::vector<std::uint32_t>& ids,
                                                 const ActiveFileRow& row) {
  if (ids.empty()) return {};
  // Ascending ids bound one by one, in lists of a few fixed lengths (the last id repeated): a
  // search reads up to 1000 rows this way, and a JSON list cost a parse and a table of its own.
  constexpr std::size_t kShortest = 16, kLongest = 1024;
  // Duplicates must go before the split into lists: the same id in two lists would hand its row
  // over twice.
  std::vector<std::uint32_t> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (std::size_t from = 0; from < sorted.size(); from += kLongest) {
    // With 1500 distinct ids the first list has n = 1024 and width 1024. The second has n = 476,
    // and its width doubles from 16 to 512. Only seven widths can occur, so the statement cache
    // sees few different texts.
    const std::size_t n = std::min(kLongest, sorted.size() - from);
    std::size_t width = kShortest;
    while (width < n) width *= 2;
    std::string sql(kActiveFileRowsSql);
    sql += " AND id IN (?";
    for (std::size_t i = 1; i < width; ++i) sql += ",?";
    sql += ")";
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(sql));
    sql::Params params;
    params.reserve(width);
    // Places past the last id repeat it: with n = 476 and width 512, i = 475 to 511 all bind the
    // same id. Repeats inside one IN list do not repeat the row.
    for (std::size_t i = 0; i < width; ++i)
      params.emplace_back(static_cast<std::int64_t>(sorted[from + std::min(i, n - 1)]));
    VX_TRY(st->bind_all(params));
    for (;;) {
      // An error here can come after some rows were already handed over, so a failed call may have
      // delivered part of the result.
      VX_TRY_ASSIGN(auto r, st->step());
      if (!r) break;
      VX_TRY_ASSIGN(auto id, st->get_i64(0));
      VX_TRY_ASSIGN(auto name, st->get_text_view(1));
      VX_TRY_ASSIGN(auto path, st->get_text_view(2));
      row(static_cast<std::uint32_t>(id), name, path);
    }
  }
  return {};
}

sql::SqlResult<std::map<std::uint32_t, std::pair<std::string, std::string>>> get_active_files_by_ids(
    sql::Connection& conn, const std::vector<std::uint32_t>& ids) {
  std::map<std::uint32_t, std::pair<std::string, std::string>> out;
  VX_TRY(for_each_active_file_by_ids(conn, ids, [&](std::uint32_t id, std::string_view name, std::string_view path) {
    // The hint only speeds up insertion when ids arrive in ascending order. The query promises no
    // order, and the map comes out the same without it.
    out.emplace_hint(out.end(), id, std::make_pair(std::string(name), std::string(path)));
  }));
  return out;
}

namespace {
sql::SqlResult<PooledConnection> row_connection() {
  auto conn = get_mapped_connection();
  // The pool reports plain text, so the failure is given SQLite's busy code to fit this result
  // type.
  if (!conn.ok()) return sql::DbError::sqlite(sql::kBusy, "batch_get_file_basics: " + conn.error());
  return std::move(*conn);
}
}  // namespace

sql::SqlResult<std::map<std::uint32_t, std::pair<std::string, std::string>>> get_active_files_by_ids(
    const std::vector<std::uint32_t>& ids) {
  // Answered before a connection is borrowed, so an empty request never starts the database.
  if (ids.empty()) return std::map<std::uint32_t, std::pair<std::string, std::string>>{};
  VX_TRY_ASSIGN(auto conn, row_connection());
  return get_active_files_by_ids(conn.get(), ids);
}

sql::SqlResult<void> for_each_active_file_by_ids(const std::vector<std::uint32_t>& ids, const ActiveFileRow& row) {
  if (ids.empty()) return {};
  VX_TRY_ASSIGN(auto conn, row_connection());
  // Rows at random fill a page cache with leaves no later search is likely to want: with the
  // connection's full cache each connection a search reads on kept 8 MB of them (+33 MB over 600
  // searches). A small one keeps the interior pages every look-up passes; the operating system's
  // page cache holds the rest.
  const ScopedSetting small_cache(conn.get(), "cache_size", kRandomReadCacheKiB);
  // small_cache is declared after conn and is therefore destroyed first, while the connection is
  // still on loan.
  return for_each_active_file_by_ids(conn.get(), ids, row);
}

}  // namespace tessaro_lib::database
