#include "commands/bindings.h"

#include <array>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/inputs.h"
#include "commands/table.h"
#include "config/config.h"
#include "database/database.h"
#include "db_ops/directories.h"
#include "db_ops/directory_stats.h"
#include "db_ops/processing.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/exclusion_store.h"
#include "exclusion/rule.h"
#include "lib/app.h"
#include "processing_status/publisher.h"
#include "processing_status/results.h"
#include "records/tags.h"
#include "runtime_paths.h"
#include "settings/settings.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaro_lib::commands {
// Bodies here build answers; `json` is the order-keeping kind.
using json = nlohmann::ordered_json;
using support::Result;
namespace ps = processing_status;

namespace {

constexpr const char* kTarget = "tessaro_lib::commands";

// Record writers give ordered JSON text; the answer is carried as a JSON value.
json from_text(const std::string& text) { return json::parse(text); }

Result<json> null_answer() { return json(nullptr); }

// ---- scan exclusions and managed directories ----

Result<json> get_scan_directories(Call&) {
  auto dirs = db_ops::list_scan_directories();
  if (!dirs.ok()) return support::err(dirs.error());
  json out = json::array();
  for (const auto& d : dirs.value()) {
    json item = from_text(db_ops::scan_directory_json(d));
    auto decision = utils::path_utils::check_exclusion(d.path, utils::path_utils::PathKind::Directory);
    item["scan_decision"] = from_text(utils::path_utils::decision_to_json(decision));
    out.push_back(std::move(item));
  }
  return out;
}

Result<json> add_scan_exclusion(Call& c) {
  auto id = scanner_cmds::add_exclusion(c.get_string("pattern"), c.get_string("exclusionType"));
  if (!id.ok()) return support::err(id.error());
  return json(id.value());
}

Result<json> remove_scan_exclusion(Call& c) {
  auto st = db_ops::remove_scan_exclusion(c.get_int("id"));
  if (!st.ok()) return support::err(st.error());
  utils::path_utils::refresh_exclusion_cache();
  return null_answer();
}

Result<json> reset_scan_exclusions(Call& c) {
  std::string type = c.has("resetType") ? c.get_string("resetType") : std::string("all");
  auto st = db_ops::reset_scan_exclusions(type);
  if (!st.ok()) return support::err(st.error());
  utils::path_utils::refresh_exclusion_cache();
  return null_answer();
}

Result<json> get_directory_file_counts(Call&) {
  auto counts = db_ops::directory_file_counts();
  if (!counts.ok()) return support::err(counts.error());
  json out = json::array();
  for (const auto& d : counts.value())
    out.push_back(from_text(support::json::write(records::DirectoryFileCount{d.path, d.count})));
  return out;
}

Result<json> get_directory_drilldown_stats(Call& c) {
  auto entries = db_ops::directory_drilldown_stats(c.get_string("parentPath"));
  if (!entries.ok()) return support::err(entries.error());
  json out = json::array();
  for (const auto& d : entries.value())
    out.push_back(from_text(support::json::write(records::DirectoryFileCount{d.path, d.count})));
  return out;
}

// ---- settings and configuration ----

Result<json> get_config(Call&) { return from_text(config::get_config_command()); }

Result<json> set_ui_setting(Call& c) {
  const std::string key = c.get_string("key");
  if (!is_ui_setting_key(key)) return support::err(kUiSettingKeyInvalid);
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  auto st = settings::set_value(conn.value().get(), "ui." + key, c.get_string("value"));
  if (!st) return support::err(st.error().display());
  return null_answer();
}

Result<json> get_ui_setting(Call& c) {
  const std::string key = c.get_string("key");
  if (!is_ui_setting_key(key)) return support::err(kUiSettingKeyInvalid);
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  auto v = settings::get_value(conn.value().get(), "ui." + key);
  // A missing row and a failed read both answer "".
  if (!v || !v.value()) return json("");
  return json(*v.value());
}

// ---- the running program ----

// The launch arguments without the program name.
std::vector<std::string> launch_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<json> is_daemon_mode(Call&) { return json(system_cmds::detect_tray_silent_start(launch_args())); }

Result<json> get_app_env_info(Call&) {
  return json{{"install_dir", config::app_base_dir().string()},
              {"is_portable", config::is_portable_copy()},
              {"executable_path", current_executable_path(false).first.string()}};
}

Result<json> get_db_status(Call&) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  auto n = support::sqlite::query_i64(conn.value().get(), "SELECT count(*) FROM files");
  if (!n) return support::err(n.error().display());
  return json(fmt::format("File count: {}", *n));
}

// Two autocommit statements in this order: summaries go first, the task queue second.
Result<json> clear_ai_results(Call&) {
  std::shared_ptr<database::DbPool> pool;
  try {
    pool = database::db_pool();
  } catch (const std::exception& e) {
    return support::err(e.what());
  }
  auto conn = pool->get();
  if (!conn.ok()) return support::err(conn.error());
  if (auto r = conn.value().get().execute("UPDATE files SET summary = NULL, keywords = NULL"); !r)
    return support::err(r.error().display());
  if (auto r = conn.value().get().execute("DELETE FROM ai_tasks"); !r) return support::err(r.error().display());
  return null_answer();
}

// ---- file types ----

Result<json> get_extension_mapping(Call&) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  auto st = conn.value().get().prepare("SELECT semantic_tag, ext FROM extension_registry ORDER BY rowid");
  if (!st) return support::err(st.error().display());
  json out = json::object();
  while (true) {
    auto row = st->step();
    if (!row) return support::err(row.error().display());
    if (!*row) break;
    auto tag = st->get_text(0);
    auto ext = st->get_text(1);
    if (!tag) return support::err(tag.error().display());
    if (!ext) return support::err(ext.error().display());
    out[*tag].push_back(*ext);
  }
  return out;
}

// ---- processing status ----

Result<json> runtime_health(Call&) {
  auto h = ps::worker_availability();
  return json{{"level", h.level}, {"reasonCodes", h.reason_codes}};
}

Result<json> get_processing_status(Call& c) {
  auto text = ps::current_status(&c.app());
  if (!text.ok()) return support::err(text.error());
  return from_text(text.value());
}

// The decoder accepts an object with one key; its value must also be null.
Result<std::string> variant_name(Call& c, std::string_view key) {
  const json& v = c.arg(key);
  if (v.is_string()) return v.get<std::string>();
  if (!v.begin().value().is_null())
    return c.invalid_args(key, fmt::format("invalid type: {}, expected unit variant", v.begin().value().dump()));
  return v.begin().key();
}

// Runs a body on the blocking pool; any failure (a thrown one included) is logged and mapped
// to the one code the processing view sees.
template <class F>
Result<json> blocking_query(F&& body) {
  auto fut = std::async(std::launch::async, [&]() -> Result<json> {
    try {
      return body();
    } catch (const std::exception& e) {
      return support::err(e.what());
    }
  });
  auto r = fut.get();
  if (!r.ok()) return support::err(ps::query_failed(r.error()));
  return r;
}

ps::ResultOutcome outcome_of(const std::string& name) {
  return name == "partial" ? ps::ResultOutcome::Partial : ps::ResultOutcome::Failed;
}

Result<json> get_processing_files(Call& c) {
  VX_TRY_ASSIGN(std::string stage_name, variant_name(c, "stage"));
  VX_TRY_ASSIGN(std::string outcome_name, variant_name(c, "outcome"));
  const ps::ResultStage stage = stage_name == "text" ? ps::ResultStage::Text
                                : stage_name == "ocr" ? ps::ResultStage::Ocr
                                                      : ps::ResultStage::Search;
  const ps::ResultOutcome outcome = outcome_of(outcome_name);
  const auto page = static_cast<int32_t>(c.get_int("page"));
  const auto page_size = static_cast<int32_t>(c.get_int("pageSize"));
  std::optional<std::string> sort = c.has("sortBy") ? std::optional(c.get_string("sortBy")) : std::nullopt;
  const bool asc = c.has("sortAsc") && c.get_bool("sortAsc");
  return blocking_query([&]() -> Result<json> {
    auto conn = database::db_pool()->get();
    if (!conn.ok()) return support::err(conn.error());
    auto listing = ps::list_files_by_outcome(conn.value().get(), stage, outcome, page, page_size, sort, asc);
    if (!listing.ok()) return support::err(listing.error());
    json rows = json::array();
    for (const auto& f : listing.value().files)
      rows.push_back({{"id", f.id},
                      {"path", f.path},
                      {"filename", f.filename},
                      {"extension", f.extension},
                      {"size", f.size},
                      {"created_at", f.created_at},
                      {"modified_at", f.modified_at}});
    return json::array({std::move(rows), listing.value().total});
  });
}

Result<json> get_processing_directories(Call& c) {
  VX_TRY_ASSIGN(std::string outcome_name, variant_name(c, "outcome"));
  const ps::ResultOutcome outcome = outcome_of(outcome_name);
  return blocking_query([&]() -> Result<json> {
    auto conn = database::db_pool()->get();
    if (!conn.ok()) return support::err(conn.error());
    auto ids = ps::directory_ids_by_outcome(conn.value().get(), outcome);
    if (!ids.ok()) return support::err(ids.error());
    return json(ids.value());
  });
}

Result<json> get_processing_scan_retries(Call& c) {
  const auto page = static_cast<std::uint32_t>(c.get_uint("page"));
  const auto page_size = static_cast<std::uint32_t>(c.get_uint("pageSize"));
  return blocking_query([&]() -> Result<json> {
    auto conn = database::open_direct_connection();
    if (!conn) return support::err(conn.error().display());
    auto listed = ps::list_retry_page(*conn, page, page_size);
    if (!listed.ok()) return support::err(listed.error());
    return from_text(support::json::write(listed.value()));
  });
}

#define VX_BIND(fn, name, body) VX_TRY(fn(name, body))

}  // namespace

bool is_ui_setting_key(std::string_view key) {
  // Namespaces of settings that other subsystems own; a front-end key must not look like one.
  static constexpr std::array<std::string_view, 17> kOwned = {
      "config.",   "internal.", "auth.",      "mobile_access.", "storage_maintenance.", "scan.",
      "incoming.", "device.",   "analytics.", "ocr.",           "feedback.",            "updater.",
      "update.",   "system.",   "settings.",  "processing.",    "diagnostics."};
  if (key.empty()) return false;
  for (auto prefix : kOwned)
    if (key.substr(0, prefix.size()) == prefix) return false;
  return true;
}

support::Status bind_all() {
  bind_core_commands();
  VX_BIND(bind_sync, "get_config", get_config);
  VX_BIND(bind_sync, "set_ui_setting", set_ui_setting);
  VX_BIND(bind_sync, "get_ui_setting", get_ui_setting);
  VX_BIND(bind_sync, "get_scan_directories", get_scan_directories);
  VX_BIND(bind_sync, "add_scan_exclusion", add_scan_exclusion);
  VX_BIND(bind_sync, "remove_scan_exclusion", remove_scan_exclusion);
  VX_BIND(bind_sync, "reset_scan_exclusions", reset_scan_exclusions);
  VX_BIND(bind_sync, "get_runtime_health", runtime_health);
  VX_BIND(bind_sync, "is_daemon_mode", is_daemon_mode);
  VX_BIND(bind_sync, "get_app_env_info", get_app_env_info);
  VX_BIND(bind_sync, "get_db_status", get_db_status);
  VX_BIND(bind_sync, "get_extension_mapping", get_extension_mapping);
  VX_BIND(bind_sync, "clear_ai_results", clear_ai_results);
  VX_BIND(bind_async, "get_directory_file_counts", get_directory_file_counts);
  VX_BIND(bind_async, "get_directory_drilldown_stats", get_directory_drilldown_stats);
  VX_BIND(bind_async, "get_processing_status", get_processing_status);
  VX_BIND(bind_async, "get_processing_files", get_processing_files);
  VX_BIND(bind_async, "get_processing_directories", get_processing_directories);
  VX_BIND(bind_async, "get_processing_scan_retries", get_processing_scan_retries);
  VX_INFO(kTarget, "[COMMAND] Command bodies bound");
  return {};
}

}  // namespace tessaro_lib::commands
