// Paging the active result, the user's selections and the retention rules.
#include <algorithm>

#include "duplicate_cache/duplicate_cache.h"
#include "ext_registry.h"

namespace tessaro_lib::duplicate_cache {

namespace {

// The group's representative extension: its first member by ordinal, then file id.
constexpr const char* kRepresentativeExt =
    "(SELECT r.extension FROM duplicate_files r WHERE r.run_id=g.run_id AND r.group_hash=g.hash "
    "ORDER BY r.ordinal, r.file_id LIMIT 1)";
// A creation time of 0 or below counts as unknown and the modification time stands in: created_at
// 0 with modified_at 500 gives 500. The expression refers to alias k, so it works only inside a
// subquery that names duplicate_files k.
constexpr const char* kEffectiveTime = "(CASE WHEN k.created_at>0 THEN k.created_at ELSE k.modified_at END)";

// The type-filter condition on group g with the category array as parameter ?n (NULL: every group).
std::string filter_clause(int n) {
  // The same numbered parameter appears twice in the clause but is bound once. Callers pick n to
  // fit their own parameter list: 4 in the page query of list_groups, 2 in its totals query and in
  // apply_retention_rule.
  const std::string p = "?" + std::to_string(n);
  // With a non-NULL array, the representative extension is lowered before the comparison, so "JPG"
  // matches a "jpg" entry. The SQL calls vornix_extension_lower, so register_extension_lower must
  // have run on the connection before a statement with this clause is prepared. The enclosing
  // query must name duplicate_groups g.
  return "(" + p + " IS NULL OR vornix_extension_lower(" + kRepresentativeExt + ") IN (SELECT value FROM json_each(" +
         p + ")))";
}

sql::Value category_array(std::string_view type_filter) {
  auto arr = ext_registry::category_extensions(*ext_registry::snapshot(), type_filter);
  // No extension list for the type filter becomes SQL NULL, which turns the clause off instead of
  // matching nothing.
  return arr ? sql::Value(*arr) : sql::Value(nullptr);
}

// The order of members (alias k) whose first one a rule keeps.
std::string rule_order(std::string_view rule) {
  // Each order ends in file_id, which is unique within a run, so ties cannot leave the choice
  // open. Two files with the same effective time are decided by ordinal, then by file_id.
  if (rule == "newest") return std::string(kEffectiveTime) + " DESC, k.ordinal ASC, k.file_id ASC";
  if (rule == "oldest") return std::string(kEffectiveTime) + " ASC, k.ordinal ASC, k.file_id ASC";
  if (rule == "shortestPath") return "length(k.path) ASC, k.ordinal ASC, k.file_id ASC";
  // An unrecognised rule name is not an error: it falls back to the plain member order.
  return "k.ordinal ASC, k.file_id ASC";
}

// The kept member of f's group under a rule.
std::string kept_member(std::string_view rule) {
  // The subquery is correlated with the outer row through f.run_id and f.group_hash, so the caller
  // must name duplicate_files f. The rule string itself does not enter the SQL; rule_order maps it
  // to fixed fragments.
  return "(SELECT k.file_id FROM duplicate_files k WHERE k.run_id=f.run_id AND k.group_hash=f.group_hash ORDER BY " +
         rule_order(rule) + " LIMIT 1)";
}

std::optional<std::int64_t> trim_page(std::size_t rows, std::int64_t offset, std::int64_t limit) {
  // Callers fetch limit + 1 rows, and the extra row is the sign of a further page: with limit 100,
  // 101 rows mean more and 100 mean the end. This leaves the rows as they are, so the caller must
  // drop the extra one afterwards.
  return records::next_cursor_for(offset, limit, static_cast<std::int64_t>(rows) > limit);
}

// One selection edit: IMMEDIATE transaction, the active-run check, the change, the bump.
template <class Change>
Result<DuplicateSelectionState> edit_selection(sql::Connection& conn, std::int64_t result_id, Change&& change) {
  // Taking the write lock before the check keeps another connection from activating a different
  // run between the check and the change.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY(require_active_run(conn, result_id));
  VX_TRY(change());
  // The revision goes up even when the change touched no row. The state is read back inside the
  // same transaction, so the counts returned belong to this edit.
  VX_TRY_ASSIGN(auto state, bump_selection_revision(conn, result_id));
  VX_TRY(tx.commit());
  return state;
}

}  // namespace

Result<DuplicateGroupPage> list_groups(sql::Connection& conn, std::int64_t result_id, std::string_view type_filter,
                                       std::int64_t cursor, std::int64_t limit) {
  // One transaction spans the run check, the page and the totals, so all three describe the same
  // state of the cache.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn));
  VX_TRY(register_extension_lower(conn));
  VX_TRY(require_active_run(conn, result_id));
  // Out-of-range paging input is corrected, not refused: limit 0 becomes 1, limit 500 becomes 100,
  // and a negative cursor starts at the first row.
  limit = std::clamp<std::int64_t>(limit, 1, 100);
  const std::int64_t offset = std::max<std::int64_t>(cursor, 0);
  const auto snap = ext_registry::snapshot();
  const sql::Value filter = category_array(type_filter);
  struct Row {
    std::string hash;
    std::int64_t file_size, file_count, reclaimable_size;
    std::optional<std::string> ext;
    std::int64_t original;
    std::string filename;
  };
  // The id and filename subqueries share one order, so both come from the same member, the one the
  // "oldest" rule would keep. COALESCE yields 0 and '' for a group without members. The hash as
  // second sort key keeps groups of equal reclaimable size in a fixed order, which OFFSET paging
  // relies on.
  const std::string q =
      std::string("SELECT g.hash, g.file_size, g.file_count, g.reclaimable_size, ") + kRepresentativeExt +
      ", COALESCE((SELECT k.file_id FROM duplicate_files k WHERE k.run_id=g.run_id AND k.group_hash=g.hash ORDER BY " +
      rule_order("oldest") + " LIMIT 1), 0), COALESCE((SELECT k.filename FROM duplicate_files k WHERE " +
      "k.run_id=g.run_id AND k.group_hash=g.hash ORDER BY " + rule_order("oldest") +
      " LIMIT 1), '') FROM duplicate_groups g WHERE g.run_id=?1 AND " + filter_clause(4) +
      " ORDER BY g.reclaimable_size DESC, g.hash ASC LIMIT ?2 OFFSET ?3";
  // The type list, the selected columns and the fields of Row must keep the same order, since
  // values are matched by position.
  VX_TRY_ASSIGN(auto rows, sql::query_all<Row>(conn, q, {result_id, limit + 1, offset, filter}, [](sql::Statement& s) {
                  return sql::read_row<Row, std::string, std::int64_t, std::int64_t, std::int64_t,
                                       std::optional<std::string>, std::int64_t, std::string>(s);
                }));
  DuplicateGroupPage page;
  // The cursor must be worked out before the resize, because afterwards the row count can no
  // longer exceed the limit.
  page.next_cursor = trim_page(rows.size(), offset, limit);
  if (static_cast<std::int64_t>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));
  for (auto& r : rows)
    page.items.push_back(records::DuplicateGroupItem{std::move(r.hash), r.file_size, r.file_count, r.reclaimable_size,
                                                     ext_registry::kind_for(*snap, r.ext.value_or(""), false),
                                                     r.original, std::move(r.filename)});
  {
    // These totals cover every group that passes the filter, not just this page. The clause is
    // rebuilt with ?2 because this statement has two parameters, the run and the filter.
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(filtered_group_totals_sql(filter_clause(2))));
    VX_TRY_ASSIGN(auto totals, filtered_group_totals(*st, result_id, filter));
    page.group_count = totals.group_count;
    page.file_count = totals.file_count;
    page.reclaimable_size = totals.reclaimable_size;
  }
  VX_TRY(tx.commit());
  return page;
}

Result<DuplicateFilePage> list_group_files(sql::Connection& conn, std::int64_t result_id, std::string_view group_hash,
                                           std::int64_t cursor, std::int64_t limit) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn));
  VX_TRY(require_active_run(conn, result_id));
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  const std::int64_t offset = std::max<std::int64_t>(cursor, 0);
  const auto snap = ext_registry::snapshot();
  // The empty string fills the icon type's position in the row; the loop below sets the real value
  // from the extension. EXISTS reports whether the file is currently selected.
  VX_TRY_ASSIGN(auto rows,
                sql::query_all<records::DuplicateFileItem>(
                    conn,
                    "SELECT f.file_id, f.path, f.filename, f.extension, f.size, f.created_at, f.modified_at, '', "
                    "EXISTS(SELECT 1 FROM duplicate_selections s WHERE s.run_id=f.run_id AND s.file_id=f.file_id) "
                    "FROM duplicate_files f WHERE f.run_id=?1 AND f.group_hash=?2 ORDER BY f.ordinal, f.file_id "
                    "LIMIT ?3 OFFSET ?4",
                    {result_id, group_hash, limit + 1, offset}, [](sql::Statement& s) {
                      return sql::read_row<records::DuplicateFileItem, std::int64_t, std::string, std::string,
                                           std::string, std::int64_t, std::int64_t, std::int64_t, std::string, bool>(s);
                    }));
  DuplicateFilePage page;
  page.next_cursor = trim_page(rows.size(), offset, limit);
  if (static_cast<std::int64_t>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));
  for (auto& r : rows) r.icon_type = ext_registry::kind_for(*snap, r.extension, false);
  page.items = std::move(rows);
  VX_TRY(tx.commit());
  return page;
}

Result<DuplicateSelectionState> set_group_keep_file(sql::Connection& conn, std::int64_t result_id,
                                                    std::string_view group_hash, std::int64_t keep_file_id) {
  return edit_selection(conn, result_id, [&]() -> Status {
    {
      // Without this check, a foreign id would make the file_id<>?3 condition below true for every
      // member, and the whole group would be selected.
      VX_TRY_ASSIGN(auto st, conn.prepare_cached(kGroupHasFileSql));
      VX_TRY_ASSIGN(bool member, group_has_file(*st, result_id, group_hash, keep_file_id));
      if (!member) return support::err(kKeepFileNotInGroup);
    }
    // Old selections of the group go first, as the plain INSERT would otherwise hit the primary
    // key on files already selected. For members 4, 5 and 6 with 5 kept, the result is 4 and 6.
    VX_TRY(conn.execute("DELETE FROM duplicate_selections WHERE run_id=?1 AND file_id IN "
                        "(SELECT file_id FROM duplicate_files WHERE run_id=?1 AND group_hash=?2)",
                        {result_id, group_hash}));
    VX_TRY(conn.execute("INSERT INTO duplicate_selections(run_id,file_id) SELECT run_id, file_id FROM duplicate_files "
                        "WHERE run_id=?1 AND group_hash=?2 AND file_id<>?3",
                        {result_id, group_hash, keep_file_id}));
    return {};
  });
}

Result<DuplicateSelectionState> toggle_file_selection(sql::Connection& conn, std::int64_t result_id,
                                                      std::int64_t file_id) {
  return edit_selection(conn, result_id, [&]() -> Status {
    // Selecting from duplicate_files means that an id outside the run inserts nothing. An already
    // selected file is ignored through the primary key, so zero added rows leads to the delete.
    VX_TRY_ASSIGN(auto added, conn.execute("INSERT OR IGNORE INTO duplicate_selections(run_id,file_id) "
                                           "SELECT run_id, file_id FROM duplicate_files WHERE run_id=?1 AND file_id=?2",
                                           {result_id, file_id}));
    if (added == 0)
      VX_TRY(conn.execute("DELETE FROM duplicate_selections WHERE run_id=?1 AND file_id=?2", {result_id, file_id}));
    return {};
  });
}

Result<DuplicateSelectionState> clear_selection(sql::Connection& conn, std::int64_t result_id) {
  return edit_selection(conn, result_id, [&]() -> Status {
    VX_TRY(conn.execute("DELETE FROM duplicate_selections WHERE run_id=?1", {result_id}));
    return {};
  });
}

Result<DuplicateSelectionState> apply_retention_rule(sql::Connection& conn, std::int64_t result_id,
                                                     std::string_view type_filter, std::string_view rule) {
  VX_TRY(register_extension_lower(conn));
  const sql::Value filter = category_array(type_filter);
  // The DELETE and the INSERT share this fragment so that they cover exactly the same groups.
  // Selections in groups outside the filter stay as they were.
  const std::string in_filtered_groups =
      "FROM duplicate_files f JOIN duplicate_groups g ON g.run_id=f.run_id AND g.hash=f.group_hash "
      "WHERE f.run_id=?1 AND " + filter_clause(2);
  return edit_selection(conn, result_id, [&]() -> Status {
    VX_TRY(conn.execute("DELETE FROM duplicate_selections WHERE run_id=?1 AND file_id IN (SELECT f.file_id " +
                            in_filtered_groups + ")",
                        {result_id, filter}));
    // The kept member is worked out per group through f, so each matching group ends with all
    // members but one selected.
    VX_TRY(conn.execute("INSERT INTO duplicate_selections(run_id,file_id) SELECT f.run_id, f.file_id " +
                            in_filtered_groups + " AND f.file_id<>" + kept_member(rule),
                        {result_id, filter}));
    return {};
  });
}

Result<DuplicateSelectionState> apply_group_retention_rule(sql::Connection& conn, std::int64_t result_id,
                                                           std::string_view group_hash, std::string_view rule) {
  return edit_selection(conn, result_id, [&]() -> Status {
    // No membership check is needed here, since the kept file is picked from the group itself. An
    // unknown hash changes no selection, though the revision still goes up.
    VX_TRY(conn.execute("DELETE FROM duplicate_selections WHERE run_id=?1 AND file_id IN "
                        "(SELECT file_id FROM duplicate_files WHERE run_id=?1 AND group_hash=?2)",
                        {result_id, group_hash}));
    VX_TRY(conn.execute("INSERT INTO duplicate_selections(run_id,file_id) SELECT f.run_id, f.file_id "
                        "FROM duplicate_files f WHERE f.run_id=?1 AND f.group_hash=?2 AND f.file_id<>" +
                            kept_member(rule),
                        {result_id, group_hash}));
    return {};
  });
}

}  // namespace tessaro_lib::duplicate_cache
