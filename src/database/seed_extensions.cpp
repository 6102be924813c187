/*
 * Supplies two built-in extension lists and answers lookups on one of them. The registry list
 * gives each extension an icon and a tag; its rows reach extension_registry by way of the
 * default_extension_registry table. The common list is seeded into common_extensions as an SQL
 * script, then read into an in-memory set held by g_common. Seeding has to come before loading,
 * because the first set loaded stays in place. Until then is_common_extension answers from a short
 * fixed list.
 */
#include <atomic>
#include <unordered_set>

#include "database/common_extensions_data.h"
#include "database/seed.h"
#include "support/log.h"

namespace tessaro_lib::database {

namespace {

constexpr const char* kTarget = "tessaro_lib::database";

std::vector<DefaultRegistryRow> build_registry() {
  struct Group {
    const char* tag;
    const char* icon;
    std::vector<const char*> exts;
  };
  // An icon belongs to a whole group, so a tag whose extensions need different icons appears in
  // several groups, as ft_design does with "file" and "image". Each tag must also be a name in
  // kDefaultTags, or bind_file_type_tags finds no tag to join.
  const Group groups[] = {
      {"ft_word_doc", "word", {"doc", "docx", "wps", "odt"}},
      {"ft_excel_sheet", "excel", {"xls", "xlsx", "xlsm", "xlsb", "et", "csv", "ods"}},
      {"ft_ppt_pres", "ppt", {"ppt", "pptx", "odp"}},
      {"ft_pdf", "pdf", {"pdf"}},
      {"ft_plain_text", "text", {"rtf", "txt", "md", "markdown"}},
      {"ft_ebook", "file", {"epub", "mobi", "azw3"}},
      {"ft_design", "file", {"indd"}},
      {"ft_mind_map", "file", {"xmind", "mm", "emmx", "enex", "opml"}},
      {"ft_design", "image", {"psd", "ai", "sketch", "fig", "xd"}},
      {"ft_design", "file", {"dwg", "dxf", "blend", "c4d", "max"}},
      {"ft_image", "image", {"jpg", "jpeg", "png", "gif", "bmp", "webp", "svg", "ico", "tiff", "tif"}},
      {"ft_audio", "audio", {"mp3", "wav", "flac", "aac", "ogg", "wma", "m4a"}},
      {"ft_video", "video", {"mp4", "avi", "mkv", "mov", "wmv", "flv", "webm", "m4v"}},
      {"ft_archive", "archive", {"zip", "rar", "7z", "tar", "gz", "bz2", "xz"}},
      {"ft_source_code", "code", {"js", "ts", "jsx", "tsx", "vue", "py", "java", "cpp", "c", "h", "hpp", "rs", "go",
                                  "rb", "php", "swift", "kt", "cs", "html", "htm", "css", "scss", "sass", "less", "sh",
                                  "bash", "zsh", "ps1"}},
      {"ft_config_data", "code", {"json", "xml", "yaml", "yml", "toml", "ini", "conf", "sql"}},
      {"ft_config_data", "file", {"sqlite", "db"}},
      {"ft_certificate", "file", {"pem", "crt", "key"}},
  };
  std::vector<DefaultRegistryRow> rows;
  for (const auto& g : groups)
    for (const char* e : g.exts) rows.push_back({e, g.icon, g.tag});
  return rows;
}

using ExtSet = std::unordered_set<std::string>;
// Owns the set it points to; null means that nothing has been loaded yet.
std::atomic<const ExtSet*> g_common{nullptr};

}  // namespace

const std::vector<DefaultRegistryRow>& default_extension_registry_rows() {
  static const std::vector<DefaultRegistryRow> rows = build_registry();
  return rows;
}

// Copies from the default_extension_registry table, not from the built-in rows, so
// seed_default_tables must have filled it first. File tags are then bound again under the new
// mapping.
sql::SqlStatus rebuild_extension_registry(sql::Connection& conn) {
  VX_TRY(conn.execute("DELETE FROM extension_registry"));
  VX_TRY(conn.execute(
      "INSERT INTO extension_registry (ext, icon_type, semantic_tag) SELECT ext, icon_type, semantic_tag FROM "
      "default_extension_registry"));
  return bind_file_type_tags(conn);
}

std::string common_extensions_script() {
  std::string s =
      "-- Auto-generated extensions import script\n"
      "CREATE TABLE IF NOT EXISTS common_extensions (\n    ext TEXT PRIMARY KEY,\n    description TEXT\n);\n"
      "BEGIN TRANSACTION;\n";
  // REPLACE lets the script run again over existing rows; when an extension is listed twice, the
  // later description wins.
  for (const auto& row : common_extension_rows()) {
    s += "INSERT OR REPLACE INTO common_extensions (ext, description) VALUES ('";
    s += row.ext;
    s += "', '";
    s += row.description;
    s += "');\n";
  }
  s += "COMMIT;\n";
  return s;
}

sql::SqlStatus seed_common_extensions(sql::Connection& conn) {
  auto n = sql::query_i64(conn, "SELECT COUNT(*) FROM common_extensions");
  // A failed count falls through to seeding, since the script itself creates a missing table.
  if (n.ok() && *n != 0) return {};
  VX_DEBUG(kTarget, "[DB] Seeding common_extensions from built-in SQL script");
  // The script's own transaction gives way to the guard's, or to the caller's when one is open
  // (a brand-new database): a failure half-way never leaves a transaction behind.
  std::string script = common_extensions_script();
  // Both erased strings must match common_extensions_script to the letter: a marker that is not
  // found makes erase throw std::out_of_range.
  script.erase(script.find("BEGIN TRANSACTION;\n"), std::string_view("BEGIN TRANSACTION;\n").size());
  script.erase(script.rfind("COMMIT;\n"));
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn));
  VX_TRY(conn.execute_batch(script));
  // With no guard of its own, the commit is left to the caller's transaction.
  return tx ? tx->commit() : sql::SqlStatus();
}

sql::SqlStatus load_common_extensions(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto st, conn.prepare("SELECT ext FROM common_extensions"));
  auto set = std::make_unique<ExtSet>();
  for (;;) {
    VX_TRY_ASSIGN(auto r, st.step());
    if (!r) break;
    auto t = st.get_text(0);
    if (!t) continue;
    std::string lower = std::move(t).value();
    // Folds ASCII letters only, so "PDF" is stored as "pdf" and other bytes stay unchanged.
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    set->insert(std::move(lower));
  }
  // Counted before the exchange, because release() leaves the pointer null.
  const std::size_t count = set->size();
  const ExtSet* expected = nullptr;
  // Only the first load is published, and ownership passes to g_common. A later set is freed on
  // return, so pointers already held by readers stay valid.
  if (g_common.compare_exchange_strong(expected, set.get())) {
    set.release();
  } else {
    VX_DEBUG(kTarget, "[DB] COMMON_EXTS had already been seeded; keeping the earlier set");
  }
  VX_DEBUG(kTarget, "[DB] Loaded {} common extensions into memory cache.", count);
  return {};
}

namespace testing {
// No lookup may be running here, as is_common_extension reads the set through a bare pointer.
void reset_common_extensions() { delete g_common.exchange(nullptr); }
}  // namespace testing

}  // namespace tessaro_lib::database

namespace tessaro_lib::search {

bool is_common_extension(std::string_view ext) {
  const auto* set = database::g_common.load(std::memory_order_acquire);
  // A loaded but empty set answers false for everything and does not fall back. The lookup is
  // case-sensitive, so callers pass lower case: "pdf" can match, "PDF" cannot.
  if (set) return !set->empty() && set->count(std::string(ext)) > 0;
  static constexpr std::string_view kFallback[] = {"7z",  "xls", "doc", "pdf",  "ppt",  "txt",  "zip",  "rar",  "png",
                                                   "jpg", "htm", "xml", "xlsx", "docx", "pptx", "jpeg", "html", "json"};
  for (auto f : kFallback)
    if (f == ext) return true;
  return false;
}

}  // namespace tessaro_lib::search
