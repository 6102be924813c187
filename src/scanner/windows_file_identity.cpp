/*
 * Decides which stored `files` rows are the same file as a given path, so a path written in
 * another form does not count as a new file. Paths become scoped keys, load_candidates reads the
 * rows stored under those keys, and resolve_candidates keeps those that text or the file system
 * proves to be the same file. Rows are read before the write transaction, so a caller inside it
 * has to run verify_candidates_unchanged on the same CandidateSet before relying on them.
 * merge_path_aliases then folds the proven duplicates into the first match, which makes the order
 * left by resolve_candidates part of the contract.
 */
#include "scanner/windows_file_identity.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "database/exclusion_patterns.h"
#include "support/log.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::windows_file_identity {

namespace sql = support::sqlite;

namespace {


// A row whose key is NULL can't be found by key, so its existence has to be tested separately.
// Each half names its index with INDEXED BY, which makes SQLite refuse to prepare the statement
// when that index can't serve the query, instead of scanning the table.
constexpr const char* kUnkeyedTest =
    "SELECT EXISTS(SELECT 1 FROM files INDEXED BY idx_files_active_scoped_path\n"
    "               WHERE managed_dir_id = ?1 AND scoped_path_key IS NULL AND status = 'active')\n"
    "    OR EXISTS(SELECT 1 FROM files INDEXED BY idx_files_deleted_scoped_path\n"
    "               WHERE managed_dir_id = ?1 AND scoped_path_key IS NULL\n"
    "                 AND status IN ('deleted', 'pending_delete'))";

// CROSS JOIN fixes the order in SQLite: the few keys from the JSON array drive the search and
// `files` is probed once per key. The two halves cover different statuses, so UNION ALL can't
// return a row twice as long as the array holds no key twice; load_candidates removes repeats for
// that reason.
constexpr const char* kRowsByKeys =
    "SELECT f.scoped_path_key, f.id, f.path, f.size, f.created_at, f.modified_at, f.can_analyze,\n"
    "       f.state_version, f.status, f.volume_serial_number, f.file_index\n"
    "  FROM json_each(?1) k CROSS JOIN files f INDEXED BY idx_files_active_scoped_path\n"
    "    ON f.managed_dir_id = ?2 AND f.scoped_path_key = k.value AND f.status = 'active'\n"
    "UNION ALL\n"
    "SELECT f.scoped_path_key, f.id, f.path, f.size, f.created_at, f.modified_at, f.can_analyze,\n"
    "       f.state_version, f.status, f.volume_serial_number, f.file_index\n"
    "  FROM json_each(?1) k CROSS JOIN files f INDEXED BY idx_files_deleted_scoped_path\n"
    "    ON f.managed_dir_id = ?2 AND f.scoped_path_key = k.value\n"
    "   AND f.status IN ('deleted', 'pending_delete')";

support::Result<bool> has_unkeyed_rows(sql::Connection& conn, int64_t dir_id) {
  auto r = sql::query_bool(conn, kUnkeyedTest, {dir_id});
  if (!r) return std::move(r).take_error();
  return *r;
}

}  // namespace

// `\\?\UNC\srv\share\a` becomes `\\srv\share\a`, and `\\?\C:\a` becomes `C:\a`. The longer prefix
// has to be tested first, because the shorter one matches it too and would leave
// `UNC\srv\share\a`.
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

// Reads both live and deleted rows, since a deleted row may still be the file now being admitted.
// A key without rows gets no entry in the map.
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
    auto device = s.get_opt_i64(9);
    auto inode = s.get_opt_i64(10);
    // Every column is checked before a value is dereferenced below; the first failed one, in
    // column order, is the error returned. A NULL device or inode is no failure, as those two are
    // read as optional.
    for (const support::Error* e : {key ? nullptr : &key.error_info(), id ? nullptr : &id.error_info(),
                                  path ? nullptr : &path.error_info(), size ? nullptr : &size.error_info(),
                                  created ? nullptr : &created.error_info(), modified ? nullptr : &modified.error_info(),
                                  analyze ? nullptr : &analyze.error_info(), version ? nullptr : &version.error_info(),
                                  status ? nullptr : &status.error_info(), device ? nullptr : &device.error_info(),
                                  inode ? nullptr : &inode.error_info()})
      if (e) return *e;
    out[*key].push_back(
        CandidateRow{*path, *status, *id, *size, *created, *modified, *version, *analyze == 1, *device, *inode});
  }
  // UNION ALL promises no order, and verify_candidates_unchanged compares these vectors element by
  // element. Sorting by id makes two reads of the same rows equal: an active row 9 and a deleted
  // row 4 come out as 4, 9 both times.
  for (auto& [k, rows] : out)
    std::sort(rows.begin(), rows.end(), [](const CandidateRow& a, const CandidateRow& b) { return a.id < b.id; });
  return out;
}

support::Result<CandidateSet> load_candidates(sql::Connection& conn, int64_t dir_id,
                                              const std::vector<std::string>& paths) {
  VX_TRY_ASSIGN(bool unkeyed, has_unkeyed_rows(conn, dir_id));
  // Rows without a key would be missing from the lookup below, so they are given one first, in one
  // call for active and one for deleted rows. There is no second test here: if unkeyed rows
  // remain, verify_candidates_unchanged refuses the set later.
  if (unkeyed) {
    auto a = db_ops::backfill_scoped_path_keys(conn, dir_id, db_ops::kActivePathKeyBatch);
    if (!a) return std::move(a).take_error();
    auto d = db_ops::backfill_scoped_path_keys(conn, dir_id, db_ops::kDeletedPathKeyBatch);
    if (!d) return std::move(d).take_error();
  }
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(scoped_path_key(p));
  // Two written forms of one path can give the same key. A repeated key would make the join return
  // its rows twice, and the duplicate would then look like a second match.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Names reach here as valid UTF-8 (the walk skips others); replace anything else anyway.
  std::string keys_json = nlohmann::json(keys).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto rows = load_rows_by_keys(conn, dir_id, keys_json);
  if (!rows.ok()) return std::move(rows).take_error();
  // The exact key text is kept with the rows so that the later check repeats the same query rather
  // than deriving the keys again.
  return CandidateSet{std::move(keys_json), std::move(rows).value(), dir_id};
}

// The whole row is compared, so a new row, a vanished row, or a changed size, status or
// state_version under one of the keys all count as a change. It proves something only under the
// write lock; without it another writer could still act after the comparison.
support::Status verify_candidates_unchanged(sql::Connection& conn, const CandidateSet& set) {
  const support::Error changed = support::err("WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  VX_TRY_ASSIGN(bool unkeyed, has_unkeyed_rows(conn, set.managed_dir_id));
  // An unkeyed row would not show up in the second read, so equality alone could not rule out a
  // new candidate.
  if (unkeyed) return changed;
  VX_TRY_ASSIGN(RowsByKey now, load_rows_by_keys(conn, set.managed_dir_id, set.keys_json));
  if (now != set.rows_by_key) return changed;
  return {};
}

// Keeps only the message of an OS error. resolve_candidates calls the file system directly because
// it also needs the error code, to tell a vanished path from one that can't be read.
support::Result<platform::FileIdentity> read_identity(platform::FileSystem& fs, const std::string& path,
                                                      bool is_directory) {
  auto r = fs.read_identity(path, is_directory);
  if (auto* e = std::get_if<platform::OsError>(&r)) return support::err(e->message);
  return std::get<platform::FileIdentity>(std::move(r));
}

// Compares keys instead of raw text, so a path with a verbatim prefix can still fall under a root
// stored without one.
bool is_under_root_key(std::string_view path, std::string_view root) {
  return utils::path_utils::is_same_or_under(scoped_path_key(path), scoped_path_key(root));
}

namespace {

constexpr const char* kIdentityTarget = "tessaro_lib::scanner::windows_file_identity";

support::Error identity_retry(const std::string& message) {
  return support::err("WINDOWS_FILE_IDENTITY_RETRY: " + message);
}

// ENOTDIR counts as well: a parent of the stored path may have been replaced by a plain file, and
// then the path is just as gone.
bool not_found(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

// Text is tried first and the file system is opened only when text leaves a doubt: several
// candidates, a single one spelled differently, or a path that lies under the root by key but not
// as written. In that last case the files are read even with no candidates, so the location is
// still proven.
support::Result<IdentityResolution> resolve_candidates(platform::FileSystem& fs,
                                                       const std::vector<CandidateRow>& candidates,
                                                       const std::string& path, const std::string& root) {
  IdentityResolution out;
  if (utils::path_utils::is_same_or_under(path, root)) {
    // The common cases are decided by the text and open nothing.
    if (candidates.empty()) return out;
    if (candidates.size() == 1 && candidates.front().path == path) {
      out.matches.push_back(candidates.front());
      return out;
    }
  } else if (!is_under_root_key(path, root)) {
    return support::err("WATCHER_MANAGED_DIRECTORY_MISMATCH");
  }
  auto file = fs.read_identity(path, false);
  if (auto* e = std::get_if<platform::OsError>(&file)) return identity_retry(e->message);
  auto dir = fs.read_identity(root, true);
  if (auto* e = std::get_if<platform::OsError>(&dir)) return identity_retry(e->message);
  const auto& f = std::get<platform::FileIdentity>(file);
  const auto& r = std::get<platform::FileIdentity>(dir);
  // The final paths decide here, whatever the given text said. The file must be on the root's
  // device, strictly below the root and not the root itself; a file on another volume mounted
  // inside the directory is refused.
  if (f.device != r.device || utils::path_utils::same_path_components(f.final_path, r.final_path) ||
      !utils::path_utils::is_same_or_under(f.final_path, r.final_path))
    return support::err("WATCHER_MANAGED_DIRECTORY_MISMATCH");
  std::vector<platform::FileIdentity> kept;
  for (const auto& c : candidates) {
    // The same text names the file already read as `f`, so it needs no second read and adds
    // nothing to `kept`.
    if (c.path == path) {
      out.matches.push_back(c);
      continue;
    }
    auto other = fs.read_identity(c.path, false);
    if (auto* e = std::get_if<platform::OsError>(&other)) {
      // The stored path no longer exists: that row is not this file.
      if (not_found(e->code)) continue;
      // Any other failure leaves open whether the row is this file. Skipping it could lead to a
      // second row for one file, so the whole resolution is given up for a retry.
      return identity_retry(e->message);
    }
    auto& o = std::get<platform::FileIdentity>(other);
    // Device and inode alone are not enough: two hard links share both but are separate entries
    // with their own rows. The final path must agree too, so only another spelling of the same
    // entry matches.
    if (o.device == f.device && o.inode == f.inode && utils::path_utils::same_path_components(o.final_path, f.final_path)) {
      out.matches.push_back(c);
      kept.push_back(std::move(o));
    }
  }
  // The first match becomes the keeper in merge_path_aliases, so an active row must precede a
  // deleted one even when its id is higher: deleted 4, active 12, active 9 become 9, 12, 4.
  std::stable_sort(out.matches.begin(), out.matches.end(), [](const CandidateRow& a, const CandidateRow& b) {
    const bool aa = a.status == "active", ba = b.status == "active";
    if (aa != ba) return aa;
    return a.id < b.id;
  });
  out.identities = std::move(kept);
  out.identities.push_back(f);
  out.identities.push_back(r);
  return out;
}

// The time-out belongs to the connection, not to the transaction, so it is saved, set to 0 for the
// BEGIN and put back whether or not the BEGIN succeeded.
support::Result<sql::Transaction> begin_immediate(sql::Connection& conn, bool identities_held) {
  if (!identities_held) return sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  VX_TRY_ASSIGN(int64_t before, sql::query_i64(conn, "PRAGMA busy_timeout"));
  VX_TRY(conn.busy_timeout(std::chrono::milliseconds(0)));
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  auto restored = conn.busy_timeout(std::chrono::milliseconds(before));
  // The transaction may already be open at this point, and the caller gets an error instead of it,
  // so it is rolled back here first.
  if (!restored.ok()) {
    if (tx.ok()) tx->rollback();
    return std::move(restored).take_error();
  }
  return tx;
}

// All duplicates are tested for references before the first write, which is what lets false mean
// that nothing changed. An error from the second loop can come after some writes, so the caller
// must then roll back rather than commit.
support::Result<bool> merge_path_aliases(sql::Connection& conn, int64_t dir_id, const std::vector<CandidateRow>& matches,
                                         int64_t now) {
  if (matches.size() < 2) return false;
  const CandidateRow& keeper = matches.front();
  for (size_t i = 1; i < matches.size(); ++i) {
    const int64_t id = matches[i].id;
    VX_TRY_ASSIGN(bool referenced,
                  sql::query_bool(conn,
                                  "SELECT EXISTS(SELECT 1 FROM knowledge_package_files WHERE file_id = ?1)\n"
                                  "    OR EXISTS(SELECT 1 FROM knowledge_document_chain_items WHERE file_id = ?1)\n"
                                  "    OR EXISTS(SELECT 1 FROM behavior_file_features WHERE file_id = ?1)\n"
                                  "    OR EXISTS(SELECT 1 FROM behavior_relation_features WHERE source_id = ?1 OR target_id = ?1)\n"
                                  "    OR EXISTS(SELECT 1 FROM static_relation_features WHERE source_id = ?1 OR target_id = ?1)\n"
                                  "    OR EXISTS(SELECT 1 FROM static_relation_evidence WHERE source_id = ?1 OR target_id = ?1)",
                                  {id}));
    if (referenced) {
      VX_WARN(kIdentityTarget, "[SCAN] Keeping Windows alias file_id={} with knowledge references", id);
      return false;
    }
  }
  for (size_t i = 1; i < matches.size(); ++i) {
    const CandidateRow& dup = matches[i];
    // On a tag both rows carry, a manual source wins, then the source of the side with the higher
    // is_custom, and otherwise the keeper's stays. A non-manual tag of the keeper created at 200
    // that meets a manual one created at 100 ends up manual, created at 100.
    VX_TRY(conn.execute(
        "INSERT INTO file_tags (file_id, tag_id, source, is_custom, created_at)\n"
        "SELECT ?1, tag_id, source, is_custom, created_at FROM file_tags WHERE file_id = ?2 AND true\n"
        "ON CONFLICT(file_id, tag_id) DO UPDATE SET\n"
        "    source = CASE WHEN file_tags.source = 'manual' THEN file_tags.source\n"
        "                  WHEN excluded.source = 'manual' OR excluded.is_custom > file_tags.is_custom THEN excluded.source\n"
        "                  ELSE file_tags.source END,\n"
        "    is_custom = MAX(file_tags.is_custom, excluded.is_custom),\n"
        "    created_at = MIN(file_tags.created_at, excluded.created_at)",
        {keeper.id, dup.id}));
    // Memberships are matched by id or by path and rewritten to the keeper's id and path. A folder
    // that already lists the keeper's path keeps one row with the earlier added_at. The DELETE has
    // to come after this, as it removes the rows being copied.
    VX_TRY(conn.execute(
        "INSERT INTO smart_folder_items (folder_id, file_id, file_path, added_at)\n"
        "SELECT folder_id, ?1, ?2, added_at FROM smart_folder_items WHERE (file_id = ?3 OR file_path = ?4) AND true\n"
        "ON CONFLICT(folder_id, file_path) DO UPDATE SET\n"
        "    file_id = excluded.file_id,\n"
        "    added_at = MIN(smart_folder_items.added_at, excluded.added_at)",
        {keeper.id, keeper.path, dup.id, dup.path}));
    VX_TRY(conn.execute("DELETE FROM smart_folder_items WHERE file_id=?1 OR file_path=?2", {dup.id, dup.path}));
    if (dup.status == "active") {
      // Passes the status and state_version seen when the candidates were read. A refusal means
      // the row has moved on since, and the retry error tells the caller to start again from fresh
      // rows.
      VX_TRY_ASSIGN(bool marked, db_ops::mark_file_deleted(conn, dup.id, dir_id, "windows_path_alias",
                                                           "scoped_orphan_cleanup", now, "active", dup.state_version));
      if (!marked) return support::err("WINDOWS_FILE_IDENTITY_RETRY: duplicate row changed");
    }
  }
  return true;
}

}  // namespace tessaro_lib::scanner::windows_file_identity

namespace tessaro_lib::scanner {
// Looks only in the set already loaded and runs no query, so a path that was not among those given
// to load_candidates also comes back empty. The rows are a copy in id order, not in the
// active-first order of resolve_candidates.
std::vector<windows_file_identity::CandidateRow> lookup_watched_path(const windows_file_identity::CandidateSet& set,
                                                                     std::string_view path) {
  auto it = set.rows_by_key.find(windows_file_identity::scoped_path_key(path));
  if (it == set.rows_by_key.end()) return {};
  return it->second;
}
}  // namespace tessaro_lib::scanner
