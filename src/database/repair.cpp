#include "database/repair.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/process_cpus.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::database {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::database";

// A name as an SQL identifier: the names come from a damaged file.
std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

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
        cols += (cols.empty() ? "" : ",") + quoted_name(name);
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

// The recovered script is run from memory; a larger one is left for the page reader.
constexpr size_t kMaxScript = size_t{256} << 20;

bool run_tool(const CheckOptions& o, const std::vector<std::string>& argv, std::string_view input = {}) {
  platform::ChildLimits limits;
  limits.timeout = o.recover_timeout;
  limits.max_output = 1 << 20;
  auto r = platform::run_child(argv, input, limits, [] { return false; });
  return r.ok() && r->exit_code == 0 && !r->timed_out;
}

// ---- reading the pages of a file whose schema SQLite itself cannot read ----
// A cut file loses the schema pages past its end, and SQLite then reads none of its tables. The
// b-tree pages that are left are read here as the file format lays them out: the schema rows
// that survive name the salvaged tables' root pages and CREATE statements, and their leaf rows are
// copied into a scratch database made from those statements. Every read is bounds-checked.
class PageFile {
 public:
  explicit PageFile(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return;
    std::vector<uint8_t> buf(1 << 16);
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + n);
    std::fclose(f);
    if (bytes_.size() < 100 || std::memcmp(bytes_.data(), "SQLite format 3", 16) != 0) return;
    page_size_ = (uint32_t{bytes_[16]} << 8) | bytes_[17];
    if (page_size_ == 1) page_size_ = 65536;
    if (page_size_ < 512 || (page_size_ & (page_size_ - 1)) != 0) page_size_ = 0;
    usable_ = page_size_ > bytes_[20] ? page_size_ - bytes_[20] : 0;
  }
  bool ok() const { return page_size_ != 0 && usable_ >= 480; }

  struct Row {
    int64_t rowid = 0;
    std::vector<sql::Value> values;
  };
  // The rows of the table b-tree rooted at `root` that can be read.
  std::vector<Row> table_rows(uint32_t root) const {
    std::vector<Row> out;
    std::set<uint32_t> seen;
    walk(root, 0, seen, out);
    return out;
  }

 private:
  const uint8_t* page(uint32_t n) const {
    if (n == 0 || uint64_t{n} * page_size_ > bytes_.size()) return nullptr;
    return bytes_.data() + uint64_t{n - 1} * page_size_;
  }
  static bool varint(const uint8_t* p, const uint8_t* end, uint64_t& v, const uint8_t*& next) {
    v = 0;
    for (int i = 0; i < 9; ++i) {
      if (p + i >= end) return false;
      if (i == 8) {
        v = (v << 8) | p[i];
        next = p + 9;
        return true;
      }
      v = (v << 7) | (p[i] & 0x7F);
      if (!(p[i] & 0x80)) {
        next = p + i + 1;
        return true;
      }
    }
    return false;
  }
  void walk(uint32_t n, int depth, std::set<uint32_t>& seen, std::vector<Row>& out) const {
    const uint8_t* pg = page(n);
    if (!pg || depth > 20 || !seen.insert(n).second) return;
    const uint8_t* h = pg + (n == 1 ? 100 : 0);
    const uint8_t* end = pg + usable_;
    if (h + 12 > end) return;
    const uint8_t kind = h[0];
    if (kind != 5 && kind != 13) return;
    const uint32_t cells = (uint32_t{h[3]} << 8) | h[4];
    const uint8_t* ptrs = h + (kind == 5 ? 12 : 8);
    if (ptrs + 2 * cells > end) return;
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t off = (uint32_t{ptrs[2 * i]} << 8) | ptrs[2 * i + 1];
      if (off >= usable_) continue;
      const uint8_t* c = pg + off;
      if (kind == 5) {
        if (c + 4 > end) continue;
        walk((uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | c[3], depth + 1, seen, out);
        continue;
      }
      uint64_t size = 0, rowid = 0;
      const uint8_t* q = nullptr;
      if (!varint(c, end, size, q) || !varint(q, end, rowid, q)) continue;
      std::vector<uint8_t> payload;
      if (!read_payload(q, end, size, payload)) continue;
      Row r;
      r.rowid = static_cast<int64_t>(rowid);
      if (parse_record(payload, r.values)) out.push_back(std::move(r));
    }
    if (kind == 5) walk((uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | h[11], depth + 1, seen, out);
  }
  bool read_payload(const uint8_t* q, const uint8_t* end, uint64_t size, std::vector<uint8_t>& out) const {
    if (size > (uint64_t{1} << 26)) return false;
    const uint64_t u = usable_, x = u - 35, m = ((u - 12) * 32 / 255) - 23;
    uint64_t local = size;
    if (size > x) {
      const uint64_t k = m + ((size - m) % (u - 4));
      local = k <= x ? k : m;
    }
    if (q + local > end) return false;
    out.assign(q, q + local);
    if (local == size) return true;
    if (q + local + 4 > end) return false;
    const uint8_t* o = q + local;
    uint32_t next = (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
    std::set<uint32_t> seen;
    while (out.size() < size) {
      const uint8_t* pg = page(next);
      if (!pg || !seen.insert(next).second) return false;
      const uint64_t take = std::min<uint64_t>(size - out.size(), u - 4);
      out.insert(out.end(), pg + 4, pg + 4 + take);
      next = (uint32_t{pg[0]} << 24) | (uint32_t{pg[1]} << 16) | (uint32_t{pg[2]} << 8) | pg[3];
    }
    return true;
  }
  static bool parse_record(const std::vector<uint8_t>& rec, std::vector<sql::Value>& out) {
    const uint8_t* p = rec.data();
    const uint8_t* end = p + rec.size();
    uint64_t header = 0;
    const uint8_t* q = nullptr;
    if (!varint(p, end, header, q) || header > rec.size()) return false;
    const uint8_t* types_end = p + header;
    const uint8_t* body = types_end;
    while (q < types_end) {
      uint64_t t = 0;
      if (!varint(q, types_end, t, q)) return false;
      if (t == 0) {
        out.emplace_back(nullptr);
      } else if (t <= 6 || t == 7) {
        static constexpr int kLen[] = {0, 1, 2, 3, 4, 6, 8, 8};
        const int len = kLen[t];
        if (body + len > end) return false;
        uint64_t v = 0;
        for (int i = 0; i < len; ++i) v = (v << 8) | body[i];
        if (t == 7) {
          double d = 0;
          std::memcpy(&d, &v, sizeof d);
          out.emplace_back(d);
        } else {
          if (len < 8 && (v >> (8 * len - 1)) & 1) v |= ~uint64_t{0} << (8 * len);  // sign
          out.emplace_back(static_cast<int64_t>(v));
        }
        body += len;
      } else if (t == 8 || t == 9) {
        out.emplace_back(static_cast<int64_t>(t - 8));
      } else if (t >= 12) {
        const uint64_t len = (t - 12) / 2;
        if (body + len > end) return false;
        if (t % 2) out.emplace_back(std::string(reinterpret_cast<const char*>(body), len));
        else out.emplace_back(sql::Blob(body, body + len));
        body += len;
      } else {
        return false;
      }
    }
    return true;
  }
  std::vector<uint8_t> bytes_;
  uint32_t page_size_ = 0, usable_ = 0;
};

}  // namespace

// The salvaged tables that the pages of `damaged` still hold, made in the scratch database at
// `scratch` from their own CREATE statements. True when at least one table was made.
bool salvage_pages(const fs::path& damaged, const fs::path& scratch) {
  PageFile file(damaged);
  if (!file.ok()) return false;
  std::set<std::string> wanted;
  for (const SalvageRule& r : salvage_rules()) wanted.insert(r.table);
  auto c = sql::Connection::open(scratch.string(), sql::kOpenPooled);
  if (!c.ok()) return false;
  // A scratch file, read once and deleted: nothing of it needs to survive a crash.
  (void)c->execute_batch("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;");
  bool any = false;
  for (const auto& schema : file.table_rows(1)) {
    const auto& v = schema.values;
    if (v.size() < 5) continue;
    const auto* type = std::get_if<std::string>(&v[0].storage());
    const auto* name = std::get_if<std::string>(&v[1].storage());
    const auto* root = std::get_if<std::int64_t>(&v[3].storage());
    const auto* create = std::get_if<std::string>(&v[4].storage());
    if (!type || *type != "table" || !name || !wanted.count(*name) || !root || !create || *root <= 0) continue;
    // The text comes from a damaged file: one CREATE TABLE statement and nothing else is run.
    if (create->rfind("CREATE TABLE", 0) != 0 || create->find(';') != std::string::npos) continue;
    if (!c->execute(*create).ok()) continue;
    auto cols = sql::query_all<std::pair<std::string, bool>>(
        *c, "SELECT name, pk = 1 AND upper(type) = 'INTEGER' FROM pragma_table_info(?1) ORDER BY cid", {*name},
        [](sql::Statement& s) { return sql::read_row<std::pair<std::string, bool>, std::string, bool>(s); });
    if (!cols.ok()) continue;
    any = true;
    for (auto& row : file.table_rows(static_cast<uint32_t>(*root))) {
      const size_t n = std::min(row.values.size(), cols->size());
      if (n == 0) continue;
      std::string names, marks;
      sql::Params params;
      for (size_t i = 0; i < n; ++i) {
        names += (i ? "," : "") + quoted_name((*cols)[i].first);
        marks += i ? ",?" : "?";
        // The rowid alias is stored as NULL in the record: the row's own id stands for it.
        params.push_back((*cols)[i].second && std::holds_alternative<sql::Null>(row.values[i].storage())
                             ? sql::Value(row.rowid)
                             : row.values[i]);
      }
      (void)c->execute("INSERT OR IGNORE INTO \"" + *name + "\" (" + names + ") VALUES (" + marks + ")", params);
    }
  }
  (void)c->execute_batch("COMMIT;");
  return any;
}

bool is_database_damage(const support::Error& e) {
  const int code = e.primary;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return true;
  return e.text.find("malformed") != std::string::npos || e.text.find("not a database") != std::string::npos;
}

Watched run_watched(sql::Connection& c, std::chrono::milliseconds budget, const std::function<bool()>& give_way,
                    std::chrono::milliseconds poll, const std::function<void()>& body) {
  Watched out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto watch = support::thread::spawn("db-watch", [&] {
    std::unique_lock lk(mu);
    for (;;) {
      const auto wake = give_way ? std::min(deadline, std::chrono::steady_clock::now() + poll) : deadline;
      if (cv.wait_until(lk, wake, [&] { return done; })) return;
      if (give_way && give_way()) out.gave_way = true;
      if (out.gave_way || std::chrono::steady_clock::now() >= deadline) {
        out.stopped = true;
        sqlite3_interrupt(c.raw());
        return;
      }
    }
  });
  if (!watch.ok()) {
    VX_WARN(kTarget, "[DB] A bounded database step was not run: {}", watch.error());
    out.ran = false;
    return out;
  }
  // Joined however `body` ends: a joinable thread left behind would end the program.
  struct Join {
    std::mutex& mu;
    bool& done;
    std::condition_variable& cv;
    std::thread& t;
    ~Join() {
      {
        std::lock_guard lk(mu);
        done = true;
      }
      cv.notify_all();
      t.join();
    }
  };
  {
    Join join{mu, done, cv, *watch};
    body();
  }
  return out;
}

namespace {

// One check pragma on `c`, given up at the end of the budget or when `give_way` says so: its
// finding (empty when sound, unfinished or failed for another reason than damage) and how it ended.
IdleCheckOutcome run_check(sql::Connection& c, bool full, std::chrono::milliseconds budget, const char* when,
                           const std::function<bool()>& give_way = {},
                           std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  IdleCheckOutcome out;
  const char* name = full ? "integrity_check" : "quick_check";
  const auto started = std::chrono::steady_clock::now();
  const auto cpu_started = platform::thread_cpu_time();
  support::Result<std::string> r = std::string();
  // The check's page walk is one step of SQLite's machine, which a progress handler cannot stop.
  const Watched watch = run_watched(c, budget, give_way, poll, [&] {
    r = sql::query_text(c, full ? "PRAGMA integrity_check(1)" : "PRAGMA quick_check(1)");
  });
  if (!watch.ran) return out;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // An interrupted walk is no finding, however the library reports it.
  const bool interrupted = !r.ok() ? r.error_info().primary == SQLITE_INTERRUPT : watch.stopped && *r != "ok";
  if (interrupted) {
    const auto cpu = platform::thread_cpu_time() - cpu_started;
    if (watch.gave_way) {
      out.gave_way = true;
      VX_INFO(kTarget, "[DB] {} {} gave way after {} ms; it runs again at the next quiet moment", when, name,
              ms.count());
    } else if (cpu < budget / 2) {
      // Other work kept the processors: nothing was checked, so it is not counted as done.
      out.starved = true;
      VX_INFO(kTarget, "[DB] {} {} unfinished after {} ms with {} ms on a processor; it runs again later", when,
              name, ms.count(), cpu.count());
    } else {
      VX_INFO(kTarget, "[DB] {} {} unfinished after {} ms; the database is used unchecked", when, name, ms.count());
    }
    return out;
  }
  out.finished = true;
  if (!r.ok()) {
    if (is_database_damage(r.error_info())) out.damage = r.error();
    return out;
  }
  if (*r != "ok") {
    out.damage = std::string(name) + ": " + *r;
    return out;
  }
  VX_INFO(kTarget, "[DB] {} {} ok in {} ms", when, name, ms.count());
  return out;
}

}  // namespace

std::string check_database_file(const fs::path& db, const CheckOptions& options) {
  std::error_code ec;
  if (!fs::exists(db, ec)) return {};
  auto c = sql::Connection::open(db.string(), sql::kOpenReadWrite | sql::kOpenUri);
  if (!c.ok()) return is_database_damage(c.error_info()) ? c.error() : std::string();
  (void)c->busy_timeout(std::chrono::seconds(5));
  // A damage found while the program ran was recorded for this start: the full check, with the
  // idle check's budget.
  const bool marked = fs::exists(check_failed_marker(db), ec);
  // A small database gets the full check (it also compares every index with its table); a large
  // one the quick check, both within the budget (a large one is checked in full when idle).
  const bool full = marked || fs::file_size(db, ec) <= options.full_check_below;
  const auto budget = marked ? options.idle_check_budget : full ? options.check_budget : options.large_check_budget;
  return run_check(*c, full, budget, "Start-up").damage;
}

IdleCheckOutcome idle_check(sql::Connection& c, const CheckOptions& options, const std::function<bool()>& give_way,
                            bool background) {
  IdleCheckOutcome out;
  if (give_way && give_way()) {
    out.gave_way = true;
    return out;
  }
  auto body = [&] { out = run_check(c, true, options.idle_check_budget, "Idle", give_way, options.idle_check_poll); };
  if (!background) {
    body();
    return out;
  }
  auto worker = support::thread::spawn("db-idle-check", [&] {
    // So that the user's work beside it keeps the processors.
    support::thread::lower_current_thread_priority();
    body();
  });
  if (worker.ok()) worker->join();
  else body();
  return out;
}

fs::path check_failed_marker(const fs::path& db) {
  fs::path p = db;
  p += ".check-failed";
  return p;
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
                                      ".recover"});
  if (recovered) {
    // The script holds texts of the damaged file (its schema's SQL among them): it runs in the
    // tool's safe mode, where no dot-command it may hold reaches a file or a shell.
    std::string text;
    if (std::FILE* f = std::fopen(script.c_str(), "rb")) {
      char buf[1 << 16];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kMaxScript;) text.append(buf, n);
      std::fclose(f);
    }
    recovered = !text.empty() && text.size() < kMaxScript &&
                run_tool(options, {options.sqlite3_tool.string(), "--safe", scratch.string()}, text);
  }
  const char* how = "recover";
  if (!recovered) {
    // A copy SQLite still reads its schema of (its journal with it) ...
    how = "readable rows";
    fs::remove(scratch, ec);
    fs::copy_file(out.damaged, scratch, fs::copy_options::overwrite_existing, ec);
    if (!ec && fs::exists(with_suffix(out.damaged, "-wal")))
      fs::copy_file(with_suffix(out.damaged, "-wal"), with_suffix(scratch, "-wal"), fs::copy_options::overwrite_existing,
                    ec);
    if (ec) out.salvage_error = "copy of the damaged file failed: " + ec.message();
    bool schema_readable = false;
    if (auto probe = sql::Connection::open(scratch.string(), sql::kOpenReadWrite); probe.ok())
      schema_readable = sql::query_i64(*probe, "SELECT COUNT(*) FROM sqlite_master").ok();
    // ... or else the pages that are left.
    if (!schema_readable) {
      for (const fs::path& p : {scratch, with_suffix(scratch, "-wal"), with_suffix(scratch, "-shm")}) fs::remove(p, ec);
      how = "readable pages";
      out.salvage_error.clear();
      if (!salvage_pages(out.damaged, scratch)) out.salvage_error = "no table of the damaged file could be read";
    }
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
            out.damaged.string(), how, counts);
  else
    VX_ERROR(kTarget, "[DB] Database replaced by a fresh one: new {}, damaged copy kept at {}, nothing salvaged: {}",
             db.string(), out.damaged.string(), out.salvage_error);
  return out;
}

}  // namespace tessaro_lib::database
