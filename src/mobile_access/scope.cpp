#include "mobile_access/scope.h"

#include "database/database.h"
#include "db_ops/directories.h"
#include "records/phone.h"

namespace tessaro_lib::mobile_search {

namespace sql = support::sqlite;
using records::Grant;

namespace {

constexpr std::int64_t kMaxFileId = 4'294'967'295;

}  // namespace

std::optional<std::string> relative_path_under(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (path.size() <= root.size() + 1 || path.substr(0, root.size()) != root || path[root.size()] != '/')
    return std::nullopt;
  const std::string_view rel = path.substr(root.size() + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(rel);
}

support::Result<GrantedScope> load_scope(sql::Connection& conn, const Grant& grant,
                                         const std::optional<std::vector<std::uint32_t>>& ids) {
  if (!grant.enabled || grant.directories.empty()) return support::err("MOBILE_SCOPE_REQUIRED|access disabled");
  GrantedScope scope;
  if (ids && ids->empty()) return scope;
  VX_TRY_ASSIGN(auto enabled, sql::query_all<std::pair<std::int64_t, std::string>>(
                                  conn, "SELECT id,path FROM scan_directories WHERE enabled=1", {},
                                  [](sql::Statement& st) { return sql::read_row<std::pair<std::int64_t, std::string>, std::int64_t, std::string>(st); }));
  std::string q = "SELECT id,path,managed_dir_id FROM files WHERE status='active' AND (managed_dir_id IN (";
  sql::Params params;
  for (std::size_t k = 0; k < grant.directories.size(); ++k) {
    q += k ? ",?" : "?";
    params.emplace_back(grant.directories[k].id);
  }
  q += ") OR managed_dir_id IS NULL)";
  if (ids) {
    q += " AND id IN (";
    for (std::size_t k = 0; k < ids->size(); ++k) {
      q += k ? ",?" : "?";
      params.emplace_back(static_cast<std::int64_t>((*ids)[k]));
    }
    q += ")";
  }
  VX_TRY_ASSIGN(auto st, conn.prepare(q));
  VX_TRY(st.bind_all(params));
  for (;;) {
    VX_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VX_TRY_ASSIGN(auto id, st.get_i64(0));
    VX_TRY_ASSIGN(auto path, st.get_text(1));
    VX_TRY_ASSIGN(auto dir_id, st.get_opt_i64(2));
    std::optional<std::pair<std::int64_t, std::string>> root;
    if (dir_id) {
      for (const auto& d : enabled)
        if (d.first == *dir_id) {
          root = d;
          break;
        }
    } else {
      root = db_ops::pick_owning_directory(path, enabled);
    }
    if (!root) continue;
    std::size_t position = 0;
    while (position < grant.directories.size() &&
           !(grant.directories[position].id == root->first && grant.directories[position].path == root->second))
      ++position;
    if (position == grant.directories.size()) continue;
    auto rel = relative_path_under(path, root->second);
    if (!rel) continue;
    if (id < 0 || id > kMaxFileId) return support::err("SEARCH_INDEX_ID_INVALID");
    const auto fid = static_cast<std::uint32_t>(id);
    scope.allowed.add(fid);
    if (ids) {
      scope.entries[fid] = {records::granted_directory_label(position + 1, root->second), std::move(*rel)};
      scope.roots[fid] = root->second;
    }
  }
  return scope;
}

support::Result<ResolvedText> resolve_text_file(sql::Connection& conn, const Grant& grant, std::int64_t file_id) {
  if (file_id < 0 || file_id > kMaxFileId) return support::err("MOBILE_TEXT_OUTSIDE_SCOPE");
  VX_TRY_ASSIGN(auto scope, load_scope(conn, grant, std::vector<std::uint32_t>{static_cast<std::uint32_t>(file_id)}));
  auto root = scope.roots.find(static_cast<std::uint32_t>(file_id));
  if (root == scope.roots.end()) return support::err("MOBILE_TEXT_OUTSIDE_SCOPE");
  VX_TRY_ASSIGN(auto row, sql::connection_query_row<std::pair<std::string, std::int64_t>>(
                              conn, "SELECT path,state_version FROM files WHERE id=?", {file_id},
                              [](sql::Statement& st) { return sql::read_row<std::pair<std::string, std::int64_t>, std::string, std::int64_t>(st); }));
  return ResolvedText{std::move(row.first), root->second, row.second};
}

support::Result<ResolvedFile> resolve_download_file(const Grant& grant, std::int64_t file_id) {
  const auto io_failed = [] { return support::err("DOWNLOAD_IO_FAILED"); };
  if (file_id < 0 || file_id > kMaxFileId) return support::err("DOWNLOAD_OUTSIDE_SCOPE");
  auto conn = database::get_connection();
  if (!conn) return io_failed();
  auto tx = sql::Transaction::begin(conn->get());
  if (!tx) return io_failed();
  VX_TRY_ASSIGN(auto scope, load_scope(conn->get(), grant, std::vector<std::uint32_t>{static_cast<std::uint32_t>(file_id)}));
  auto root = scope.roots.find(static_cast<std::uint32_t>(file_id));
  if (root == scope.roots.end()) return support::err("DOWNLOAD_OUTSIDE_SCOPE");
  auto path = sql::query_text(conn->get(), "SELECT path FROM files WHERE id=?", {file_id});
  if (!path) return support::err("DOWNLOAD_FILE_MISSING");
  if (!tx->commit()) return io_failed();
  return ResolvedFile{std::move(*path), root->second};
}

}  // namespace tessaro_lib::mobile_search
