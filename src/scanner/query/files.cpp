/*
 * Builds and runs the SQL that lists, filters, sorts and looks up rows of the files table.
 * query_files gathers conditions and their parameters side by side, counts the matches (from a
 * per-connection memo where it can) and then reads one page. rows_by_ids loads given ids in the
 * caller's order and adds snippets and highlights, while the set functions return 32-bit file ids
 * for tags or directories. Tags are first grouped by root and category, then widened to their
 * descendants. Throughout, parameters must be appended in the order their placeholders appear in
 * the statement.
 */
#include "scanner/query/files.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "db_ops/directories.h"
#include "exclusion/exclusion_store.h"
#include "ext_registry.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/json.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::query {

namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::query";
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// 3 gives "?,?,?". 0 gives an empty text, so add_tag_conditions skips an empty tag list before it
// gets here.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Columns: id, path, filename, extension, size, modified_at, summary, keywords, created_at.
support::Result<FileInfo> read_file_columns(const sql::Statement& st, const ext_registry::Snapshot& reg) {
  FileInfo f;
  // Keywords and summary are extras: when either column cannot be read it is left empty and the
  // row still counts. A failure in one of the columns read with VX_TRY_ASSIGN rejects the row.
  auto kw = st.get_opt_text(7);
  f.keywords = parse_keywords(kw.ok() ? *kw : std::nullopt);
  VX_TRY_ASSIGN(f.path, st.get_text(1));
  f.directory_path = directory_path(f.path);
  VX_TRY_ASSIGN(auto ext, st.get_opt_text(3));
  f.extension = ext.value_or("");
  f.icon_type = ext_registry::kind_for(reg, f.extension, false);
  VX_TRY_ASSIGN(f.id, st.get_i64(0));
  VX_TRY_ASSIGN(f.filename, st.get_text(2));
  VX_TRY_ASSIGN(f.size, st.get_i64(4));
  VX_TRY_ASSIGN(f.modified_at, st.get_i64(5));
  VX_TRY_ASSIGN(f.created_at, st.get_i64(8));
  auto summary = st.get_opt_text(6);
  if (summary.ok()) f.summary = *summary;
  return f;
}

// A row that cannot be read (a text where a number belongs, bytes that are no UTF-8: a damaged or
// hand-edited database) is left out of the page with a warning: the other files still list.
std::optional<FileInfo> readable_file_row(const sql::Statement& st, const ext_registry::Snapshot& reg) {
  auto f = read_file_columns(st, reg);
  if (f.ok()) return std::move(*f);
  // The failure may lie in another column, so the id is read on its own for the log.
  const auto id = st.get_i64(0);
  VX_WARN(kTarget, "[QUERY] A file row cannot be read and is left out: id={}, {}",
          id.ok() ? std::to_string(*id) : std::string("?"), f.error());
  return std::nullopt;
}

// Builds the test "this path or anything below it", or its negation. It always has three
// placeholders, and params holds their values in the same order. A blank path gives no clause,
// which callers treat as nothing to add.
std::optional<ScopeClause> scope_clause(std::string_view path, bool exclude, std::string_view column) {
  std::string_view trimmed = support::text::trim(path);
  if (trimmed.empty()) return std::nullopt;
  const bool windows = utils::path_utils::is_windows_shaped(trimmed);
  std::string_view base = trimmed;
  while (!base.empty() && (base.back() == '/' || (windows && base.back() == '\\'))) base.remove_suffix(1);
  // A path made up of separators alone, such as "/", loses everything in the loop above, so its
  // trimmed form is used again.
  if (base.empty()) base = trimmed;
  const std::string b(base);
  ScopeClause c;
  const std::string col(column);
  if (windows) {
    // Windows-form text: either separator, letter case ignored (LIKE folds ASCII). The base is
    // literal: a '%' or '_' in a directory name must not widen the scope.
    c.params = {b, db_ops::like_prefix_pattern(b + "/"), db_ops::like_prefix_pattern(b + "\\")};
    if (exclude)
      c.sql = "(" + col + " != ? AND " + col + " NOT LIKE ? ESCAPE '!' AND " + col + " NOT LIKE ? ESCAPE '!')";
    else
      c.sql = "(" + col + " = ? OR " + col + " LIKE ? ESCAPE '!' OR " + col + " LIKE ? ESCAPE '!')";
    return c;
  }
  // A native path keeps its letter case and a backslash is part of a name: the rows below it are
  // the directory's key range, from "base/" up to "base0" ('/' + 1), a range of the path index.
  auto scope = db_ops::normalize_directory_scope(b);
  if (!scope.ok()) return std::nullopt;
  // For "/data/docs" the range runs from "/data/docs/" up to "/data/docs0". The sibling
  // "/data/docs2/a" sorts after it and "/data/docs-old/a" before it, so neither is taken for a
  // child.
  c.params = {std::move(scope->scope), std::move(scope->prefix), std::move(scope->upper_bound)};
  if (exclude)
    c.sql = "(" + col + " != ? AND NOT (" + col + " >= ? AND " + col + " < ?))";
  else
    c.sql = "(" + col + " = ? OR (" + col + " >= ? AND " + col + " < ?))";
  return c;
}

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }
std::string opt_ids(const std::optional<std::vector<std::int64_t>>& v) {
  return v ? fmt::format("Some([{}])", fmt::join(*v, ", ")) : "None";
}

// Binds everything as text, tag ids included, so one list can serve paths, patterns and ids.
// SQLite converts such a value when it is compared with a column of integer affinity.
sql::Params text_params(const std::vector<std::string>& v) { return sql::Params(v.begin(), v.end()); }

// The number of active rows without reading every row: all rows (SQLite counts a table from its
// smallest index's pages) less those whose status sorts below or above 'active', found per
// managed directory by range seeks on (managed_dir_id, status). On a large library this is a few
// milliseconds where the filtered scan takes over a hundred; the figure is the same.
constexpr const char* kActiveCountSql =
    "SELECT (SELECT COUNT(*) FROM files)"
    " - (SELECT COUNT(*) FROM files INDEXED BY idx_files_managed_status"
    " WHERE managed_dir_id IS NULL AND status < 'active')"
    " - (SELECT COUNT(*) FROM files INDEXED BY idx_files_managed_status"
    " WHERE managed_dir_id IS NULL AND status > 'active')"
    " - IFNULL((WITH RECURSIVE d(v) AS ("
    "SELECT (SELECT MIN(managed_dir_id) FROM files INDEXED BY idx_files_managed_status)"
    " UNION ALL SELECT (SELECT MIN(managed_dir_id) FROM files INDEXED BY idx_files_managed_status"
    " WHERE managed_dir_id > d.v) FROM d WHERE d.v IS NOT NULL)"
    " SELECT SUM((SELECT COUNT(*) FROM files INDEXED BY idx_files_managed_status"
    " WHERE managed_dir_id = d.v AND status < 'active')"
    " + (SELECT COUNT(*) FROM files INDEXED BY idx_files_managed_status"
    " WHERE managed_dir_id = d.v AND status > 'active')) FROM d WHERE d.v IS NOT NULL), 0)";

// Totals of the last listings counted on one connection. Scrolling or re-sorting a listing counts
// the same rows again; the total stands while nothing in the database changed: no commit by
// another connection (PRAGMA data_version) and no change through this one (total_changes).
struct CountMemo {
  // version and changes are the two readings taken when the total was counted; both must still be
  // the same for the total to be used.
  struct Entry {
    std::string key;
    std::int64_t version = 0;
    std::int64_t changes = 0;
    std::int32_t total = 0;
  };
  static constexpr std::size_t kSize = 8;
  std::vector<Entry> entries;  // the most recently used last

  // The slot has no type of its own, so the cast holds only while this name is used for nothing
  // but a CountMemo. It is filled on first use.
  static std::shared_ptr<CountMemo> of(sql::Connection& conn) {
    auto& slot = conn.attached("scanner::query::count_memo");
    if (!slot) slot = std::make_shared<CountMemo>();
    return std::static_pointer_cast<CountMemo>(slot);
  }
  // A hit moves to the back as the most recently used. An outdated entry is removed, so calling
  // find before keep leaves at most one entry per key.
  std::optional<std::int32_t> find(const std::string& key, std::int64_t version, std::int64_t changes) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->key == key) {
        if (it->version != version || it->changes != changes) {
          entries.erase(it);
          return std::nullopt;
        }
        // Moved out first, because erase would invalidate the iterator and destroy the entry.
        Entry e = std::move(*it);
        entries.erase(it);
        entries.push_back(std::move(e));
        return entries.back().total;
      }
    return std::nullopt;
  }
  void keep(std::string key, std::int64_t version, std::int64_t changes, std::int32_t total) {
    // The front is the least recently used entry; with eight held, a ninth pushes it out.
    if (entries.size() >= kSize) entries.erase(entries.begin());
    entries.push_back({std::move(key), version, changes, total});
  }
};

// The statement with its parameters as one text, each part length-prefixed so no two differ.
std::string count_key(const std::string& where, const std::vector<std::string>& params) {
  // Without the lengths, the parameters "1", "23" and "12", "3" would run together into the same
  // text. With them, a statement "a" gives "1:a1:12:23" for the first and "1:a2:121:3" for the
  // second.
  std::string key = std::to_string(where.size()) + ":" + where;
  for (const auto& p : params) key += std::to_string(p.size()) + ":" + p;
  return key;
}

}  // namespace

std::string file_info_json(const FileInfo& f) { return support::json::write(f); }

std::vector<std::string> parse_keywords(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "[]") return {};
  // Parsing is told not to throw: broken JSON gives a discarded value, which fails the array test
  // below and counts as no keywords.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : j) {
    // All or nothing: one item that is not a string drops the whole list.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string directory_path(std::string_view path) {
  // A backslash separates only in Windows-form text; in a native path it is part of a name.
  auto pos = utils::path_utils::is_windows_shaped(path) ? path.find_last_of("/\\") : path.rfind('/');
  if (pos == std::string_view::npos) return {};
  // A separator at the very start is the root and is kept: "/a.txt" gives "/", while "/data/a.txt"
  // gives "/data". A name without a separator gives an empty text.
  if (pos == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, pos));
}

// The result is pasted into ORDER BY as SQL text, so it must come from this fixed list and never
// from the request itself. An unknown name counts as no sort at all.
std::optional<std::string> sort_column(const std::optional<std::string>& sort_by) {
  if (!sort_by) return std::nullopt;
  if (*sort_by == "path") return "f.path_pinyin";
  if (*sort_by == "size") return "f.size";
  if (*sort_by == "filename") return "f.filename_pinyin";
  if (*sort_by == "created_at") return "f.created_at";
  if (*sort_by == "modified_at") return "f.modified_at";
  return std::nullopt;
}

// Sorts the chosen tags into groups by topmost ancestor and category. Callers treat the tags of
// one group as alternatives and combine the groups separately, so this grouping decides between OR
// and AND.
std::map<TagGroupKey, std::vector<std::int64_t>> resolve_tag_filters(sql::Connection& conn,
                                                                      const std::vector<std::int64_t>& tag_ids) {
  std::map<TagGroupKey, std::vector<std::int64_t>> out;
  for (auto id : tag_ids) {
    std::string key;
    // Stops the climb when parent links form a loop.
    std::unordered_set<std::int64_t> seen;
    std::optional<std::int64_t> cur = id;
    std::int64_t root = id;
    // Climbs to the root, overwriting root and key at each step so the topmost tag's values
    // remain. For tag 7 under tag 3, which has no parent, root ends as 3 and key as the category
    // of 3.
    while (cur && seen.insert(*cur).second) {
      root = *cur;
      auto st = conn.prepare_cached("SELECT parent_id, tag_category FROM tags WHERE id = ?");
      if (!st.ok()) break;
      auto row = sql::statement_query_row<std::pair<std::optional<std::int64_t>, std::string>>(
          **st, {*cur}, [](sql::Statement& s) -> support::Result<std::pair<std::optional<std::int64_t>, std::string>> {
            VX_TRY_ASSIGN(auto parent, s.get_opt_i64(0));
            VX_TRY_ASSIGN(auto cat, s.get_text(1));
            return std::make_pair(parent, cat);
          });
      if (!row.ok()) {
        // A tag that is missing or unreadable still forms a group, under the id whose look-up
        // failed.
        key = "custom";
        break;
      }
      key = row->second;
      cur = row->first;
    }
    if (cur) root = *cur;  // a repeated id, or the one whose look-up failed
    // Tags for modified time (修改时间) and created time (创建时间) may share one root. Splitting the key
    // puts them in two groups, so "modified in 7 days" and "created in 1 month" must both hold
    // instead of either. Both new keys still start with "time_filter", which is what later tests
    // look for.
    if (key == "time_filter") {
      auto st = conn.prepare_cached(
          "SELECT t1.name, IFNULL(t2.name, '') FROM tags t1 LEFT JOIN tags t2 ON t1.parent_id = t2.id WHERE t1.id = ?");
      if (st.ok()) {
        auto names = sql::statement_query_row<std::tuple<std::string, std::string>>(
            **st, {id}, [](sql::Statement& s) { return sql::read_columns<std::string, std::string>(s); });
        if (names.ok()) {
          const auto& [own, parent] = *names;
          if (own == "修改时间" || parent == "修改时间") key = "time_filter_modified";
          else if (own == "创建时间" || parent == "创建时间") key = "time_filter_created";
        }
      }
    }
    out[TagGroupKey{root, key}].push_back(id);
  }
  return out;
}

// Direct children only; expand_tag_ids repeats the call to go deeper.
support::Result<std::vector<std::int64_t>> read_child_tag_ids(sql::Connection& conn, std::int64_t parent_id) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached("SELECT id FROM tags WHERE parent_id = ?"));
  VX_TRY(st->bind_all({parent_id}));
  std::vector<std::int64_t> out;
  for (;;) {
    VX_TRY_ASSIGN(bool more, st->step());
    if (!more) break;
    // A row that cannot be read is passed over.
    if (auto id = st->get_i64(0)) out.push_back(*id);
  }
  return out;
}

// Returns the tags and all their descendants, parents first, using an explicit stack. If 1 has
// children 2 and 3, and 2 has child 4, the result for 1 is 1, 2, 4, 3.
std::vector<std::int64_t> expand_tag_ids(sql::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> stack(ids.rbegin(), ids.rend());
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> visited;
  while (!stack.empty()) {
    std::int64_t id = stack.back();
    stack.pop_back();
    // Skips a tag given twice, reached by two ways or lying on a loop; without this a loop would
    // never end.
    if (!visited.insert(id).second) continue;
    out.push_back(id);
    auto children = read_child_tag_ids(conn, id);
    // A tag whose children cannot be read stays in the result by itself.
    if (!children.ok()) continue;
    // Pushed in reverse so the first child is visited first.
    for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Translates a time tag into a test on f.modified_at or f.created_at. The tag's own name or its
// parent's picks the column, and its own name picks the window. Any other tag gives nothing.
std::optional<std::string> time_filter_clause(sql::Connection& conn, std::int64_t tag_id) {
  auto st = conn.prepare_cached(
      "SELECT t1.name, IFNULL(t2.name, '') FROM tags t1 LEFT JOIN tags t2 ON t1.parent_id = t2.id WHERE t1.id = ?");
  if (!st.ok()) return std::nullopt;
  auto names = sql::statement_query_row<std::tuple<std::string, std::string>>(
      **st, {tag_id}, [](sql::Statement& s) { return sql::read_columns<std::string, std::string>(s); });
  // If the look-up fails both names stay empty, match no column and give no clause.
  std::string own, parent;
  if (names.ok()) std::tie(own, parent) = *names;
  const char* column = nullptr;
  if (own == "修改时间" || parent == "修改时间") column = "modified_at";
  else if (own == "创建时间" || parent == "创建时间") column = "created_at";
  else return std::nullopt;
  std::string name;
  // Drops zero-width spaces, three bytes each in UTF-8, so that a name holding them still equals
  // its label in the table. All other bytes are copied as they are.
  for (std::size_t p = 0; p < own.size();) {
    if (own.compare(p, 3, "\u200b") == 0) { p += 3; continue; }
    name.push_back(own[p++]);
  }
  static const std::pair<const char*, const char*> kWindows[] = {
      {"近3天", "-3 days"},    {"近7天", "-7 days"},  {"1个月内", "-1 month"}, {"3个月内", "-3 months"},
      {"半年内", "-6 months"}, {"1年内", "-1 year"}, {"3年内", "-3 years"},
  };
  // "近3天" under 修改时间 gives f.modified_at >= strftime('%s', 'now', '-3 days').
  for (const auto& [label, modifier] : kWindows)
    if (name == label) return fmt::format("f.{} >= strftime('%s', 'now', '{}')", column, modifier);
  // The heading tags themselves end up here, as their names are no window. Choosing a heading
  // still works, because expansion brings in its children and each of those gives its own clause.
  return std::nullopt;
}

// The clause names the alias f, so the statement it goes into must call the files table f. The
// variant below likewise expects the alias i.
std::optional<ScopeClause> path_scope_clause(std::string_view path, bool exclude) {
  return scope_clause(path, exclude, "f.path");
}
std::optional<ScopeClause> item_path_scope_clause(std::string_view path, bool exclude) {
  return scope_clause(path, exclude, "i.file_path");
}

// Adds one condition per tag group. The caller joins conditions with AND, so a file must match
// each group when including, and must be in none of them when excluding.
void add_tag_conditions(sql::Connection& conn, const std::vector<std::int64_t>& ids, bool exclude,
                        std::vector<std::string>& conditions, std::vector<std::string>& params) {
  for (const auto& [key, group] : resolve_tag_filters(conn, ids)) {
    auto expanded = expand_tag_ids(conn, group);
    if (key.second.rfind("time_filter", 0) == 0) {
      std::vector<std::string> fragments;
      for (auto id : expanded)
        if (auto f = time_filter_clause(conn, id)) fragments.push_back(*f);
      // No tag of this group named a time window, so the group adds no condition.
      if (fragments.empty()) continue;
      // The windows are written into the text itself, so nothing is added to params here.
      conditions.push_back((exclude ? "NOT (" : "(") + join(fragments, " OR ") + ")");
      continue;
    }
    if (expanded.empty()) continue;
    // Needs as many parameters as there are expanded ids; the loop below appends them right away,
    // which keeps params in step with conditions.
    conditions.push_back(std::string(exclude ? "f.id NOT IN" : "f.id IN") +
                         " (SELECT file_id FROM file_tags WHERE tag_id IN (" + placeholders(expanded.size()) + "))");
    for (auto id : expanded) params.push_back(std::to_string(id));
  }
}

namespace {

// The listing's total: the rows of `conditions` (the status test first), counted by a cheaper road
// than the page's own WHERE clause.
support::Result<std::int32_t> count_listing(sql::Connection& conn, const std::vector<std::string>& conditions,
                                            const std::vector<std::string>& params, const std::string& dir_condition,
                                            const std::vector<std::string>& dir_params) {
  sql::Params bound = text_params(params);
  support::Result<sql::Statement> st = support::err(std::string());
  // Parameters come in only together with a further condition, so bound is empty here and the
  // fixed statement has nothing to bind.
  if (conditions.size() == 1) {
    // Only the status condition: the index-seek count. A database without that index (it is
    // made on open, so only a damaged one) falls back to the plain count.
    st = conn.prepare(kActiveCountSql);
    if (!st.ok()) st = conn.prepare("SELECT COUNT(f.id) FROM files f WHERE " + conditions.front());
  } else {
    // The status test is kept out of the planner's choice (it would walk the partial index of
    // active rows and read every row it names), and a directory scope first picks its rows from
    // the path index, which holds the path.
    std::vector<std::string> counted = conditions;
    // Relies on the status test being the first condition. The text becomes "+f.status =
    // 'active'", which has the same truth value but cannot use an index.
    counted.front() = "+" + counted.front();
    if (!dir_condition.empty()) {
      counted.insert(counted.begin(), "f.id IN (SELECT f.id FROM files f WHERE " + dir_condition + ")");
      // The directory test now occurs twice, in the new subquery at the front and at its old place
      // among the conditions. Its parameters are therefore bound twice, and the first set must go
      // in front of all others.
      bound.insert(bound.begin(), dir_params.begin(), dir_params.end());
    }
    st = conn.prepare("SELECT COUNT(f.id) FROM files f WHERE " + join(counted, " AND "));
  }
  VX_TRY_ASSIGN(auto count_st, std::move(st));
  VX_TRY(count_st.bind_all(bound));
  VX_TRY_ASSIGN(bool has_row, count_st.step());
  if (!has_row) return support::err("Query returned no rows");
  return count_st.get_i32(0);
}

}  // namespace

// Lists one page of active files together with the total number of matches. Conditions and
// parameters are collected first, then the total is found, then the page is read with the same
// WHERE text, so total and rows follow the same filter.
support::Result<FileList> query_files(sql::Connection& conn, const FileListRequest& req) {
  // Pages count from 1, and anything lower is taken as page 1. A negative page size becomes 0,
  // which returns the total without rows.
  const std::int32_t page = std::max<std::int32_t>(req.page, 1);
  const std::int32_t page_size = std::max<std::int32_t>(req.page_size, 0);
  // Multiplied in 64 bits. Page 50,000,000 with 100 rows gives 4,999,999,900, beyond 32 bits, so
  // the offset is clamped to 2,147,483,647.
  std::int64_t off = std::int64_t{page - 1} * page_size;
  const std::int32_t offset = off > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                                            : static_cast<std::int32_t>(off);
  VX_DEBUG(kTarget,
           "[SCANNER] get_files: page={}, page_size={}, offset={}, tag_ids={}, exclude_tags={}, search={}, sort_by={}, "
           "sort_asc={}",
           page, page_size, offset, opt_ids(req.tag_ids), opt_ids(req.exclude_tag_ids), opt_text(req.search_query),
           opt_text(req.sort_by), req.sort_asc ? fmt::format("Some({})", *req.sort_asc) : "None");

  // The status test must stay first: count_listing changes the front condition and takes a list of
  // one as "no filter".
  std::vector<std::string> conditions{"f.status = 'active'"};
  std::vector<std::string> params;
  // Kept apart from params because the score's placeholders stand in ORDER BY, after those of the
  // WHERE clause, and are absent when another sort is chosen.
  std::vector<std::string> score_terms, score_params;
  if (req.tag_ids && !req.tag_ids->empty()) add_tag_conditions(conn, *req.tag_ids, false, conditions, params);
  if (req.exclude_tag_ids && !req.exclude_tag_ids->empty())
    add_tag_conditions(conn, *req.exclude_tag_ids, true, conditions, params);
  // Held separately as well as added to the conditions, since count_listing also needs the
  // directory test by itself.
  std::string dir_condition;
  std::vector<std::string> dir_params;
  if (req.dir_paths && !req.dir_paths->empty()) {
    std::vector<std::string> fragments;
    for (const auto& p : *req.dir_paths)
      if (auto c = path_scope_clause(p, false)) {
        fragments.push_back(c->sql);
        dir_params.insert(dir_params.end(), c->params.begin(), c->params.end());
      }
    if (!fragments.empty()) {
      dir_condition = "(" + join(fragments, " OR ") + ")";
      conditions.push_back(dir_condition);
      params.insert(params.end(), dir_params.begin(), dir_params.end());
    }
  }
  // Each excluded path is a condition of its own, so a file must lie outside all of them.
  if (req.exclude_dir_paths)
    for (const auto& p : *req.exclude_dir_paths)
      if (auto c = path_scope_clause(p, true)) {
        conditions.push_back(c->sql);
        params.insert(params.end(), c->params.begin(), c->params.end());
      }
  // The whole search text only raises the score. What filters are the words cut from it, joined by
  // OR, so a file that matches one word is listed and better matches come first.
  if (req.search_query) {
    // The search text is a wildcard pattern on purpose: '%' and '_' stay LIKE wildcards.
    const std::string whole = "%" + support::text::to_lower(*req.search_query) + "%";
    score_terms.push_back("(CASE WHEN f.filename LIKE ? THEN 100 ELSE 0 END)");
    score_params.push_back(whole);
    score_terms.push_back("(CASE WHEN f.path LIKE ? THEN 50 ELSE 0 END)");
    score_params.push_back(whole);
    std::vector<std::string> word_conditions;
    std::unordered_set<std::string> taken;
    for (auto w : tokenizer::cut_precise(*req.search_query)) {
      std::string lw = support::text::to_lower(w);
      // Blank pieces would match any name, and a repeated word would be scored twice.
      if (support::text::trim(lw).empty() || !taken.insert(lw).second) continue;
      const std::string pat = "%" + lw + "%";
      // Longer words weigh more. Searching "report" as one word scores 16 in the name and 11 in
      // the path; with 100 and 50 for the whole text, a file that has it in both reaches 177.
      const std::size_t chars = support::text::char_count(lw);
      word_conditions.push_back("(f.filename LIKE ? OR f.path LIKE ? OR f.summary LIKE ?)");
      // One copy of the pattern for each of the three placeholders above.
      params.insert(params.end(), {pat, pat, pat});
      score_terms.push_back(fmt::format("(CASE WHEN f.filename LIKE ? THEN {} ELSE 0 END)", chars + 10));
      score_params.push_back(pat);
      score_terms.push_back(fmt::format("(CASE WHEN f.path LIKE ? THEN {} ELSE 0 END)", chars + 5));
      score_params.push_back(pat);
    }
    if (!word_conditions.empty()) conditions.push_back("(" + join(word_conditions, " OR ") + ")");
  }

  const std::string where = " WHERE " + join(conditions, " AND ");
  std::string direction = req.sort_asc.value_or(false) ? "ASC" : "DESC";
  std::string order;
  bool by_score = false;
  // An explicit sort column wins over the score. Without one, a search is ordered by score and a
  // plain listing by modification time.
  if (auto col = sort_column(req.sort_by)) {
    order = *col;
  } else if (!score_terms.empty()) {
    order = "(" + join(score_terms, " + ") + ")";
    // Best matches come first, whatever sort_asc says.
    direction = "DESC";
    by_score = true;
  } else {
    order = "f.modified_at";
  }
  // read_file_columns reads these columns by position, so their order must match its indexes.
  // rows_by_ids selects the same list.
  const std::string page_sql =
      "SELECT f.id, f.path, f.filename, f.extension, f.size, f.modified_at, f.summary, f.keywords, f.created_at "
      "FROM files f" +
      where + " ORDER BY " + order + " " + direction + " LIMIT ? OFFSET ?";
  VX_DEBUG(kTarget, "[SCANNER] SQL: {}", page_sql);

  auto t = Clock::now();
  // Time windows are measured from now: their totals move with the clock and are never kept.
  // Nor is a total counted inside an open transaction, which may yet roll back.
  std::shared_ptr<CountMemo> memo;
  std::int64_t version = 0, changes = 0;
  std::optional<std::int32_t> known;
  std::string key;
  // Looks for the literal that time_filter_clause writes. Search words and paths are bound
  // parameters and not part of this text, so they cannot set it off.
  if (where.find("'now'") == std::string::npos && conn.is_autocommit())
    if (auto v = sql::query_i64(conn, "PRAGMA data_version"); v.ok()) {
      // Both readings are taken before counting. If another connection commits in between, the
      // total is stored under the older version and the next look-up discards it.
      version = *v;
      changes = conn.total_changes();
      memo = CountMemo::of(conn);
      // Sort order, page and score parameters are left out, as they do not change the total. That
      // is why scrolling and re-sorting find it again.
      key = count_key(where, params);
      known = memo->find(key, version, changes);
    }
  std::int32_t total = 0;
  if (known) {
    total = *known;
  } else {
    VX_TRY_ASSIGN(total, count_listing(conn, conditions, params, dir_condition, dir_params));
    if (memo) memo->keep(std::move(key), version, changes, total);
  }
  VX_DEBUG(kTarget, "[PERF] get_files: Count query took {}ms", ms_since(t));

  FileList out;
  out.total = total;
  // With page size 0 only the total was wanted.
  if (page_size == 0) return out;

  t = Clock::now();
  sql::Params all = text_params(params);
  // Binding order follows the statement: WHERE, the score terms in ORDER BY, then LIMIT and
  // OFFSET. With another sort the score terms are not in the text, and binding them would shift
  // the last two.
  if (by_score) all.insert(all.end(), score_params.begin(), score_params.end());
  all.emplace_back(page_size);
  all.emplace_back(offset);
  VX_TRY_ASSIGN(auto st, conn.prepare(page_sql));
  VX_TRY(st.bind_all(all));
  VX_DEBUG(kTarget, "[PERF] get_files: Data select execution took {}ms", ms_since(t));

  t = Clock::now();
  const auto reg = ext_registry::snapshot();
  // A capacity only: 30 matches with a page size of 50 reserve 30 places.
  out.files.reserve(static_cast<std::size_t>(total > 0 ? std::min(total, page_size) : page_size));
  for (;;) {
    auto more = st.step();
    if (!more.ok() || !*more) break;  // a failing step ends the page; the rows so far stand
    if (auto f = readable_file_row(st, *reg)) out.files.push_back(std::move(*f));
  }
  VX_DEBUG(kTarget, "[PERF] get_files: Fetched {} rows into struct took {}ms", out.files.size(), ms_since(t));
  return out;
}

support::Result<FileList> get_files_page(const FileListRequest& req) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  return query_files(*conn, req);
}

namespace {

support::Result<std::vector<FileInfo>> rows_by_ids(sql::Connection& conn, const std::vector<std::int64_t>& ids,
                                                   std::optional<std::string_view> query,
                                                   const std::vector<std::string>& terms, bool include_snippet,
                                                   const SnippetGenerator& snippets) {
  // An empty VALUES list is not valid SQL, so this must return before the statement is built.
  if (ids.empty()) return std::vector<FileInfo>{};
  const auto total_t = Clock::now();
  auto t = Clock::now();
  // The ids as rows joined to files rather than an IN list: SQLite first writes such a list into a
  // temporary b-tree, opened and closed each time, which cost the page's first row most of its time.
  std::string page_rows;
  for (std::size_t i = 0; i < ids.size(); ++i) page_rows += i ? ",(?)" : "(?)";
  // The text depends on the number of ids, so lists of different lengths are different statements
  // to the cache. In SQLite, CROSS JOIN keeps page as the outer loop, and each id then looks up
  // its file. Ids of files that are not active drop out.
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(
                             "WITH page(id) AS (VALUES " + page_rows +
                             ") SELECT f.id, f.path, f.filename, f.extension, f.size, f.modified_at, f.summary, "
                             "f.keywords, f.created_at FROM page CROSS JOIN files f ON f.id = page.id "
                             "WHERE f.status = 'active'"));
  VX_TRY(st->bind_all(sql::Params(ids.begin(), ids.end())));
  const auto reg = ext_registry::snapshot();
  std::vector<FileInfo> rows;
  // An id given twice joins its row twice: it is kept once.
  std::unordered_set<std::int64_t> read;
  for (;;) {
    // Here a failing step is returned as an error, unlike in query_files, where the rows read so
    // far are kept.
    VX_TRY_ASSIGN(bool more, st->step());
    if (!more) break;
    auto f = readable_file_row(*st, *reg);
    if (f && read.insert(f->id).second) rows.push_back(std::move(*f));
  }
  VX_DEBUG(kTarget, "[QUERY] DB 查询: {}ms, 获取 {} 条文件", ms_since(t), rows.size());

  t = Clock::now();
  std::unordered_map<std::int64_t, std::size_t> position;
  // Rows are put back into the order of the ids given. For a repeated id the last place counts: 5,
  // 9, 5 gives position 2 to 5 and 1 to 9, so 9 comes first.
  for (std::size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const FileInfo& a, const FileInfo& b) { return position[a.id] < position[b.id]; });
  VX_DEBUG(kTarget, "[QUERY] 排序: {}ms", ms_since(t));

  const auto step_t = Clock::now();
  std::vector<std::string> lower_terms;
  // Lower-cased and composed in the same way as the names tested below, so both sides compare byte
  // for byte.
  for (const auto& term : terms) lower_terms.push_back(support::text::to_lower_composed(term));
  const auto snippet_t = Clock::now();
  std::map<std::int64_t, std::string> snippet_map;
  // One call serves the whole page. Without a query or a generator the map stays empty and no file
  // gets a snippet.
  if (include_snippet && query && snippets) snippet_map = snippets(ids, snippet_search_text(*query, terms), true);
  const long long snippet_ms = ms_since(snippet_t);
  if (include_snippet) VX_DEBUG(kTarget, "[QUERY] [Step4a] snippet 批量获取: {}ms, 命中 {} 个文件", snippet_ms, snippet_map.size());

  const auto mark_t = Clock::now();
  auto contains_term = [&](const std::string& lower) {
    // An empty term would be found in any text, so it is passed over.
    return std::any_of(lower_terms.begin(), lower_terms.end(),
                       [&](const std::string& term) { return !term.empty() && lower.find(term) != std::string::npos; });
  };
  for (auto& f : rows) {
    if (include_snippet && !snippet_map.empty())
      if (auto it = snippet_map.find(f.id); it != snippet_map.end()) f.snippet = it->second;
    // Names and paths are outside input: the highlighter writes them escaped.
    // A name written decomposed is marked in its composed form, which reads the same.
    if (contains_term(support::text::to_lower_composed(f.filename)))
      f.filename_highlight = highlight_lowered(support::text::composed(f.filename), lower_terms);
    if (contains_term(support::text::to_lower_composed(f.path)))
      f.path_highlight = highlight_lowered(support::text::composed(f.path), lower_terms);
  }
  VX_DEBUG(kTarget, "[QUERY] [Step4b] 高亮生成: {}ms (snippet:{}ms + 高亮:{}ms)", ms_since(step_t), snippet_ms,
           ms_since(mark_t));
  VX_DEBUG(kTarget, "[QUERY] === get_files_by_ids 完成 === 总耗时: {}ms", ms_since(total_t));
  return rows;
}

}  // namespace

// Works on the caller's connection and derives the terms from the query; one of the pooled forms
// below takes them ready-made instead.
support::Result<std::vector<FileInfo>> get_files_by_ids(sql::Connection& conn, const std::vector<std::int64_t>& ids,
                                                        std::optional<std::string_view> query, bool include_snippet,
                                                        const SnippetGenerator& snippets) {
  if (ids.empty()) return std::vector<FileInfo>{};
  return rows_by_ids(conn, ids, query, query_terms(query), include_snippet, snippets);
}

support::Result<std::vector<FileInfo>> get_files_by_ids_pooled(const std::vector<std::int64_t>& ids,
                                                               std::optional<std::string_view> query,
                                                               bool include_snippet, const SnippetGenerator& snippets) {
  return get_files_by_ids_pooled(ids, query, query_terms(query), include_snippet, snippets);
}

support::Result<std::vector<FileInfo>> get_files_by_ids_pooled(const std::vector<std::int64_t>& ids,
                                                               std::optional<std::string_view> query,
                                                               const std::vector<std::string>& terms,
                                                               bool include_snippet, const SnippetGenerator& snippets) {
  // Nothing to load, so no connection is taken.
  if (ids.empty()) return std::vector<FileInfo>{};
  VX_TRY_ASSIGN(auto conn, database::get_mapped_connection());
  return rows_by_ids(*conn, ids, query, terms, include_snippet, snippets);
}

namespace {

// The active files of one tag group, tags below the chosen ones included. A database error gives
// the ids read so far, or none, rather than an error.
std::set<std::uint32_t> group_files(sql::Connection& conn, const std::string& key,
                                    const std::vector<std::int64_t>& group) {
  auto widened = expand_tag_ids(conn, group);
  if (widened.empty()) widened = group;
  std::string q;
  sql::Params params;
  if (key.rfind("time_filter", 0) == 0) {
    std::vector<std::string> fragments;
    for (auto id : widened)
      if (auto f = time_filter_clause(conn, id)) fragments.push_back(*f);
    // A time group without any window matches no file here.
    if (fragments.empty()) return {};
    q = "SELECT id FROM files f WHERE f.status = 'active' AND (" + join(fragments, " OR ") + ")";
  } else {
    q = "SELECT DISTINCT ft.file_id\n                 FROM file_tags ft JOIN files f ON f.id = ft.file_id\n"
        "                 WHERE f.status = 'active' AND ft.tag_id IN (" +
        placeholders(widened.size()) + ")";
    // The time branch has its values in the text and leaves params empty; this branch fills one
    // placeholder per tag.
    for (auto id : widened) params.emplace_back(std::to_string(id));
  }
  std::set<std::uint32_t> out;
  auto st = conn.prepare_cached(q);
  if (!st.ok() || !(*st)->bind_all(params).ok()) return out;
  for (;;) {
    auto more = (*st)->step();
    if (!more.ok() || !*more) break;
    auto id = (*st)->get_i64(0);
    // The search's sets hold 32-bit ids: a larger id would alias another file.
    if (id.ok() && *id >= 0 && *id <= std::numeric_limits<std::uint32_t>::max())
      out.insert(static_cast<std::uint32_t>(*id));
  }
  return out;
}

}  // namespace

// Intersects the groups: a file needs at least one tag from each of them. Two tags under the same
// root and category are alternatives, not both required.
std::set<std::uint32_t> file_ids_with_all_tag_groups(sql::Connection& conn, const std::vector<std::int64_t>& tag_ids) {
  if (tag_ids.empty()) return {};
  std::set<std::uint32_t> result;
  bool first = true;
  for (const auto& [key, group] : resolve_tag_filters(conn, tag_ids)) {
    auto files = group_files(conn, key.second, group);
    // The first group is taken over as it is; intersecting it with the empty starting set would
    // leave nothing.
    if (first) {
      result = std::move(files);
      first = false;
    } else {
      std::set<std::uint32_t> both;
      // Needs both inputs sorted, which std::set guarantees.
      std::set_intersection(result.begin(), result.end(), files.begin(), files.end(), std::inserter(both, both.end()));
      result = std::move(both);
    }
    // Further groups could not add anything back, so their queries are spared.
    if (result.empty()) break;
  }
  return result;
}

// The union of the groups, so one matching tag from any of them is enough.
std::set<std::uint32_t> file_ids_with_any_tag_group(sql::Connection& conn, const std::vector<std::int64_t>& tag_ids) {
  std::set<std::uint32_t> result;
  if (tag_ids.empty()) return result;
  for (const auto& [key, group] : resolve_tag_filters(conn, tag_ids)) {
    auto files = group_files(conn, key.second, group);
    result.insert(files.begin(), files.end());
  }
  return result;
}

// Active files at or below any of the directories. Paths that give no clause are skipped.
support::Result<std::set<std::uint32_t>> file_ids_in_directories(sql::Connection& conn,
                                                                 const std::vector<std::string>& dirs) {
  std::vector<std::string> fragments, params;
  for (const auto& d : dirs)
    if (auto c = path_scope_clause(d, false)) {
      fragments.push_back(c->sql);
      params.insert(params.end(), c->params.begin(), c->params.end());
    }
  std::set<std::uint32_t> out;
  // Without a usable directory the answer is no files, not all files. Stopping here also avoids an
  // empty pair of brackets in the statement.
  if (fragments.empty()) return out;
  VX_TRY_ASSIGN(auto ids, sql::query_all<std::int64_t>(
                              conn, "SELECT f.id FROM files f WHERE f.status = 'active' AND (" + join(fragments, " OR ") + ")",
                              text_params(params), [](sql::Statement& s) { return s.get_i64(0); }));
  // Ids outside 32 bits are dropped for the same reason as in group_files.
  for (auto id : ids)
    if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) out.insert(static_cast<std::uint32_t>(id));
  return out;
}

support::Result<std::set<std::uint32_t>> file_ids_with_all_tag_groups(const std::vector<std::int64_t>& tag_ids) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  return file_ids_with_all_tag_groups(*conn, tag_ids);
}

support::Result<std::set<std::uint32_t>> file_ids_with_any_tag_group(const std::vector<std::int64_t>& tag_ids) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  return file_ids_with_any_tag_group(*conn, tag_ids);
}

// Gathers search terms from a file's name and its directories, each term once.
support::Result<std::vector<tokenizer::ExtractedTerm>> file_keywords(std::uint32_t file_id) {
  // One attempt within the pool's own wait, its error text on failure.
  VX_TRY_ASSIGN(auto pool, database::db_pool());
  VX_TRY_ASSIGN(auto conn, pool->get());
  VX_TRY_ASSIGN(auto st, conn->prepare_cached("SELECT filename, path FROM files WHERE id = ? AND status = 'active'"));
  VX_TRY_ASSIGN(auto row, sql::statement_query_row<std::tuple<std::string, std::string>>(
                              *st, {std::int64_t{file_id}},
                              [](sql::Statement& s) { return sql::read_columns<std::string, std::string>(s); }));
  const auto& [name, path] = row;
  std::vector<tokenizer::ExtractedTerm> out;
  std::unordered_set<std::string> taken;
  // File name terms come first, so a term found in both keeps its file name version. Each list is
  // a copy, because the elements of a braced list are const and could not be moved from.
  for (auto list : {tokenizer::file_name_terms(name), tokenizer::directory_terms(path)})
    for (auto& t : list)
      if (taken.insert(t.term).second) out.push_back(std::move(t));
  return out;
}

}  // namespace tessaro_lib::scanner::query
