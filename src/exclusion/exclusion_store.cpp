/*
 * Validates, stores, deletes and loads the rows of scan_exclusions, and turns a directory into a
 * range of path keys. Adding a rule translates the caller's kind into a scope and match kind,
 * normalizes the pattern and refuses bad or repeated input before the insert; deleting reads the
 * row's protection marks first. The functions share nothing but the connection, report failures as
 * error texts, and do not refresh the in-memory exclusion cache.
 */
#include "exclusion/exclusion_store.h"

#include "utils/path_keys.h"
#include "database/exclusion_patterns.h"
#include "utils/path_utils.h"

namespace tessaro_lib::db_ops {
namespace sql = support::sqlite;

namespace {

std::string_view trim_ws(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }
}  // namespace

support::Result<int64_t> add_scan_exclusion_rule(sql::Connection& conn, std::string_view pattern,
                                                 std::string_view kind) {
  if (kind != "ext" && kind != "prefix" && kind != "name" && kind != "path")
    return support::err("ERROR_INVALID_EXCLUSION_KIND");
  auto target = legacy_exclusion_target(pattern, kind);
  // The normalized text decides what counts as a duplicate and fills both match_pattern and
  // normalized_pattern; the caller's own spelling goes into pattern untouched.
  std::string normalized = normalize_exclusion_pattern(pattern, kind);
  std::string_view trimmed = trim_ws(pattern);
  if (trimmed.empty()) return support::err("ERROR_INVALID_EXCLUSION_KIND");
  // An extension is checked after normalizing, while the name and prefix checks below look at the
  // trimmed input.
  if (kind == "ext" && (normalized.empty() || has_any(normalized, "*/?\\")))
    return support::err("ERROR_INVALID_EXTENSION_RULE");
  if (kind == "path" && normalized.empty()) return support::err("ERROR_INVALID_PATH_RULE");
  if (kind == "name" && has_any(trimmed, "/\\")) return support::err("ERROR_INVALID_EXCLUSION_KIND");
  if (kind == "prefix" && has_any(trimmed, "/\\")) return support::err("ERROR_INVALID_PREFIX_RULE");

  // Spellings that normalize alike are one rule, whatever the source or enabled flag of the row
  // already there, so a custom rule cannot repeat a default one of the same scope and match kind.
  VX_TRY_ASSIGN(auto dup,
                sql::query_bool(conn,
                                "SELECT COUNT(*) > 0 FROM scan_exclusions WHERE scope = ?1 AND match_kind = ?2 AND "
                                "match_pattern = ?3",
                                {target.scope, target.match_kind, normalized}));
  if (dup) return support::err("ERROR_DUPLICATE_EXCLUSION_RULE");
  VX_TRY(conn.execute(
      "INSERT INTO scan_exclusions (pattern, type, is_default, is_readonly, source, scope, match_kind, "
      "match_pattern, normalized_pattern, enabled, readonly) VALUES (?1, ?2, 0, 0, 'custom', ?3, ?4, ?5, ?5, 1, 0)",
      {std::string(pattern), std::string(kind), target.scope, target.match_kind, normalized}));
  return conn.last_insert_rowid();
}

support::Status remove_scan_exclusion_rule(sql::Connection& conn, int64_t id) {
  struct Flags {
    bool is_readonly, readonly, is_default;
    std::string source;
  };
  auto row = sql::connection_query_row<Flags>(
      conn, "SELECT is_readonly, readonly, source, is_default FROM scan_exclusions WHERE id = ?1", {id},
      [](sql::Statement& s) -> sql::SqlResult<Flags> {
        VX_TRY_ASSIGN(auto a, s.get_bool(0));
        VX_TRY_ASSIGN(auto b, s.get_bool(1));
        VX_TRY_ASSIGN(auto src, s.get_text(2));
        VX_TRY_ASSIGN(auto d, s.get_bool(3));
        return Flags{a, b, d, src};
      });
  if (!row) {
    // An unknown id gets its own code; other database errors are passed on unchanged.
    if (row.error_info().is_no_rows()) return support::err("ERROR_EXCLUSION_RULE_NOT_FOUND");
    return std::move(row).take_error();
  }
  // One mark is enough to refuse: either read-only column, the default flag, or a source of
  // "default" or "protected".
  if (row->is_readonly || row->readonly || row->is_default || row->source == "default" || row->source == "protected")
    return support::err("ERROR_PROTECTED_EXCLUSION_RULE");
  VX_TRY(conn.execute("DELETE FROM scan_exclusions WHERE id = ?", {id}));
  return {};
}

support::Result<std::vector<ScanExclusionRule>> load_scan_exclusions(sql::Connection& conn) {
  // Disabled rows are returned too, so callers must look at enabled. Ending the sort with id keeps
  // the order the same from load to load.
  auto rows = sql::query_all<ScanExclusionRule>(
      conn,
      "SELECT id, pattern, type, is_default, is_readonly, source, scope, match_kind, match_pattern, "
      "normalized_pattern, enabled, readonly, managed_key, title, description FROM scan_exclusions ORDER BY "
      "COALESCE(NULLIF(match_pattern, ''), pattern), source, scope, match_kind, id",
      {}, [](sql::Statement& s) -> sql::SqlResult<ScanExclusionRule> {
        ScanExclusionRule r;
        // NULL reads as empty text here and as false in flag, while opt keeps NULL apart from an
        // empty string.
        auto text = [&](int col, std::string& out) -> sql::SqlStatus {
          VX_TRY_ASSIGN(auto v, s.get_opt_text(col));
          out = v.value_or("");
          return {};
        };
        auto flag = [&](int col, bool& out) -> sql::SqlStatus {
          VX_TRY_ASSIGN(auto v, s.get_opt_i64(col));
          out = v.value_or(0) != 0;
          return {};
        };
        auto opt = [&](int col, std::optional<std::string>& out) -> sql::SqlStatus {
          VX_TRY_ASSIGN(auto v, s.get_opt_text(col));
          out = v;
          return {};
        };
        VX_TRY_ASSIGN(auto id, s.get_i64(0));
        r.id = id;
        // The braced list is built before the loop starts, so the columns are all read even after
        // one fails, and the first error in column order is returned.
        for (auto st : {text(1, r.pattern), text(2, r.exclusion_type), flag(3, r.is_default), flag(4, r.is_readonly),
                        text(5, r.source), text(6, r.scope), text(7, r.match_kind), text(8, r.match_pattern),
                        text(9, r.normalized_pattern), flag(10, r.enabled), flag(11, r.readonly),
                        opt(12, r.managed_key), opt(13, r.title), opt(14, r.description)})
          if (!st) return std::move(st).take_error();
        return r;
      });
  return rows;
}

support::Result<DirectoryScope> normalize_directory_scope(std::string_view path) {
  auto key = utils::path_utils::normalize_root_prefix(normalize_path_key(path));
  if (!key || key->empty()) return support::err("Directory scope cannot be empty");
  // The root already ends in its separator; the general form below would give "//" and match no
  // child.
  if (*key == "/") return DirectoryScope{"/", "/", "0"};
  // "0" is the byte after "/", so prefix <= key < upper_bound selects just the keys below the
  // directory. "/a/b" gives "/a/b/" and "/a/b0": "/a/b/c" lies inside, "/a/b-x" sorts before and
  // "/a/bc" after.
  return DirectoryScope{*key, *key + "/", *key + "0"};
}

}  // namespace tessaro_lib::db_ops
