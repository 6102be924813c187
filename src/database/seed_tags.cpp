/*
 * Fills the default tag and settings tables and builds the two tag trees kept in tags, one for
 * file types and one for time filters. Defaults go first into default_tags and
 * default_extension_registry; rebuild_file_type_tags then turns default_tags into linked rows, and
 * bind_file_type_tags attaches files to them through extension_registry. So the defaults must be
 * seeded before a rebuild, and the registry must be filled before binding has any effect. Rebuilds
 * delete their own tag category and leave the other alone.
 */
#include "database/seed.h"
#include "support/log.h"

namespace tessaro_lib::database {

namespace {

constexpr const char* kTarget = "tessaro_lib::database";

struct DefaultTag {
  const char* name;
  const char* parent;
  std::int32_t priority;
  const char* i18n_key;
};

// Each parent must itself be a name in this table, since rebuild_file_type_tags links rows by that
// name. The depth is fixed at three: ft_root, four branches, then the leaves that the extension
// registry refers to.
constexpr DefaultTag kDefaultTags[] = {
    {"ft_root", nullptr, 200, "tag.ft.root"},
    {"ft_office", "ft_root", 190, "tag.ft.office"},
    {"ft_pro", "ft_root", 185, "tag.ft.pro"},
    {"ft_dev", "ft_root", 180, "tag.ft.dev"},
    {"ft_media", "ft_root", 175, "tag.ft.media"},
    {"ft_word_doc", "ft_office", 170, "tag.ft.wordDoc"},
    {"ft_excel_sheet", "ft_office", 170, "tag.ft.excelSheet"},
    {"ft_ppt_pres", "ft_office", 170, "tag.ft.pptPres"},
    {"ft_pdf", "ft_office", 170, "tag.ft.pdf"},
    {"ft_plain_text", "ft_office", 170, "tag.ft.plainText"},
    {"ft_design", "ft_pro", 170, "tag.ft.designFiles"},
    {"ft_mind_map", "ft_pro", 170, "tag.ft.mindMap"},
    {"ft_ebook", "ft_pro", 170, "tag.ft.eBook"},
    {"ft_source_code", "ft_dev", 170, "tag.ft.sourceCode"},
    {"ft_config_data", "ft_dev", 170, "tag.ft.configData"},
    {"ft_certificate", "ft_dev", 170, "tag.ft.certificate"},
    {"ft_image", "ft_media", 170, "tag.ft.image"},
    {"ft_audio", "ft_media", 170, "tag.ft.audio"},
    {"ft_video", "ft_media", 170, "tag.ft.video"},
    {"ft_archive", "ft_media", 170, "tag.ft.archive"},
};

}  // namespace

sql::SqlStatus seed_default_tables(sql::Connection& conn) {
  return seed_default_tables(conn, platform_system_protection(), current_locations());
}

sql::SqlStatus seed_default_tables(sql::Connection& conn, const SystemProtection& system,
                                   const RuntimeLocations& runtime) {
  // Exclusions and scan filters are seeded on every call, ahead of the count check, so a database
  // with its tags in place still receives them.
  VX_TRY(seed_default_exclusions(conn, system, runtime));
  VX_TRY(seed_scan_filter_defaults(conn));
  auto n = sql::query_i64(conn, "SELECT COUNT(*) FROM default_tags");
  // One count stands for both tables: any row in default_tags also skips the registry rows.
  if (n.ok() && *n > 0) return {};
  VX_DEBUG(kTarget, "[DB] Seeding default_tags and default_extension_registry");
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO default_tags (name, tag_category, parent_name, priority, "
                                        "i18n_key) VALUES (?, 'file_type', ?, ?, "
                                        "?)"));
    for (const auto& t : kDefaultTags) {
      // The root's missing parent is stored as NULL, which rebuild_file_type_tags looks for to
      // find the top of the tree.
      sql::Value parent = t.parent ? sql::Value(t.parent) : sql::Value();
      VX_TRY(st.execute({t.name, parent, t.priority, t.i18n_key}));
    }
  }
  VX_TRY_ASSIGN(auto st,
                conn.prepare("INSERT INTO default_extension_registry (ext, icon_type, semantic_tag) VALUES (?, ?, ?)"));
  for (const auto& row : default_extension_registry_rows()) {
    VX_TRY(st.execute({row.ext, row.icon_type, row.semantic_tag}));
  }
  return {};
}

sql::SqlStatus rebuild_file_type_tags(sql::Connection& conn) {
  VX_TRY(conn.execute("DELETE FROM tags WHERE tag_category = 'file_type'"));
  // The root has to exist first, because the child statement joins on parents already in tags.
  VX_TRY(conn.execute(
      "INSERT INTO tags (name, type, tag_category, priority, i18n_key) SELECT name, 'system', tag_category, priority, "
      "i18n_key FROM default_tags WHERE parent_name IS NULL AND tag_category = 'file_type'"));
  // One level per run: the tree is three levels deep.
  static constexpr const char* kChildren =
      "INSERT OR IGNORE INTO tags (name, type, tag_category, parent_id, priority, i18n_key)\n"
      "        SELECT d.name, 'system', d.tag_category, t.id, d.priority, d.i18n_key\n"
      "        FROM default_tags d\n"
      "        JOIN tags t ON t.name = d.parent_name AND t.tag_category = 'file_type'\n"
      "        WHERE d.parent_name IS NOT NULL AND d.tag_category = 'file_type'\n"
      "    ";
  // The first run adds ft_office, ft_pro, ft_dev and ft_media under ft_root. The second finds
  // those four as parents and adds leaves such as ft_pdf, while OR IGNORE passes over the branches
  // already there. A fourth level would need a third run.
  VX_TRY(conn.execute(kChildren));
  VX_TRY(conn.execute(kChildren));
  // The new rows need not have the ids of the deleted ones, so files are bound again.
  return bind_file_type_tags(conn);
}

// Goes from extension to registry row to tag: a file with extension "docx" gets ft_word_doc, not
// its parent ft_office. Files whose extension is not registered get nothing. It only adds rows, so
// bindings from an earlier mapping are not removed here.
sql::SqlStatus bind_file_type_tags(sql::Connection& conn) {
  VX_TRY(conn.execute(
      "INSERT OR IGNORE INTO file_tags (file_id, tag_id, source)\n"
      "         SELECT f.id, t.id, 'system'\n"
      "         FROM files f\n"
      "         JOIN extension_registry er ON f.extension = er.ext\n"
      "         JOIN tags t ON t.name = er.semantic_tag AND t.tag_category = 'file_type'"));
  return {};
}

sql::SqlResult<std::int64_t> insert_time_filter_tag(sql::Connection& conn, std::string_view name,
                                                    std::optional<std::int64_t> parent_id, std::int32_t priority) {
  VX_TRY(
      conn.execute("INSERT INTO tags (name, type, tag_category, parent_id, priority) VALUES (?, 'system_dynamic_time', "
                   "'time_filter', ?, ?)",
                   {std::string(name), sql::Value(parent_id), priority}));
  // Reads the id back by name, which works because a name occurs once within the category; callers
  // pass that id on as the parent of the next level.
  return sql::query_i64(conn, "SELECT id FROM tags WHERE name = ? AND tag_category = 'time_filter'", {std::string(name)});
}

sql::SqlStatus rebuild_time_filter_tags(sql::Connection& conn) {
  VX_TRY(conn.execute("DELETE FROM tags WHERE tag_category = 'time_filter'"));
  // Parents come before children, as each insert needs its parent's id. The result is one root,
  // two branches and seven periods under each, 17 tags in all.
  VX_TRY_ASSIGN(auto root, insert_time_filter_tag(conn, "时间类型", std::nullopt, 1000));
  VX_TRY_ASSIGN(auto modified, insert_time_filter_tag(conn, "修改时间", root, 990));
  VX_TRY_ASSIGN(auto created, insert_time_filter_tag(conn, "创建时间", root, 980));
  static constexpr std::pair<const char*, std::int32_t> kPeriods[] = {
      {"近3天", 970}, {"近7天", 960}, {"1个月内", 950}, {"3个月内", 940}, {"半年内", 930}, {"1年内", 920}, {"3年内", 910}};
  for (const auto& [name, prio] : kPeriods) {
    VX_TRY(insert_time_filter_tag(conn, name, modified, prio));
  }
  // The created-time periods carry a trailing ZERO WIDTH SPACE: names are unique.
  for (const auto& [name, prio] : kPeriods) {
    // "近3天" thus exists twice with priority 970, and code that looks up the created-time one by
    // name must include the suffix.
    VX_TRY(insert_time_filter_tag(conn, std::string(name) + "\xE2\x80\x8B", created, prio));
  }
  VX_DEBUG(kTarget, "[DB] Time filter tag tree seeded successfully");
  return {};
}

sql::SqlStatus seed_scan_filter_defaults(sql::Connection& conn) {
  // OR IGNORE keeps a value the user has already changed, which matters because
  // seed_default_tables runs this each time.
  VX_TRY(conn.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'false')"));
  VX_TRY_ASSIGN(auto st, conn.prepare("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, 'true')"));
  for (const char* key : {"scan.filter.ignore_hidden_dirs", "scan.filter.ignore_hidden_files",
                          "scan.filter.ignore_system_files", "scan.filter.ignore_removable_volumes",
                          "scan.filter.ignore_network_paths"}) {
    VX_TRY(st.execute({key}));
  }
  return {};
}

}  // namespace tessaro_lib::database
