/*
 * Reads and edits the file-type tree kept in `tags`, together with the extension_registry rows
 * that point at a type by its name. Adding, renaming and remapping first prove through
 * file_type_depth that the tag concerned hangs from a root; deleting collects the whole subtree
 * itself. Since the registry is tied to the name and not to the id, a rename or a delete has to
 * touch both tables. The mapping update also drops the automatic links of the extensions concerned
 * and has database::bind_file_type_tags make them anew from the new registry.
 */
#include "config_cmds/file_types.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "database/seed.h"
#include "support/text.h"

namespace tessaro_lib::config_cmds {
namespace sql = support::sqlite;

// Climbs parent_id one query at a time and answers how many links lie between the tag and its
// root. Every tag on the way has to be of category "file_type", so a missing row or a parent of
// another category is refused like an unknown id. Example: leaf 9 under 4 under root 1 reads 9, 4
// and 1, and returns 2.
support::Result<std::int64_t> file_type_depth(sql::Connection& conn, std::int64_t id) {
  std::int64_t current = id;
  // 17 look-ups at most: deep enough for any tree these commands build, and the end of a cycle.
  for (std::int64_t steps = 0; steps < 17; ++steps) {
    auto st = conn.prepare("SELECT parent_id FROM tags WHERE id = ? AND tag_category = 'file_type'");
    if (!st) return support::err(kInvalidTarget);
    if (!st->bind(1, sql::Value(current))) return support::err(kInvalidTarget);
    auto row = st->step();
    if (!row || !*row) return support::err(kInvalidTarget);
    auto parent = st->get_opt_i64(0);
    if (!parent) return support::err(kInvalidTarget);
    // Two layers: the outer one tells whether the column could be read, the inner one is empty for
    // SQL NULL, which marks a root.
    if (!*parent) return steps;
    current = **parent;
  }
  // A root met on the last look-up still answers 16; a longer chain ends here.
  return support::err(kInvalidTarget);
}

support::Result<FileTypeTag> load_file_type_tag(sql::Connection& conn, std::int64_t id) {
  auto st = conn.prepare("SELECT id, name, type, tag_category, parent_id FROM tags WHERE id = ?");
  if (!st) return support::err(kInvalidTarget);
  if (!st->bind(1, sql::Value(id))) return support::err(kInvalidTarget);
  auto row = st->step();
  if (!row || !*row) return support::err(kInvalidTarget);
  auto rid = st->get_i64(0);
  auto name = st->get_text(1);
  auto type = st->get_text(2);
  auto category = st->get_text(3);
  auto parent = st->get_opt_i64(4);
  if (!rid || !name || !type || !category || !parent) return support::err(kInvalidTarget);
  if (*category != "file_type") return support::err(kInvalidTarget);
  FileTypeTag tag{*rid, *name, *type, *category, *parent, 0};
  // Ends this read before file_type_depth runs its own queries on the same connection.
  st->reset();
  VX_TRY_ASSIGN(tag.depth, file_type_depth(conn, id));
  return tag;
}

// A parent at depth 0 or 1 is accepted, so the new type lands at depth 1 or 2 and the tree keeps
// to three levels. Without a parent the call is refused: no custom root can be made here. A
// database error while loading the parent is also reported as the invalid parent.
support::Result<std::int64_t> add_custom_file_type(sql::Connection& conn, std::optional<std::int64_t> parent_id,
                                                   std::string_view name) {
  if (!parent_id) return support::err(kInvalidParent);
  auto parent = load_file_type_tag(conn, *parent_id);
  if (!parent.ok() || parent->depth >= 2) return support::err(kInvalidParent);
  const std::string trimmed(support::text::trim(name));
  if (trimmed.empty()) return support::err(kInvalidTarget);
  auto st = conn.prepare(
      "INSERT INTO tags (name, type, tag_category, parent_id, priority) VALUES (?, 'custom', 'file_type', ?, 0)");
  if (!st) return support::err(kInvalidTarget);
  if (!st->bind(1, sql::Value(trimmed)) || !st->bind(2, sql::Value(parent->id))) return support::err(kInvalidTarget);
  auto done = st->step();
  if (!done || conn.changes() != 1) return support::err(kInvalidTarget);
  return conn.last_insert_rowid();
}

// The old name, loaded before the first UPDATE, is the key by which the registry rows are found
// and moved to the new name. Built-in types are refused before anything is written.
support::Status update_file_type(sql::Connection& conn, std::int64_t id, std::string_view new_name) {
  VX_TRY_ASSIGN(FileTypeTag tag, load_file_type_tag(conn, id));
  if (tag.type != "custom") return support::err(kSystemProtected);
  const std::string trimmed(support::text::trim(new_name));
  if (trimmed.empty()) return support::err(kInvalidTarget);
  // Runs even for the same name: a renamed type never keeps a built-in label.
  if (!conn.execute("UPDATE tags SET name = ?, i18n_key = NULL WHERE id = ?", {sql::Value(trimmed), sql::Value(id)}))
    return support::err(kInvalidTarget);
  if (trimmed != tag.name &&
      !conn.execute("UPDATE extension_registry SET semantic_tag = ? WHERE semantic_tag = ?",
                    {sql::Value(trimmed), sql::Value(tag.name)}))
    return support::err(kInvalidTarget);
  return {};
}

support::Status delete_file_type(sql::Connection& conn, std::int64_t id) {
  // One write transaction: a failure part-way leaves the tree and the registry as they were.
  auto tx = sql::begin_unless_nested(conn, sql::TxBehavior::Immediate);
  if (!tx.ok()) return support::err(kInvalidTarget);
  // The depth here counts down from the tag being deleted, which is 0, and serves the delete
  // order; FileTypeTag::depth counts from the root.
  struct Row {
    std::int64_t id;
    std::string name, type, category;
    std::int64_t depth;
  };
  std::vector<Row> rows;
  {
    auto st = conn.prepare(
        "WITH RECURSIVE subtree(id, name, type, tag_category, parent_id, depth) AS ("
        " SELECT id, name, type, tag_category, parent_id, 0 FROM tags WHERE id = ?"
        " UNION ALL SELECT t.id, t.name, t.type, t.tag_category, t.parent_id, s.depth + 1"
        " FROM tags t JOIN subtree s ON t.parent_id = s.id)"
        " SELECT id, name, type, tag_category, parent_id, depth FROM subtree");
    if (!st) return support::err(kInvalidTarget);
    if (!st->bind(1, sql::Value(id))) return support::err(kInvalidTarget);
    for (;;) {
      auto row = st->step();
      if (!row) return support::err(kInvalidTarget);
      if (!*row) break;
      auto rid = st->get_i64(0);
      auto name = st->get_text(1);
      auto type = st->get_text(2);
      auto category = st->get_text(3);
      auto depth = st->get_i64(5);
      if (!rid || !name || !type || !category || !depth) return support::err(kInvalidTarget);
      rows.push_back(Row{*rid, *name, *type, *category, *depth});
      // A cycle of parent links would never end the recursion.
      if (rows.size() > 100000) return support::err(kInvalidTarget);
    }
  }
  if (rows.empty()) return support::err(kInvalidTarget);
  // The whole set is checked before the first DELETE, so one built-in type anywhere below the tag
  // refuses the entire delete.
  for (const auto& r : rows)
    if (r.category != "file_type") return support::err(kInvalidTarget);
  for (const auto& r : rows)
    if (r.type != "custom") return support::err(kSystemProtected);
  for (const auto& r : rows)
    if (!conn.execute("DELETE FROM extension_registry WHERE semantic_tag = ?", {sql::Value(r.name)}))
      return support::err(kInvalidTarget);
  // Deepest first: parent_id references tags(id).
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.depth > b.depth; });
  for (const auto& r : rows)
    if (!conn.execute("DELETE FROM tags WHERE id = ?", {sql::Value(r.id)})) return support::err(kInvalidTarget);
  // Without a transaction of its own the function leaves the commit to the one already open around
  // the call.
  if (tx.value() && !tx.value()->commit()) return support::err(kInvalidTarget);
  return {};
}

// Example: " ..PDF " becomes "pdf". The second trim serves input such as ". txt", where white
// space appears once the dot is gone.
std::string normalize_extension(std::string_view ext) {
  std::string_view t = support::text::trim(ext);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return support::text::to_lower(support::text::trim(t));
}

// Checks that the tag is a third-level leaf, works out the new rows and the extensions concerned,
// and then rewrites the registry and the links. The reading has to come before the DELETE, since
// the type's old extensions and their icons are gone after it.
support::Status update_extension_mapping(sql::Connection& conn, std::string_view tag_name,
                                         const std::vector<std::string>& extensions, std::string_view icon_type) {
  const std::string tag(tag_name);
  // One write transaction: a failure after the DELETE must not lose the type's mapping.
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  {
    auto st = conn.prepare("SELECT id, name, type, tag_category, parent_id FROM tags WHERE name = ?");
    if (!st || !st->bind(1, sql::Value(tag))) return support::err(kInvalidTarget);
    auto row = st->step();
    if (!row || !*row) return support::err(kInvalidTarget);
    auto id = st->get_i64(0);
    auto category = st->get_text(3);
    auto parent = st->get_opt_i64(4);
    if (!id || !category || !parent || *category != "file_type") return support::err(kInvalidTarget);
    const std::int64_t tag_id = *id;
    const bool has_parent = parent->has_value();
    st->reset();
    VX_TRY_ASSIGN(std::int64_t depth, file_type_depth(conn, tag_id));
    // Only third-level leaves own extensions.
    if (depth != 2 || !has_parent) return support::err(kInvalidTarget);
    auto children = sql::query_i64(conn, "SELECT COUNT(*) FROM tags WHERE parent_id = ?", {sql::Value(tag_id)});
    if (!children || *children > 0) return support::err(kInvalidTarget);
  }
  // A set, so ".PDF" and "pdf" in the same request give one row.
  std::set<std::string> wanted;
  for (const auto& e : extensions)
    if (auto n = normalize_extension(e); !n.empty()) wanted.insert(std::move(n));
  // Starts from the new extensions and gains the old ones below: files of an extension that was
  // taken away must lose their link too.
  std::set<std::string> affected = wanted;
  std::set<std::string> type_icons;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT ext, icon_type FROM extension_registry WHERE semantic_tag = ?"));
    VX_TRY(st.bind(1, sql::Value(tag)));
    for (;;) {
      auto row = st.step();
      if (!row || !*row) break;
      auto ext = st.get_text(0);
      if (!ext) continue;
      affected.insert(*ext);
      // The stored spelling and its normalised form both count, because files.extension is
      // compared exactly further down.
      if (auto n = normalize_extension(*ext); !n.empty()) affected.insert(std::move(n));
      if (auto icon = st.get_text(1)) type_icons.insert(*icon);
    }
  }
  // The screen sends the generic icon with every edit: with it, an extension keeps the display kind it
  // has (it names the file format, and the category filters go by it), and a new one takes the kind its
  // type's extensions share. Any other icon sent is stored as asked.
  const bool generic = icon_type == "file";
  // Example with the generic icon: if the type's extensions all have "video", a new one gets
  // "video" as well; if they have two kinds, or there are none yet, it gets "file".
  const std::string new_icon = generic && type_icons.size() == 1 ? *type_icons.begin() : std::string(icon_type);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& ext : wanted) {
    std::string known;
    if (generic) {
      // Looked up across the whole registry, so an extension that moves here from another type
      // brings its kind along. COALESCE turns a missing row into an empty text, which the next
      // step takes as unknown.
      VX_TRY_ASSIGN(known, sql::query_text(conn, "SELECT COALESCE((SELECT icon_type FROM extension_registry"
                                                 " WHERE ext = ?), '')", {sql::Value(ext)}));
    }
    rows.emplace_back(ext, known.empty() ? new_icon : known);
  }
  VX_TRY(conn.execute("DELETE FROM extension_registry WHERE semantic_tag = ?", {sql::Value(tag)}));
  for (const auto& [ext, icon] : rows)
    VX_TRY(conn.execute("INSERT OR REPLACE INTO extension_registry (ext, icon_type, semantic_tag) VALUES (?, ?, ?)",
                        {sql::Value(ext), sql::Value(icon), sql::Value(tag)}));
  // Deletes automatic links to file types; links from another source or to tags of another
  // category stay. It has to run before the binding below, which works from the new registry.
  for (const auto& ext : affected)
    VX_TRY(
        conn.execute("DELETE FROM file_tags WHERE source = 'system'"
                     " AND file_id IN (SELECT id FROM files WHERE status = 'active' AND extension = ?)"
                     " AND tag_id IN (SELECT id FROM tags WHERE tag_category = 'file_type')",
                     {sql::Value(ext)}));
  VX_TRY(database::bind_file_type_tags(conn));
  if (tx) VX_TRY(tx->commit());
  return {};
}

// The tree comes first because registry rows name its tags. A failure there ends the reset before
// the registry is rebuilt.
support::Status reset_file_types(sql::Connection& conn) {
  VX_TRY(database::rebuild_file_type_tags(conn));
  VX_TRY(database::rebuild_extension_registry(conn));
  return {};
}

}  // namespace tessaro_lib::config_cmds
