#include "commands/smart_folder_cmds.h"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "database/database.h"
#include "ext_registry.h"
#include "platform/file_scope.h"
#include "platform/opener.h"
#include "records/tags.h"
#include "scanner/query/files.h"
#include "support/json.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::commands::smart_folder_cmds {

namespace {

using support::Result;
namespace sql = support::sqlite;
namespace q = scanner::query;


template <class Record>
Answer records_answer(const std::vector<Record>& rows) {
  Answer out = Answer::array();
  for (const auto& r : rows) out.push_back(Answer::parse(support::json::write(r)));
  return out;
}

// A failed test counts as free: the unique index stays the last guard.
bool name_taken(sql::Connection& conn, const std::string& name, std::optional<std::int64_t> except_id) {
  auto r = except_id ? sql::query_bool(conn,
                                       "SELECT EXISTS(SELECT 1 FROM smart_folders WHERE name = ? AND status = 'active' "
                                       "AND id != ?)",
                                       {name, *except_id})
                     : sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM smart_folders WHERE name = ? AND status = 'active')",
                                       {name});
  return r.ok() && *r;
}

bool active_folder_exists(sql::Connection& conn, std::int64_t id) {
  auto r = sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM smart_folders WHERE id = ? AND status = 'active')", {id});
  return r.ok() && *r;
}

void mark_used(sql::Connection& conn, std::int64_t id) {
  (void)conn.execute("UPDATE smart_folders SET last_used_at = datetime('now') WHERE id = ?", {id});
}

// ---- lifecycle ----

Result<Answer> create_smart_folder(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  const std::string name(support::text::trim(c.get_string("name")));
  if (name.empty()) return support::err("ERROR_EMPTY_NAME");
  if (name_taken(*conn, name, std::nullopt)) return support::err("ERROR_NAME_DUPLICATED");
  VX_TRY(conn->execute(
      "INSERT INTO smart_folders (name, folder_type, status, tag_ids, match_type) VALUES (?, 'static', 'active', '', 'all')",
      {name}));
  return Answer(conn->last_insert_rowid());
}

Result<Answer> rename_smart_folder(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  const std::int64_t id = c.get_int("id");
  const std::string name(support::text::trim(c.get_string("newName")));
  if (name.empty()) return support::err("ERROR_EMPTY_NAME");
  if (name_taken(*conn, name, id)) return support::err("ERROR_NAME_DUPLICATED");
  VX_TRY_ASSIGN(auto changed, conn->execute("UPDATE smart_folders SET name = ? WHERE id = ? AND status = 'active'", {name, id}));
  if (changed == 0) return support::err("ERROR_FOLDER_NOT_FOUND");
  return Answer(nullptr);
}

Result<Answer> delete_smart_folder(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto changed, conn->execute("UPDATE smart_folders SET status = 'archived' WHERE id = ?", {c.get_int("id")}));
  if (changed == 0) return support::err("ERROR_FOLDER_NOT_FOUND");
  return Answer(nullptr);
}

Result<Answer> restore_smart_folder(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  const std::int64_t id = c.get_int("id");
  auto stored = sql::query_text(*conn, "SELECT name FROM smart_folders WHERE id = ? AND status = 'archived'", {id});
  if (!stored.ok()) return support::err("ERROR_FOLDER_NOT_FOUND_IN_ARCHIVE");
  // The number goes on the stored name, never on an earlier candidate.
  std::string candidate = *stored;
  for (std::int32_t n = 1; name_taken(*conn, candidate, std::nullopt); ++n) candidate = fmt::format("{} ({})", *stored, n);
  VX_TRY(conn->execute("UPDATE smart_folders SET name = ?, status = 'active' WHERE id = ?", {candidate, id}));
  return Answer(candidate);
}

// A blank search lists every active folder: the workspace screen, the "@" lookup and the pickers
// ask with it for all of them, and a cap would hide the oldest workspaces from every one of them.
Result<Answer> list_folders(sql::Connection& conn, bool archived, const std::string& pattern) {
  const bool all_active = !archived && pattern == "%%";
  const std::string statement = std::string(
                                    "SELECT f.id, f.name, f.last_used_at, "
                                    "COUNT(CASE WHEN i.file_id = 0 OR mf.status = 'active' THEN i.id END) as file_count "
                                    "FROM smart_folders f "
                                    "LEFT JOIN smart_folder_items i ON f.id = i.folder_id "
                                    "LEFT JOIN files mf ON mf.id = i.file_id ") +
                                (archived ? "WHERE f.status = 'archived' " : "WHERE f.status = 'active' AND f.name LIKE ? ") +
                                "GROUP BY f.id ORDER BY f.id DESC" + (archived ? " LIMIT 50" : all_active ? "" : " LIMIT 20");
  VX_TRY_ASSIGN(auto st, conn.prepare(statement));
  if (!archived) VX_TRY(st.bind_all({pattern}));
  std::vector<records::SmartFolderSummary> rows;
  for (;;) {
    auto more = st.step();
    if (!more.ok() || !*more) break;  // a failing step shortens the list
    auto row = sql::read_columns<std::int64_t, std::string, std::optional<std::string>, std::int64_t>(st);
    if (!row.ok()) continue;
    const auto& [id, name, last_used, count] = *row;
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max()) continue;
    rows.push_back({id, name, static_cast<std::uint32_t>(count), last_used});
  }
  return records_answer(rows);
}

Result<Answer> get_archived_smart_folders(Call&) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  return list_folders(*conn, true, "");
}

Result<Answer> search_active_smart_folders(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  // The query is a LIKE pattern on purpose: '%' and '_' keep their meaning.
  return list_folders(*conn, false, "%" + std::string(support::text::trim(c.get_string("query"))) + "%");
}

// ---- membership ----

using Members = std::vector<std::pair<std::int64_t, std::string>>;

// Stores the members `collect` gives (it runs inside the transaction) all or none, then marks the
// folder used.
Result<Answer> store_members(sql::Connection& conn, std::int64_t folder, const std::function<Result<Members>()>& collect) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(auto insert, conn.prepare("INSERT OR IGNORE INTO smart_folder_items (folder_id, file_id, file_path) VALUES (?, ?, ?)"));
  VX_TRY_ASSIGN(auto members, collect());
  for (const auto& [file_id, path] : members) {
    auto r = insert.execute({folder, file_id, path});
    if (!r.ok()) return support::err("ERROR_INSERT_SMART_FOLDER_ITEM|" + r.error());
  }
  VX_TRY(tx.commit());
  mark_used(conn, folder);
  return Answer(nullptr);
}

Result<Answer> add_files_to_smart_folder(Call& c) {
  const std::int64_t folder = c.get_int("folderId");
  const auto ids = c.arg("fileIds").get<std::vector<std::uint32_t>>();
  if (ids.empty()) return Answer(nullptr);
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  if (!active_folder_exists(*conn, folder)) return support::err("ERROR_FOLDER_NOT_FOUND");
  VX_TRY_ASSIGN(auto lookup, conn->prepare_cached("SELECT id, path FROM files WHERE id = ? AND status = 'active'"));
  // The files are looked up before the transaction; ids that name no active file are skipped.
  Members members;
  for (auto id : ids) {
    auto row = sql::statement_query_row<std::tuple<std::int64_t, std::string>>(
        *lookup, {std::int64_t{id}}, [](sql::Statement& s) { return sql::read_columns<std::int64_t, std::string>(s); });
    if (!row.ok()) continue;
    auto& [file_id, path] = *row;
    if (file_id > 0 && !path.empty()) members.emplace_back(file_id, std::move(path));
  }
  if (members.empty()) return Answer(nullptr);
  return store_members(*conn, folder, [&]() -> Result<Members> { return members; });
}

Result<Answer> add_external_paths_to_smart_folder(Call& c) {
  const std::int64_t folder = c.get_int("folderId");
  const auto paths = c.arg("filePaths").get<std::vector<std::string>>();
  if (paths.empty()) return Answer(nullptr);
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  if (!active_folder_exists(*conn, folder)) return support::err("ERROR_FOLDER_NOT_FOUND");
  return store_members(*conn, folder, [&]() -> Result<Members> {
    VX_TRY_ASSIGN(auto lookup, conn->prepare("SELECT id FROM files WHERE path = ? AND status = 'active' LIMIT 1"));
    Members members;
    for (const auto& raw : paths) {
      std::string path(support::text::trim(raw));
      if (path.empty()) continue;
      // A path the index does not know (or a failed lookup) is a member by path alone.
      auto id = sql::statement_query_row<std::int64_t>(lookup, {path}, [](sql::Statement& s) { return s.get_i64(0); });
      members.emplace_back(id.ok() ? *id : 0, std::move(path));
    }
    return members;
  });
}

Result<Answer> remove_files_from_smart_folder(Call& c) {
  const std::int64_t folder = c.get_int("folderId");
  const auto paths = c.arg("filePaths").get<std::vector<std::string>>();
  if (paths.empty()) return Answer(nullptr);
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  if (!active_folder_exists(*conn, folder)) return support::err("ERROR_FOLDER_NOT_FOUND");
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(*conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(auto del, conn->prepare("DELETE FROM smart_folder_items WHERE folder_id = ? AND file_path = ?"));
  for (const auto& path : paths) VX_TRY(del.execute({folder, path}));
  VX_TRY(tx.commit());
  return Answer(nullptr);
}

// ---- listing ----

struct MemberRow {
  std::int64_t file_id = 0;
  std::string path;
  std::string added_at;
  std::optional<std::int64_t> size, created_at, modified_at;
  std::optional<std::string> extension;
};

Result<std::vector<MemberRow>> member_rows(sql::Connection& conn, const Call& c, std::int64_t folder) {
  std::vector<std::string> conditions{"i.folder_id = ?", "(i.file_id = 0 OR f.status = 'active')"};
  std::vector<std::string> text_params;
  if (auto tags = c.opt<std::vector<std::int64_t>>("tagIds"); tags && !tags->empty())
    q::add_tag_conditions(conn, *tags, false, conditions, text_params);
  if (auto tags = c.opt<std::vector<std::int64_t>>("excludeTagIds"); tags && !tags->empty())
    q::add_tag_conditions(conn, *tags, true, conditions, text_params);
  if (auto dirs = c.opt<std::vector<std::string>>("dirPaths"); dirs && !dirs->empty()) {
    std::string joined;
    for (const auto& d : *dirs)
      if (auto clause = q::item_path_scope_clause(d, false)) {
        joined += (joined.empty() ? "" : " OR ") + clause->sql;
        text_params.insert(text_params.end(), clause->params.begin(), clause->params.end());
      }
    if (!joined.empty()) conditions.push_back("(" + joined + ")");
  }
  if (auto dirs = c.opt<std::vector<std::string>>("excludeDirPaths"))
    for (const auto& d : *dirs)
      if (auto clause = q::item_path_scope_clause(d, true)) {
        conditions.push_back(clause->sql);
        text_params.insert(text_params.end(), clause->params.begin(), clause->params.end());
      }
  std::string where;
  for (const auto& cond : conditions) where += (where.empty() ? "" : " AND ") + cond;
  VX_TRY_ASSIGN(auto st, conn.prepare(
                             "SELECT i.file_id, i.file_path, i.added_at, f.size, f.created_at, f.modified_at, f.extension "
                             "FROM smart_folder_items i LEFT JOIN files f ON i.file_id = f.id WHERE " +
                             where + " ORDER BY i.added_at DESC"));
  sql::Params params{folder};
  params.insert(params.end(), text_params.begin(), text_params.end());
  VX_TRY(st.bind_all(params));
  std::vector<MemberRow> rows;
  for (;;) {
    auto more = st.step();
    if (!more.ok() || !*more) break;
    MemberRow r;
    auto id = st.get_i64(0);
    r.file_id = id.ok() ? *id : 0;
    auto path = st.get_text(1);
    auto added = st.get_text(2);
    auto size = st.get_opt_i64(3), created = st.get_opt_i64(4), modified = st.get_opt_i64(5);
    auto ext = st.get_opt_text(6);
    if (!path.ok() || !added.ok() || !size.ok() || !created.ok() || !modified.ok() || !ext.ok()) continue;
    r.path = *path;
    r.added_at = *added;
    r.size = *size;
    r.created_at = *created;
    r.modified_at = *modified;
    r.extension = *ext;
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<Answer> get_smart_folder_files(Call& c) {
  const std::int64_t folder = c.get_int("folderId");
  std::vector<MemberRow> rows;
  {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    auto exists = sql::query_bool(*conn, "SELECT EXISTS(SELECT 1 FROM smart_folders WHERE id = ?)", {folder});
    if (!exists.ok() || !*exists) return support::err("ERROR_FOLDER_NOT_FOUND");
    mark_used(*conn, folder);
    VX_TRY_ASSIGN(rows, member_rows(*conn, c, folder));
  }  // the connection goes back before the file system is asked
  const auto registry = ext_registry::snapshot();
  std::vector<records::SmartFolderFile> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    records::SmartFolderFile f;
    const PathParts parts = path_parts(r.path);
    struct ::stat st {};
    const bool accessible = ::stat(r.path.c_str(), &st) == 0;
    f.id = r.file_id;
    f.path = r.path;
    f.directory_path = parts.directory;
    f.filename = parts.filename;
    f.extension = r.extension.value_or(parts.extension);
    f.size = accessible ? static_cast<std::int64_t>(st.st_size) : r.size.value_or(0);
    f.created_at = r.created_at;
    f.modified_at = r.modified_at;
    f.icon_type = ext_registry::kind_for(*registry, f.extension, accessible && S_ISDIR(st.st_mode));
    f.is_managed = r.file_id > 0;
    f.is_accessible = accessible;
    f.added_at = r.added_at;
    out.push_back(std::move(f));
  }
  return records_answer(out);
}

// ---- opening ----

Result<Answer> open_smart_folder_files_batch(Call& c) {
  VX_TRY_ASSIGN(auto opener, c.service<platform::Opener>());
  VX_TRY_ASSIGN(auto scope, c.service<platform::FileScope>());
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto paths, existing_item_paths(*conn, c.get_int("folderId")));
  // One file that fails to open does not stop the others; one outside the file scope is skipped.
  for (const auto& p : paths)
    if (scope->admit(p).ok()) (void)opener->open(p);
  return Answer(nullptr);
}

}  // namespace

Result<std::vector<std::string>> existing_item_paths(sql::Connection& conn, std::int64_t folder_id) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached("SELECT file_path FROM smart_folder_items WHERE folder_id = ?"));
  VX_TRY(st->bind_all({folder_id}));
  std::vector<std::string> out;
  for (;;) {
    auto more = st->step();
    if (!more.ok() || !*more) break;
    auto path = st->get_text(0);
    if (!path.ok()) continue;
    struct ::stat meta {};
    if (::stat(path->c_str(), &meta) == 0) out.push_back(std::move(*path));
  }
  return out;
}

PathParts path_parts(std::string_view path) {
  PathParts out;
  // In a native path a backslash is a letter of a name, not a separator.
  const bool windows = utils::path_utils::is_windows_shaped(path);
  const auto is_separator = [windows](char ch) { return ch == '/' || (windows && ch == '\\'); };
  // The root: "X:" with its separator, "\\server\share", or leading separators.
  std::size_t root = 0;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    root = 2;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t i = 2, parts = 0;
    while (i < path.size() && parts < 2) {
      while (i < path.size() && !is_separator(path[i])) ++i;
      ++parts;
      if (parts < 2 && i < path.size()) ++i;
    }
    root = i;
  }
  while (root < path.size() && is_separator(path[root])) ++root;
  std::string_view rest = path.substr(root);
  while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return out;  // a root or nothing
  const std::size_t sep = windows ? rest.find_last_of("/\\") : rest.rfind('/');
  const std::string_view name = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
  const std::string_view parent =
      sep == std::string_view::npos ? path.substr(0, root) : path.substr(0, root + sep);
  if (name == "..") return out;
  out.directory = std::string(parent.empty() && sep != std::string_view::npos ? path.substr(0, 1) : parent);
  if (name == ".") {
    out.filename.clear();
    return out;
  }
  out.filename = std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) out.extension = std::string(name.substr(dot + 1));
  return out;
}

support::Status bind_smart_folder_commands() {
  VX_TRY(bind_async("create_smart_folder", create_smart_folder));
  VX_TRY(bind_async("rename_smart_folder", rename_smart_folder));
  VX_TRY(bind_async("delete_smart_folder", delete_smart_folder));
  VX_TRY(bind_async("restore_smart_folder", restore_smart_folder));
  VX_TRY(bind_async("get_archived_smart_folders", get_archived_smart_folders));
  VX_TRY(bind_async("search_active_smart_folders", search_active_smart_folders));
  VX_TRY(bind_async("add_files_to_smart_folder", add_files_to_smart_folder));
  VX_TRY(bind_async("add_external_paths_to_smart_folder", add_external_paths_to_smart_folder));
  VX_TRY(bind_async("remove_files_from_smart_folder", remove_files_from_smart_folder));
  VX_TRY(bind_async("get_smart_folder_files", get_smart_folder_files));
  VX_TRY(bind_async("open_smart_folder_files_batch", open_smart_folder_files_batch));
  return {};
}

}  // namespace tessaro_lib::commands::smart_folder_cmds
