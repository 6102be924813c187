/*
 * Keeps a decaying activity score per file and lists the files with the highest scores.
 * record_event() stores an event and folds its weight into the file's summary row, whose score is
 * valid as of last_active_at. list_recent_files() decays those scores to the present, sorts again
 * and removes the history of files found to be gone. Both use the same decay(), so a score means
 * the same whether it was last touched by a write or a read.
 */
#include "recent/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "ext_registry.h"
#include "support/clock.h"
#include "support/rfc3339.h"
#include "support/sqlite.h"

namespace tessaro_lib::recent::db {

namespace sql = support::sqlite;
namespace fs = std::filesystem;

namespace {

// Within this many seconds of the last activity, a further event that is not strong counts with
// its damped weight.
constexpr std::int64_t kRepeatWindowSecs = 300;

std::int64_t now_secs() { return support::Clock::real()->unix_time_secs(); }

std::optional<std::int64_t> secs_of(const std::string& text) {
  auto at = support::rfc3339::parse(text);
  if (!at) return std::nullopt;
  return at->secs;
}

// Returns a factor of at most 1 that falls exponentially with the hours passed. A negative span
// counts as zero, so a time in the future cannot raise a score.
double decay(std::int64_t elapsed_secs) {
  const double hours = std::max<double>(0.0, static_cast<double>(elapsed_secs) / 3600.0);
  return std::exp(-kDecayPerHour * hours);
}

enum class Presence { Present, Gone, Unknown };

// Gone only when the file is missing from a folder that can itself be read; any other failure
// (permissions, I/O, an unmounted volume) keeps the history.
Presence presence(const std::string& path, bool& is_dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    is_dir = S_ISDIR(st.st_mode);
    return Presence::Present;
  }
  // Other errors say nothing certain about the file, so they must not lead to Gone, which makes
  // the listing delete its history.
  if (errno != ENOENT) return Presence::Unknown;
  const fs::path parent = fs::path(path).parent_path();
  struct stat pst {};
  if (parent.empty() || ::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) return Presence::Unknown;
  return ::access(parent.c_str(), R_OK | X_OK) == 0 ? Presence::Gone : Presence::Unknown;
}

// Takes the text after the last dot: "a.tar.gz" gives "gz". A name whose only dot comes first,
// such as ".profile", has no extension.
std::string extension_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

// Strong events escape the repeat damping in record_event(). A weight of 100 is enough by itself;
// 99 is not.
bool is_strong_event(const RecentEvent& e) {
  return e.source == "kroft" || e.action_type == "SEARCH_OPEN" || e.action_type == "KROFT_VIEW" ||
         e.action_type == "KROFT_EDIT" || e.weight > 99;
}

// A fifth of the weight, rounded, but at least 1 so that a repeat still counts: 100 gives 20, 13
// gives 3 and 1 stays 1.
std::int32_t damped_weight(std::int32_t weight) {
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(0.2 * weight)));
}

support::Result<bool> record_event(sql::Connection& conn, const RecentEvent& e) {
  // Three writers (the watcher, the cold scan, the command) may record at once: the read and the
  // write of a summary belong together.
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(auto inserted, conn.execute("INSERT OR IGNORE INTO recent_events (file_path, timestamp, source, "
                                            "action_type, weight) VALUES (?1, ?2, ?3, ?4, ?5)",
                                            {e.file_path, e.timestamp, e.source, e.action_type,
                                             std::int64_t{e.weight}}));
  // An event that conflicts with a stored one must not touch the summary, or its weight would
  // count twice.
  if (inserted == 0) return false;
  const std::int64_t event_time = secs_of(e.timestamp).value_or(now_secs());
  auto rows = sql::query_all<std::tuple<std::string, std::int64_t, double, std::int64_t>>(
      conn, "SELECT last_active_at, total_weight, decay_score, open_count FROM recent_summary WHERE file_path = ?1",
      {e.file_path}, [](sql::Statement& st) { return sql::read_columns<std::string, std::int64_t, double, std::int64_t>(st); });
  if (!rows.ok()) return std::move(rows).take_error();
  std::string last_active = e.timestamp;
  std::int64_t total = e.weight, count = 1;
  // The stored score is the score as of last_active_at; the listing decays it to now once.
  double score = e.weight;
  if (!rows->empty()) {
    const auto& [old_at, old_total, old_score, old_count] = (*rows)[0];
    // An unreadable stored time is taken as the event's own, so elapsed is 0 and the old score is
    // carried over without decay.
    const std::int64_t prev = secs_of(old_at).value_or(event_time);
    const std::int64_t elapsed = event_time - prev;
    std::int32_t effective = e.weight;
    double factor = 1.0;
    // An event older than the last activity is damped even when strong. The old time and the
    // undecayed old score stay, since the score belongs to that time.
    if (elapsed < 0) {
      effective = damped_weight(e.weight);
      last_active = old_at;
    } else {
      if (elapsed < kRepeatWindowSecs && !is_strong_event(e)) effective = damped_weight(e.weight);
      factor = decay(elapsed);
    }
    // With an old score of 50, a plain event of weight 10 coming 120 seconds later adds 2 to 50 *
    // decay(120); after 300 seconds or more it adds the full 10.
    score = effective + old_score * factor;
    total = old_total + effective;
    count = old_count + 1;
  }
  VX_TRY(conn.execute("INSERT OR REPLACE INTO recent_summary (file_path, last_active_at, total_weight, decay_score, "
                      "open_count) VALUES (?1, ?2, ?3, ?4, ?5)",
                      {e.file_path, last_active, total, score, count}));
  // When nested there is no transaction of its own here, and the commit is left to the outer one.
  if (tx) VX_TRY(tx->commit());
  return true;
}

support::Result<std::vector<records::RecentFileItem>> list_recent_files(sql::Connection& conn, std::uint64_t limit) {
  std::vector<records::RecentFileItem> out;
  if (limit == 0) return out;
  const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Reads more rows than asked for, because decay to the present can change the order and absent
  // files drop out. A limit of 5 reads 200 rows, 30 reads 300; the first test keeps the product
  // from overflowing.
  std::uint64_t want = limit > cap / 10 ? cap : limit * 10;
  want = std::max<std::uint64_t>(want, 200);
  VX_TRY_ASSIGN(auto st, conn.prepare("SELECT file_path, last_active_at, total_weight, decay_score, open_count "
                                      "FROM recent_summary ORDER BY decay_score DESC, last_active_at DESC LIMIT ?1"));
  VX_TRY(st.bind_all({static_cast<std::int64_t>(want)}));
  const std::int64_t now = now_secs();
  std::vector<std::string> gone;
  for (;;) {
    auto row = st.step();
    if (!row.ok() || !*row) break;
    auto cols = sql::read_columns<std::string, std::string, std::int32_t, double, std::int32_t>(st);
    if (!cols.ok()) continue;
    auto& [path, at, total, score, count] = *cols;
    bool is_dir = false;
    const Presence p = presence(path, is_dir);
    if (p == Presence::Gone) gone.push_back(path);
    // Files in an unknown state are left out of this listing but keep their history, so they can
    // return later.
    if (p != Presence::Present) continue;
    records::RecentFileItem item;
    item.file_path = path;
    item.last_active_at = at;
    item.total_weight = total;
    item.open_count = count;
    item.is_dir = is_dir;
    const auto when = secs_of(at);
    // An unreadable time leaves the stored score as it is.
    item.decay_score = when ? score * decay(now - *when) : score;
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.decay_score != b.decay_score && !std::isnan(a.decay_score) && !std::isnan(b.decay_score))
      return a.decay_score > b.decay_score;
    return a.last_active_at > b.last_active_at;
  });
  // Cut only after the sort, when the scores are comparable; icons are then looked up just for the
  // items that remain.
  if (out.size() > limit) out.resize(limit);
  const auto registry = ext_registry::snapshot();
  for (auto& item : out) item.icon_type = ext_registry::kind_for(*registry, extension_of(item.file_path), item.is_dir);
  // Deletion waits until the rows have been read, so the tables don't change under the running
  // SELECT. A failed delete is ignored and does not spoil the listing.
  for (const auto& path : gone) {
    (void)conn.execute("DELETE FROM recent_events WHERE file_path = ?1", {path});
    (void)conn.execute("DELETE FROM recent_summary WHERE file_path = ?1", {path});
  }
  return out;
}

}  // namespace tessaro_lib::recent::db
