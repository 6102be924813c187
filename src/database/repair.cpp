#include "database/repair.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "platform/child_process.h"
#include "support/clock.h"
#include "support/log.h"

namespace tessaro_lib::database {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::database";

fs::path with_suffix(const fs::path& p, const std::string& suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// What of a table is salvaged: the verb, the columns left out (runtime state that the rescan
// makes anew), a filter.
struct SalvageRule {
  const char* table;
  const char* verb;
  std::set<std::string> skip;
  const char* where;
};

const std::vector<SalvageRule>& salvage_rules() {
  static const std::vector<SalvageRule> rules = {
      {"scan_directories", "INSERT OR IGNORE", {"last_scan_at", "current_generation", "active_scan_job_id"}, ""},
      {"settings", "INSERT OR REPLACE", {}, ""},
      // Tags keep their ids where they are free (smart folders name tags by id); the others come by name.
      {"tags", "INSERT OR IGNORE", {}, ""},
      {"tags", "INSERT OR IGNORE", {"id", "parent_id"}, ""},
      {"smart_folders", "INSERT OR IGNORE", {}, ""},
      {"search_history", "INSERT OR IGNORE", {}, ""},
      {"scan_exclusions", "INSERT OR IGNORE", {"id"}, "is_default = 0"},
  };
  return rules;
}

support::Result<std::vector<std::string>> columns_of(sql::Connection& c, const std::string& schema,
                                                     const std::string& table) {
  return sql::query_all<std::string>(c, "SELECT name FROM pragma_table_info(?1, ?2)", {table, schema},
                                     [](sql::Statement& s) { return s.get_text(0); });
}

// The rowids of a table read forward until the first error, then backward until the next: the rows
// on both sides of a damaged page.
std::vector<int64_t> readable_rowids(sql::Connection& c, const std::string& table, const std::string& where) {
  std::set<int64_t> seen;
  for (const char* order : {"ASC", "DESC"}) {
    auto st = c.prepare("SELECT rowid FROM rec.\"" + table + "\"" + (where.empty() ? "" : " WHERE " + where) +
                        " ORDER BY rowid " + order);
    if (!st.ok()) break;
    for (;;) {
      auto row = st->step();
      if (!row.ok() || !*row) break;
      auto id = st->get_i64(0);
      if (!id.ok() || !seen.insert(*id).second) break;
    }
  }
  return {seen.begin(), seen.end()};
}

void salvage_into(sql::Connection& c, DatabaseRepair& out) {
  for (const SalvageRule& r : salvage_rules()) {
    auto mine = columns_of(c, "main", r.table);
    auto theirs = columns_of(c, "rec", r.table);
    if (!mine.ok() || !theirs.ok() || theirs->empty()) continue;
    std::string cols;
    for (const auto& name : *mine)
      if (!r.skip.count(name) && std::find(theirs->begin(), theirs->end(), name) != theirs->end())
        cols += (cols.empty() ? "\"" : ",\"") + name + "\"";
    if (cols.empty()) continue;
    const std::string insert = std::string(r.verb) + " INTO main.\"" + r.table + "\" (" + cols + ") SELECT " + cols +
                               " FROM rec.\"" + r.table + "\" WHERE rowid = ?1";
    int64_t copied = 0;
    for (int64_t id : readable_rowids(c, r.table, r.where)) {
      auto n = c.execute(insert, {id});
      if (n.ok()) copied += *n;
    }
    out.rows[r.table] += copied;
  }
}

bool run_tool(const CheckOptions& o, const std::vector<std::string>& argv) {
  platform::ChildLimits limits;
  limits.timeout = o.recover_timeout;
  limits.max_output = 1 << 20;
  auto r = platform::run_child(argv, "", limits, [] { return false; });
  return r.ok() && r->exit_code == 0 && !r->timed_out;
}

}  // namespace

bool is_database_damage(const support::Error& e) {
  const int code = e.primary;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return true;
  return e.text.find("malformed") != std::string::npos || e.text.find("not a database") != std::string::npos;
}

std::string check_database_file(const fs::path& db, const CheckOptions& options) {
  std::error_code ec;
  if (!fs::exists(db, ec)) return {};
  auto c = sql::Connection::open(db.string(), sql::kOpenReadWrite | sql::kOpenUri);
  if (!c.ok()) return is_database_damage(c.error_info()) ? c.error() : std::string();
  (void)c->busy_timeout(std::chrono::seconds(5));
  // The check gives up at the end of its budget: a large database is not checked in full at start.
  const auto deadline = std::chrono::steady_clock::now() + options.check_budget;
  sqlite3_progress_handler(
      c->raw(), 1000,
      [](void* at) -> int {
        return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(at) ? 1 : 0;
      },
      const_cast<std::chrono::steady_clock::time_point*>(&deadline));
  const auto started = std::chrono::steady_clock::now();
  auto r = sql::query_text(*c, "PRAGMA quick_check(1)");
  sqlite3_progress_handler(c->raw(), 0, nullptr, nullptr);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!r.ok()) {
    if (r.error_info().primary == SQLITE_INTERRUPT) {
      VX_INFO(kTarget, "[DB] Start-up quick_check unfinished after {} ms; the database is used unchecked", ms.count());
      return {};
    }
    return is_database_damage(r.error_info()) ? r.error() : std::string();
  }
  if (*r != "ok") return "quick_check: " + *r;
  VX_INFO(kTarget, "[DB] Start-up quick_check ok in {} ms", ms.count());
  return {};
}

support::Result<DatabaseRepair> repair_database(const fs::path& db, const std::string& reason,
                                                const CheckOptions& options,
                                                const std::function<support::Status()>& fresh,
                                                const std::function<support::Result<sql::Connection>()>& open_fresh) {
  DatabaseRepair out;
  out.reason = reason;
  out.database = db;
  const std::string stamp = std::to_string(support::Clock::real()->unix_time_secs());
  std::error_code ec;
  out.damaged = with_suffix(db, ".damaged-" + stamp);
  for (int n = 1; fs::exists(out.damaged, ec); ++n) out.damaged = with_suffix(db, ".damaged-" + stamp + "-" + std::to_string(n));
  fs::rename(db, out.damaged, ec);
  if (ec) return support::err("DATABASE_MOVE_ASIDE_FAILED|" + db.string() + "|" + ec.message());
  // Its journal goes with it: the recovery reads what the journal holds too.
  for (const char* side : {"-wal", "-shm"})
    if (fs::exists(with_suffix(db, side), ec)) fs::rename(with_suffix(db, side), with_suffix(out.damaged, side), ec);
  VX_ERROR(kTarget, "[DB] Damaged database moved aside: {} -> {} ({})", db.string(), out.damaged.string(), reason);

  // SQLite's recovery into a scratch database; where the tool cannot recover (a build without the
  // page reader, say), the salvage reads a copy of the damaged file as far as it is readable.
  const fs::path scratch = with_suffix(db, ".recovered-" + stamp);
  const fs::path script = with_suffix(scratch, ".sql");
  bool recovered = run_tool(options, {options.sqlite3_tool.string(), out.damaged.string(), ".output " + script.string(),
                                      ".recover"}) &&
                   run_tool(options, {options.sqlite3_tool.string(), scratch.string(), ".read " + script.string()});
  if (!recovered) {
    fs::remove(scratch, ec);
    fs::copy_file(out.damaged, scratch, fs::copy_options::overwrite_existing, ec);
    if (!ec && fs::exists(with_suffix(out.damaged, "-wal")))
      fs::copy_file(with_suffix(out.damaged, "-wal"), with_suffix(scratch, "-wal"), fs::copy_options::overwrite_existing,
                    ec);
    if (ec) out.salvage_error = "copy of the damaged file failed: " + ec.message();
  }
  VX_TRY(fresh());
  if (out.salvage_error.empty()) {
    auto c = open_fresh();
    if (!c.ok()) {
      out.salvage_error = c.error();
    } else if (auto a = c->execute("ATTACH DATABASE ?1 AS rec", {scratch.string()}); !a.ok()) {
      out.salvage_error = a.error();
    } else {
      salvage_into(*c, out);
      (void)c->execute("DETACH DATABASE rec");
      out.salvaged = true;
    }
  }
  for (const fs::path& p : {scratch, script, with_suffix(scratch, "-wal"), with_suffix(scratch, "-shm"),
                            with_suffix(scratch, "-journal")})
    fs::remove(p, ec);
  std::string counts;
  for (const auto& [table, n] : out.rows) counts += (counts.empty() ? "" : ", ") + table + "=" + std::to_string(n);
  if (out.salvaged)
    VX_WARN(kTarget, "[DB] Database repaired: new {}, damaged copy kept at {}, salvaged ({}): {}", db.string(),
            out.damaged.string(), recovered ? "recover" : "readable rows", counts);
  else
    VX_ERROR(kTarget, "[DB] Database replaced by a fresh one: new {}, damaged copy kept at {}, nothing salvaged: {}",
             db.string(), out.damaged.string(), out.salvage_error);
  return out;
}

}  // namespace tessaro_lib::database
