// The start-up check of the main database and the repair of a damaged one: the damaged file is
// moved aside (kept, never deleted), what SQLite's recovery can read of the managed folders, tags,
// smart folders, settings, exclusions and search history goes into a fresh database, and the full
// text index (derived from the files, which are rescanned) starts empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::database {

struct DatabaseRepair {
  std::string reason;                 // what the check or the open found
  std::filesystem::path damaged;      // the damaged file, kept beside the new one
  std::filesystem::path database;     // the new database
  bool salvaged = false;              // the recovery read the damaged file
  std::map<std::string, int64_t> rows;  // rows salvaged, by table
  std::string salvage_error;          // why nothing could be salvaged
};

struct CheckOptions {
  // The full check of a small database stops unfinished after this long.
  std::chrono::milliseconds check_budget{2000};
  // The quick check of a large one after this long: the start must not wait for it (a 1,000,000
  // row database is ready in about 2 s); the idle check reads it in full at the first quiet moment.
  std::chrono::milliseconds large_check_budget{150};
  // Below this size the full `integrity_check` runs instead (it also compares indexes with tables).
  std::uintmax_t full_check_below = 64u << 20;
  // The full check of a database in use, when the program is idle.
  std::chrono::milliseconds idle_check_budget{120000};
  // How often the idle check asks whether it must give way.
  std::chrono::milliseconds idle_check_poll{50};
  // The `sqlite3` command-line tool whose ".recover" reads a damaged file.
  std::filesystem::path sqlite3_tool = "/usr/bin/sqlite3";
  std::chrono::milliseconds recover_timeout{600000};
};

// The damage of the file at `db`, by `PRAGMA integrity_check` (a small file) or `quick_check`
// within the budget: empty when sound,
// unchecked in time, or absent; else the check's first finding or the open's error.
std::string check_database_file(const std::filesystem::path& db, const CheckOptions& options);

struct Watched {
  bool ran = true;        // false: the watch could not start, and `body` was not run
  bool stopped = false;   // the watch interrupted the statement running on the connection
  bool gave_way = false;  // because `give_way` said so (else at the budget)
};
// Runs `body`, statements on `c`, while a watch interrupts them at the end of `budget` or as soon
// as `give_way` says so (asked every `poll`). An interrupted statement fails with SQLITE_INTERRUPT.
// Without a watch nothing bounds the statements, so `body` is then not run.
Watched run_watched(support::sqlite::Connection& c, std::chrono::milliseconds budget,
                    const std::function<bool()>& give_way, std::chrono::milliseconds poll,
                    const std::function<void()>& body);

struct IdleCheckOutcome {
  std::string damage;     // the first finding; empty when sound or unfinished
  bool finished = false;  // false: stopped at the budget, gave way, or could not run
  bool gave_way = false;  // `give_way` asked it to stop (or not to begin)
  bool starved = false;   // stopped at the budget having had under half of it on a processor
};
// The full `integrity_check` of the database open on `c`, within the idle budget, on a thread of
// its own (at the lowest priority when `background`). It does not begin when `give_way` says so,
// and stops as soon as it does (asked every `idle_check_poll`). A check that gave way or was
// starved has checked nothing: the caller runs it again later.
IdleCheckOutcome idle_check(support::sqlite::Connection& c, const CheckOptions& options,
                            const std::function<bool()>& give_way = {}, bool background = true);

// Beside the database: written when the idle check finds damage, holding the finding. The next
// start then runs the full check and repairs; the file goes once that start has checked.
std::filesystem::path check_failed_marker(const std::filesystem::path& db);

// Whether an error of opening or preparing the database means the file is damaged.
bool is_database_damage(const support::Error& e);

// The salvaged tables whose pages `damaged` still holds, read page by page without SQLite (whose
// schema may be what was lost), made in a new database at `scratch` from their own CREATE
// statements with the rows that can be read. True when at least one table was made.
bool salvage_pages(const std::filesystem::path& damaged, const std::filesystem::path& scratch);

// Moves the damaged file (and its journal files) aside as "<name>.damaged-<unix time>" and
// recovers what it can into a scratch database beside it. `fresh` then makes the new database at
// the old path; the salvage is copied into it. A failed salvage still leaves a fresh database.
support::Result<DatabaseRepair> repair_database(
    const std::filesystem::path& db, const std::string& reason, const CheckOptions& options,
    const std::function<support::Status()>& fresh,
    const std::function<support::Result<support::sqlite::Connection>()>& open_fresh);

}  // namespace tessaro_lib::database
