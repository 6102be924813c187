// The main database: one-time start-up (WAL, pool, reset, schema, seeding) and the three ways
// of reaching the file: pooled read-write connections, and direct read-only ones.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/locations.h"
#include "database/pool.h"
#include "database/repair.h"
#include "database/seed.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::database {

struct InitOptions {
  RuntimeLocations locations;
  PoolOptions pool;
  // System directories to protect; the platform's own when unset (tests inject them).
  std::optional<SystemProtection> system_protection;
  // Clears the runtime full-text directory during the clean reset and returns the outcome's
  // debug text; the index lifecycle's own when unset.
  std::function<support::Result<std::string>()> clear_fts_dir;
};

// Runs the start-up sequence once and returns the pool. Failures it detects itself carry
// SQLite's "cannot open" code; statement errors pass through unchanged.
sql::SqlResult<std::shared_ptr<DbPool>> init_database(const InitOptions& options);

// The busy time-out every pooled connection has while it is on loan.
inline constexpr std::chrono::milliseconds kPooledBusyTimeout{10000};
// The per-connection set-up of pooled connections (the busy time-out above and the pragmas).
// They do not map the file; mapped ones (256 MiB) serve reads of many rows at random (see pool.h).
sql::SqlResult<sql::Connection> open_pooled_connection(const std::string& path);
sql::SqlResult<sql::Connection> open_mapped_pooled_connection(const std::string& path);

// The process-wide pool, created on first use with `current_locations()` after a start-up check
// (a damaged database is repaired, see repair.h). A failed creation is remembered and answered at
// every use as the error "Failed to initialize database pool: ...".
support::Result<std::shared_ptr<DbPool>> db_pool();
// The repair of a damaged database made when the process-wide pool was created, if any.
std::optional<DatabaseRepair> database_repair();
// Installs an already built pool as the process-wide one (tests, tools).
void install_pool(std::shared_ptr<DbPool> pool);

// The way to take a pooled connection: one retry after 50 ms, then the pool's error text (or the
// pool's creation failure).
support::Result<PooledConnection> get_connection();
support::Result<PooledConnection> get_connection_from(DbPool& pool,
                                                      const std::function<void(std::chrono::milliseconds)>& sleep);
// The same for a mapped connection: searches reading up to a thousand rows at random.
support::Result<PooledConnection> get_mapped_connection();

// A read-only, unpooled connection (1 s busy time-out, cache and memory-map pragmas only). Never
// creates the file.
sql::SqlResult<sql::Connection> open_direct_connection();
sql::SqlResult<sql::Connection> open_direct_connection(const std::string& path);
// A direct connection without the memory map and with a small cache, for counts that read every
// row: through the map the whole database stayed in the process after each one.
sql::SqlResult<sql::Connection> open_unmapped_connection();
// The same with a cache of `cache_kib` (SQLite's cache_size: negative in KiB).
sql::SqlResult<sql::Connection> open_unmapped_connection(std::int64_t cache_kib);

// Active files by id -> (file name, path); ids of missing or inactive files are absent.
sql::SqlResult<std::map<std::uint32_t, std::pair<std::string, std::string>>> get_active_files_by_ids(
    const std::vector<std::uint32_t>& ids);
sql::SqlResult<std::map<std::uint32_t, std::pair<std::string, std::string>>> get_active_files_by_ids(
    sql::Connection& conn, const std::vector<std::uint32_t>& ids);
// The same rows handed to `row` one at a time without copying their texts: the views last only
// for the call.
// What a name search reads of the active files: the rows by id and the name table's whole read
// both start from this, so that the two cannot come to differ.
inline constexpr std::string_view kActiveFileRowsSql = "SELECT id, filename, path FROM files WHERE status = 'active'";
// The columns besides `id` that it reads (a test holds the two to each other).
inline constexpr std::array<std::string_view, 3> kActiveFileColumns = {"filename", "path", "status"};
// The writes that can change what it reads: a row of `files` added or removed, its id changed, or
// one of kActiveFileColumns. The pool of init_database reports every connection's commits to one.
sql::SqlResult<std::shared_ptr<sql::WriteWatch>> make_active_file_watch();
using ActiveFileRow = std::function<void(std::uint32_t id, std::string_view filename, std::string_view path)>;
sql::SqlResult<void> for_each_active_file_by_ids(sql::Connection& conn, const std::vector<std::uint32_t>& ids,
                                                 const ActiveFileRow& row);
sql::SqlResult<void> for_each_active_file_by_ids(const std::vector<std::uint32_t>& ids, const ActiveFileRow& row);

}  // namespace tessaro_lib::database
