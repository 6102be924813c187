#include "commands/incoming_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "commands/dispatch.h"
#include "database/database.h"
#include "database/pool.h"
#include "exclusion/exclusion_cache.h"
#include "ext_registry.h"
#include "fts_engine/engine.h"
#include "scanner/indexer/search.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::commands::incoming_cmds {

namespace fs = std::filesystem;
namespace sql = support::sqlite;
namespace iw = scanner::incoming_watcher;
constexpr const char* kTarget = "tessaro_lib::commands::incoming_cmds";

nlohmann::ordered_json load_incoming_settings(sql::Connection& conn, const std::vector<IncomingFolder>& presets,
                                              const std::vector<IncomingFolder>& default_watched) {
  nlohmann::ordered_json out;
  out["enabled"] = iw::incoming_enabled(conn);
  out["watched_paths"] = iw::load_watched_paths(conn, default_watched);
  auto preset_paths = nlohmann::ordered_json::array();
  for (const auto& p : presets) preset_paths.push_back(p.path.string());
  out["preset_paths"] = preset_paths;
  out["archive_mode"] = iw::read_setting(conn, "incoming.archive_mode").value_or("copy");
  return out;
}

support::Status save_incoming_settings(sql::Connection& conn, bool enabled, const std::vector<std::string>& watched,
                                       const std::string& archive_mode, const std::vector<IncomingFolder>& presets) {
  VX_TRY(iw::write_setting(conn, "incoming.enabled", enabled ? "true" : "false"));
  VX_TRY(iw::save_watched_paths(conn, watched, presets));
  return iw::write_setting(conn, "incoming.archive_mode", archive_mode);
}

namespace {

const char* intent_name(std::string_view s) {
  for (const char* n : {"Temporary", "NeedsArchive", "ImportantKnowledge"})
    if (s == n) return n;
  return "PendingDecision";
}

const char* lifecycle_name(std::string_view s) {
  for (const char* n : {"Active", "Warm", "Cold", "Archived"})
    if (s == n) return n;
  return "Hot";
}

// The destination in `dir` for `name` that no file holds yet: "name (1).ext", "name (2).ext", ...
fs::path free_destination(const fs::path& dir, const fs::path& name, int attempt) {
  if (attempt == 0) return dir / name;
  return dir / (name.stem().string() + " (" + std::to_string(attempt) + ")" + name.extension().string());
}

// Puts `src` at `dest`, never over a file there (`ec` file_exists then). A move within one file
// system is a rename, so the file keeps everything it has; otherwise a copy, which keeps the
// file's times as a copy on the desktop does (a download filed away keeps its date), then the
// source goes once the copy is complete.
bool place_file(const fs::path& src, const fs::path& dest, bool move, std::error_code& ec) {
  ec.clear();
  std::error_code sec;
  if (move && fs::symlink_status(src, sec).type() == fs::file_type::regular) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
      ec = std::make_error_code(std::errc::file_exists);
      return false;
    }
    // Another file system (EXDEV) or one without the no-replace rename: copied below.
  }
  struct stat st {};
  const bool timed = ::stat(src.c_str(), &st) == 0;
  if (!fs::copy_file(src, dest, fs::copy_options::none, ec)) return false;
  if (timed) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, dest.c_str(), times, 0);
  }
  if (move) fs::remove(src, sec);
  return true;
}

}  // namespace

support::Result<nlohmann::ordered_json> list_incoming_files(sql::Connection& conn, int64_t start, int64_t end) {
  struct Row {
    int64_t id = 0;
    std::string path, source, intent, lifecycle;
    int64_t discovered = 0, last_action = 0;
    std::optional<std::string> suggested;
    int64_t processed = 0;
  };
  VX_TRY_ASSIGN(auto rows,
                sql::query_all<Row>(conn,
                                    "SELECT id, path, source_app, intent, lifecycle_state, discovered_at, "
                                    "last_action_at, suggested_project_path, is_processed FROM incoming_files WHERE "
                                    "discovered_at >= ? AND discovered_at <= ? ORDER BY is_processed ASC, "
                                    "discovered_at DESC",
                                    {start, end}, [](sql::Statement& s) -> sql::SqlResult<Row> {
                                      Row r;
                                      r.id = s.get_i64(0).value_or(0);
                                      r.path = s.get_text(1).value_or("");
                                      r.source = s.get_text(2).value_or("");
                                      r.intent = s.get_text(3).value_or("");
                                      r.lifecycle = s.get_text(4).value_or("");
                                      r.discovered = s.get_i64(5).value_or(0);
                                      r.last_action = s.get_i64(6).value_or(0);
                                      r.suggested = s.get_opt_text(7).value_or(std::nullopt);
                                      r.processed = s.get_i64(8).value_or(0);
                                      return r;
                                    }));
  const auto registry = ext_registry::snapshot();
  auto files = nlohmann::ordered_json::array();
  std::vector<int64_t> forget;
  for (const auto& r : rows) {
    std::error_code ec;
    if (r.path.empty() || !fs::exists(fs::path(r.path), ec)) {
      forget.push_back(r.id);
      continue;
    }
    std::string ext = fs::path(r.path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    nlohmann::ordered_json f;
    f["icon_type"] = ext_registry::kind_for(*registry, ext, false);
    f["id"] = r.id;
    f["path"] = r.path;
    f["source_app"] = iw::SourceApp::from_label(r.source).to_json();
    f["intent"] = intent_name(r.intent);
    f["lifecycle_state"] = lifecycle_name(r.lifecycle);
    f["discovered_at"] = r.discovered;
    f["last_action_at"] = r.last_action;
    f["suggested_project_path"] = r.suggested ? nlohmann::ordered_json(*r.suggested) : nlohmann::ordered_json();
    f["is_processed"] = r.processed > 0;
    files.push_back(std::move(f));
  }
  for (int64_t id : forget) (void)conn.execute("DELETE FROM incoming_files WHERE id = ?", {id});
  return files;
}

support::Status archive_incoming_files(sql::Connection& conn, const std::vector<int64_t>& ids, const std::string& action,
                                       const std::string& target, const std::string& archive_mode, int64_t now) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) return support::err("ERROR_CREATE_DIR_FAILED|" + ec.message());
  }
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  for (int64_t id : ids) {
    auto path = sql::query_text(conn, "SELECT path FROM incoming_files WHERE id = ?", {id});
    if (!path || action != "archive") continue;
    const fs::path src(*path);
    if (src.filename().empty()) continue;
    // A row found under a folder that leads elsewhere (saved before such folders were refused) is
    // no file of the incoming folders: neither copied nor removed.
    if (utils::path_utils::incoming_path_escapes(src.parent_path().string())) {
      VX_WARN(kTarget, "Batch archive skipped id {}: its folder leads outside the incoming folders", id);
      continue;
    }
    // Nor a file that became a link since it was offered: the copy would be of what it leads to.
    if (std::error_code lec; fs::symlink_status(src, lec).type() == fs::file_type::symlink) {
      VX_WARN(kTarget, "Batch archive skipped id {}: the file is a link now", id);
      continue;
    }
    // Never over an existing file: the first free " (n)" name takes the file.
    fs::path dest;
    std::error_code copy_ec;
    bool copied = false;
    for (int attempt = 0; attempt < 1000 && !copied; ++attempt) {
      dest = free_destination(target, src.filename(), attempt);
      copied = place_file(src, dest, archive_mode == "move", copy_ec);
      if (copy_ec != std::errc::file_exists) break;
    }
    if (!copied) {
      VX_ERROR(kTarget, "Batch copy failed for id {}: {}", id, copy_ec ? copy_ec.message() : "no free name");
      continue;
    }
    (void)conn.execute(
        "UPDATE incoming_files SET is_processed = 1, lifecycle_state = 'Archived', last_action_at = ?, path = ? "
        "WHERE id = ?",
        {now, dest.string(), id});
  }
  VX_TRY(tx.commit());
  return support::ok_status();
}

support::Result<std::vector<std::string>> recommend_directories(sql::Connection& conn, const std::vector<int64_t>& ids,
                                                                const NameSearch& search) {
  std::vector<std::pair<std::string, std::uint64_t>> scores;  // in order of first appearance
  for (int64_t id : ids) {
    auto path = sql::query_text(conn, "SELECT path FROM incoming_files WHERE id = ?", {id});
    if (!path || path->empty()) continue;
    const fs::path incoming(*path);
    const std::string own = support::text::utf8_lossy(incoming.parent_path().string());
    VX_TRY_ASSIGN(auto hits, search(support::text::utf8_lossy(incoming.filename().string())));
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> candidates;
    for (const auto& hit : hits) {
      if (candidates.size() == 3) break;
      auto file = sql::query_text(conn, "SELECT path FROM files WHERE id = ?", {static_cast<int64_t>(hit.first)});
      if (!file) continue;
      const fs::path parent = fs::path(*file).parent_path();
      if (parent.empty()) continue;
      const std::string dir = support::text::utf8_lossy(parent.string());
      if (dir == own || std::find(candidates.begin(), candidates.end(), dir) != candidates.end()) continue;
      candidates.push_back(dir);
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto it = std::find_if(scores.begin(), scores.end(), [&](const auto& s) { return s.first == candidates[i]; });
      if (it == scores.end()) it = scores.insert(scores.end(), {candidates[i], 0});
      it->second += 3 - i;
    }
  }
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < scores.size() && i < 3; ++i) out.push_back(scores[i].first);
  return out;
}

namespace {

std::vector<std::string> strings_of(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (const auto& e : j) out.push_back(e.get<std::string>());
  return out;
}

support::Result<Answer> get_incoming_settings(Call&) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto presets = iw::preset_folders();
  return load_incoming_settings(conn.get(), presets.presets, presets.default_watched);
}

support::Result<Answer> update_incoming_settings(Call& c) {
  const auto watched = strings_of(c.arg("watchedPaths"));
  for (const auto& p : watched)
    if (utils::path_utils::is_forbidden_incoming_path(p)) return support::err("ERROR_PATH_BLACKLISTED|" + p);
  const bool enabled = c.get_bool("enabled");
  {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    auto presets = iw::preset_folders();
    VX_TRY(save_incoming_settings(conn.get(), enabled, watched, c.get_string("archiveMode"), presets.presets));
  }
  if (enabled) {
    platform::Shell* app = &c.app();
    iw::start_incoming_watcher(*app);
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    auto held = std::make_shared<database::PooledConnection>(std::move(conn));
    std::thread([held, app] {
      iw::incoming_scan_pass(held->get(), std::nullopt);
      (void)app->emit("incoming_files_updated", "null");
    }).detach();
  }
  return Answer();
}

support::Result<Answer> get_incoming_files(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto files, list_incoming_files(conn.get(), c.get_int("startTime"), c.get_int("endTime")));
  Answer out;
  const size_t total = files.size();
  out["files"] = std::move(files);
  out["total"] = total;
  return out;
}

support::Result<Answer> force_scan_incoming(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  iw::incoming_scan_pass(conn.get(), c.get_bool("fullScan") ? std::optional<int64_t>(0) : std::nullopt);
  return Answer();
}

support::Result<Answer> batch_process_incoming_files(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  std::vector<int64_t> ids;
  for (const auto& e : c.arg("ids")) ids.push_back(e.get<int64_t>());
  VX_TRY(archive_incoming_files(conn.get(), ids, c.get_string("action"), c.get_string("targetPath"),
                                c.get_string("archiveMode"), iw::unix_ms_now()));
  return Answer();
}

support::Result<Answer> get_batch_recommended_dirs(Call& c) {
  std::vector<int64_t> ids;
  for (const auto& e : c.arg("ids")) ids.push_back(e.get<int64_t>());
  if (ids.empty()) return Answer::array();
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto engine = std::static_pointer_cast<fts_engine::FtsEngineHandle>(c.state(fts_engine::FtsEngineHandle::kManagedKind));
  const NameSearch search = [&](const std::string& query) -> support::Result<std::vector<std::pair<std::uint32_t, float>>> {
    VX_TRY_ASSIGN(auto hits, scanner::indexer::search_engine_index(
                                 engine.get(), query, std::nullopt,
                                 scanner::indexer::SearchIntent::normal(scanner::indexer::QueryMode::NameOnly)));
    std::vector<std::pair<std::uint32_t, float>> out;
    for (const auto& h : hits) out.emplace_back(h.file_id, h.score);
    return out;
  };
  VX_TRY_ASSIGN(auto dirs, recommend_directories(conn.get(), ids, search));
  Answer out = Answer::array();
  for (auto& d : dirs) out.push_back(std::move(d));
  return out;
}

}  // namespace

support::Status bind_incoming_commands() {
  VX_TRY(bind_async("get_incoming_settings", get_incoming_settings));
  VX_TRY(bind_async("update_incoming_settings", update_incoming_settings));
  VX_TRY(bind_async("get_incoming_files", get_incoming_files));
  VX_TRY(bind_async("force_scan_incoming", force_scan_incoming));
  VX_TRY(bind_async("batch_process_incoming_files", batch_process_incoming_files));
  VX_TRY(bind_async("get_batch_recommended_dirs", get_batch_recommended_dirs));
  return support::ok_status();
}

}  // namespace tessaro_lib::commands::incoming_cmds
