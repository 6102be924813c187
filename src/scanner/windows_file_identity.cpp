#include "scanner/windows_file_identity.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db_ops/directories.h"
#include "database/exclusion_patterns.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::windows_file_identity {

namespace sql = support::sqlite;

namespace {


constexpr const char* kUnkeyedTest =
    "SELECT EXISTS(SELECT 1 FROM files INDEXED BY idx_files_active_scoped_path\n"
    "               WHERE managed_dir_id = ?1 AND scoped_path_key IS NULL AND status = 'active')\n"
    "    OR EXISTS(SELECT 1 FROM files INDEXED BY idx_files_deleted_scoped_path\n"
    "               WHERE managed_dir_id = ?1 AND scoped_path_key IS NULL\n"
    "                 AND status IN ('deleted', 'pending_delete'))";

constexpr const char* kRowsByKeys =
    "SELECT f.scoped_path_key, f.id, f.path, f.size, f.created_at, f.modified_at, f.can_analyze,\n"
    "       f.state_version, f.status\n"
    "  FROM json_each(?1) k CROSS JOIN files f INDEXED BY idx_files_active_scoped_path\n"
    "    ON f.managed_dir_id = ?2 AND f.scoped_path_key = k.value AND f.status = 'active'\n"
    "UNION ALL\n"
    "SELECT f.scoped_path_key, f.id, f.path, f.size, f.created_at, f.modified_at, f.can_analyze,\n"
    "       f.state_version, f.status\n"
    "  FROM json_each(?1) k CROSS JOIN files f INDEXED BY idx_files_deleted_scoped_path\n"
    "    ON f.managed_dir_id = ?2 AND f.scoped_path_key = k.value\n"
    "   AND f.status IN ('deleted', 'pending_delete')";

support::Result<bool> has_unkeyed_rows(sql::Connection& conn, int64_t dir_id) {
  auto r = sql::query_bool(conn, kUnkeyedTest, {dir_id});
  if (!r) return std::move(r).take_error();
  return *r;
}

}  // namespace

std::string scoped_path_key(std::string_view path) {
  std::string rest;
  if (path.size() >= 8 && path.substr(0, 8) == "\\\\?\\UNC\\")
    rest = "\\\\" + std::string(path.substr(8));
  else if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\")
    rest = std::string(path.substr(4));
  else
    rest = std::string(path);
  return db_ops::normalize_path_key(rest);
}

support::Result<RowsByKey> load_rows_by_keys(sql::Connection& conn, int64_t dir_id, const std::string& keys_json) {
  auto st = conn.prepare_cached(kRowsByKeys);
  if (!st) return std::move(st).take_error();
  auto b = (*st)->bind_all({keys_json, dir_id});
  if (!b) return std::move(b).take_error();
  RowsByKey out;
  for (;;) {
    auto step = (*st)->step();
    if (!step) return std::move(step).take_error();
    if (!*step) break;
    auto& s = **st;
    auto key = s.get_text(0);
    auto id = s.get_i64(1);
    auto path = s.get_text(2);
    auto size = s.get_i64(3);
    auto created = s.get_i64(4);
    auto modified = s.get_i64(5);
    auto analyze = s.get_i64(6);
    auto version = s.get_i64(7);
    auto status = s.get_text(8);
    for (const support::Error* e : {key ? nullptr : &key.error_info(), id ? nullptr : &id.error_info(),
                                  path ? nullptr : &path.error_info(), size ? nullptr : &size.error_info(),
                                  created ? nullptr : &created.error_info(), modified ? nullptr : &modified.error_info(),
                                  analyze ? nullptr : &analyze.error_info(), version ? nullptr : &version.error_info(),
                                  status ? nullptr : &status.error_info()})
      if (e) return *e;
    out[*key].push_back(CandidateRow{*path, *status, *id, *size, *created, *modified, *version, *analyze == 1});
  }
  for (auto& [k, rows] : out)
    std::sort(rows.begin(), rows.end(), [](const CandidateRow& a, const CandidateRow& b) { return a.id < b.id; });
  return out;
}

support::Result<CandidateSet> load_candidates(sql::Connection& conn, int64_t dir_id,
                                              const std::vector<std::string>& paths) {
  VX_TRY_ASSIGN(bool unkeyed, has_unkeyed_rows(conn, dir_id));
  if (unkeyed) {
    auto a = db_ops::backfill_scoped_path_keys(conn, dir_id, db_ops::kActivePathKeyBatch);
    if (!a) return std::move(a).take_error();
    auto d = db_ops::backfill_scoped_path_keys(conn, dir_id, db_ops::kDeletedPathKeyBatch);
    if (!d) return std::move(d).take_error();
  }
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(scoped_path_key(p));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Names reach here as valid UTF-8 (the walk skips others); replace anything else anyway.
  std::string keys_json = nlohmann::json(keys).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto rows = load_rows_by_keys(conn, dir_id, keys_json);
  if (!rows.ok()) return std::move(rows).take_error();
  return CandidateSet{std::move(keys_json), std::move(rows).value(), dir_id};
}

support::Status verify_candidates_unchanged(sql::Connection& conn, const CandidateSet& set) {
  const support::Error changed = support::err("WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  VX_TRY_ASSIGN(bool unkeyed, has_unkeyed_rows(conn, set.managed_dir_id));
  if (unkeyed) return changed;
  VX_TRY_ASSIGN(RowsByKey now, load_rows_by_keys(conn, set.managed_dir_id, set.keys_json));
  if (now != set.rows_by_key) return changed;
  return {};
}

support::Result<platform::FileIdentity> read_identity(platform::FileSystem& fs, const std::string& path,
                                                      bool is_directory) {
  auto r = fs.read_identity(path, is_directory);
  if (auto* e = std::get_if<platform::OsError>(&r)) return support::err(e->message);
  return std::get<platform::FileIdentity>(std::move(r));
}

bool is_under_root_key(std::string_view path, std::string_view root) {
  return utils::path_utils::is_same_or_under(scoped_path_key(path), scoped_path_key(root));
}

}  // namespace tessaro_lib::scanner::windows_file_identity

namespace tessaro_lib::scanner {
std::vector<windows_file_identity::CandidateRow> lookup_watched_path(const windows_file_identity::CandidateSet& set,
                                                                     std::string_view path) {
  auto it = set.rows_by_key.find(windows_file_identity::scoped_path_key(path));
  if (it == set.rows_by_key.end()) return {};
  return it->second;
}
}  // namespace tessaro_lib::scanner
