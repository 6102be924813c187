#include "reset/reset.h"

#include <system_error>

#include "config/config.h"
#include "database/database.h"
#include "duplicate_cache/duplicate_cache.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "system_cmds/system_cmds.h"

namespace tessaro_lib::reset {

namespace sql = support::sqlite;
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tessaro_lib::reset";
}

support::Status clear_library_tables(sql::Connection& conn, bool with_directories) {
  struct Step {
    const char* sql;
    bool always;
  };
  static constexpr Step kSteps[] = {
      {"DELETE FROM file_tags", true},          {"DELETE FROM smart_folder_items", true},
      {"DELETE FROM file_fts_tasks", true},     {"DELETE FROM files", true},
      {"DELETE FROM ai_tasks", true},           {"DELETE FROM scan_directories", false},
      {"DELETE FROM smart_folders", false},     {"DELETE FROM entity_daily_stats", true},
      {"DELETE FROM entity_aliases", true},     {"DELETE FROM knowledge_entities", true},
  };
  for (const Step& s : kSteps) {
    if (!s.always && !with_directories) continue;
    VX_TRY(conn.execute(s.sql));
    // The phone-side grant would learn here that its directories changed; phone access is not
    // part of this build.
  }
  return {};
}

support::Status preserve_identity_settings(sql::Connection& conn) {
  // Inside the reset's own transaction this joins it; alone it is a transaction of its own.
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* key : kKeptSettings) {
    auto v = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?", {key});
    if (v.ok()) {
      kept.emplace_back(key, *v);
    } else if (!v.error_info().is_no_rows()) {
      return support::err(v.error());  // the transaction rolls back when it goes out of scope
    }
  }
  VX_TRY(config::reset_settings(conn));
  kept.emplace_back(system_cmds::kEngineSchemaKey, system_cmds::kCurrentEngineSchema);
  for (const auto& [key, value] : kept)
    VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value}));
  return tx ? tx->commit() : support::Status{};
}

EngineReset empty_index_directory(fs::path dir) {
  return [dir]() -> support::Status {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      if (rm) return support::err("FTS_INDEX_RESET_FAILED: " + rm.message());
    }
    if (ec) return support::err("FTS_INDEX_RESET_FAILED: " + ec.message());
    return {};
  };
}

namespace {

// The library deletes and the settings step, all or nothing in one immediate transaction.
support::Status clear_tables(sql::Connection& conn, bool with_directories,
                             const std::function<support::Status(sql::Connection&)>& then) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY(clear_library_tables(conn, with_directories));
  if (then) VX_TRY(then(conn));
  return tx.commit();
}

// Both resets: the index, then the tables. The index is already empty when the tables fail: the
// schema marker goes, so the next start rebuilds the index from the rows that are still there.
support::Status clear_index_and_tables(const EngineReset& engine, bool with_directories,
                                       const std::function<support::Status(sql::Connection&)>& then) {
  // The duplicate finder's results and hashes name files that are about to go.
  VX_TRY(duplicate_cache::reset_all());
  VX_TRY(engine());
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  if (auto st = clear_tables(conn.get(), with_directories, then); !st.ok()) {
    if (auto marker = conn.get().execute("DELETE FROM settings WHERE key = ?", {std::string(system_cmds::kEngineSchemaKey)});
        !marker.ok())
      VX_WARN(kTarget, "[RESET] Could not clear the index schema marker: {}", marker.error());
    return st;
  }
  // The aliases are gone: the segmenter's custom words go with them. Its outcome is not ours.
  scanner::tokenizer::refresh_custom_dictionary();
  return {};
}

}  // namespace

support::Status clear_all_data_blocking(const EngineReset& engine) {
  auto st = clear_index_and_tables(engine, true, preserve_identity_settings);
  if (!st.ok()) VX_WARN(kTarget, "[RESET] Clearing all data failed: {}", st.error());
  return st;
}

support::Status clear_file_index_blocking(const EngineReset& engine) {
  auto st = clear_index_and_tables(engine, false, nullptr);
  if (!st.ok()) VX_WARN(kTarget, "[RESET] Clearing the file index failed: {}", st.error());
  return st;
}

}  // namespace tessaro_lib::reset
