/*
 * Connects the command names to their bodies and implements the smaller commands itself:
 * exclusions, settings, health, processing lists, tags, window and tray, directory tree and file
 * types. A body reads its arguments from the Call, asks the database or another module, and
 * returns ordered JSON or an error text. Where a stored value also has a copy in memory, such as
 * the exclusion cache, the extension registry or the current configuration, the change is stored
 * first and the copy updated after it. bind_all is the entry point and must succeed before the
 * commands are used.
 */
#include "commands/bindings.h"
#include "commands/incoming_cmds.h"
#include "commands/knowledge_cmds.h"
#include "commands/code_cmds.h"
#include "commands/exclusion_settings_cmds.h"
#include "commands/diagnostic_cmds.h"
#include "commands/account_cmds.h"
#include "commands/trust_cmds.h"
#include "commands/mobile_access_cmds.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "config_cmds/autostart.h"
#include "config_cmds/file_types.h"
#include "commands/inputs.h"
#include "commands/scan_retry_cmds.h"
#include "commands/maintenance_cmds.h"
#include "commands/scanner_cmds.h"
#include "commands/system_commands.h"
#include "config_cmds/config_reset.h"
#include "commands/onboarding_cmds.h"
#include "commands/ocr_cmds.h"
#include "commands/search_cmds.h"
#include "commands/preview_cmds.h"
#include "commands/tag_cmds.h"
#include "commands/file_cmds.h"
#include "commands/smart_folder_cmds.h"
#include "commands/duplicate_cmds.h"
#include "commands/desktop_cmds.h"
#include "system_cmds/system_cmds.h"
#include "fts_engine/engine_services.h"
#include "database/locations.h"
#include "diagnostics/feedback_export.h"
#include "commands/table.h"
#include "config/config.h"
#include "database/database.h"
#include "database/locations.h"
#include "db_ops/catalog.h"
#include "db_ops/directories.h"
#include "db_ops/directory_stats.h"
#include "processing_status/processing.h"
#include "exclusion/exclusion_cache.h"
#include "db_ops/exclusions.h"
#include "exclusion/rule.h"
#include "ext_registry.h"
#include "platform/file_scope.h"
#include "platform/user_registry.h"
#include "processing_status/publisher.h"
#include "processing_status/results.h"
#include "records/scan_scope.h"
#include "records/tags.h"
#include "config/runtime_paths.h"
#include "settings/settings.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "tray/tray.h"

namespace tessaro_lib::commands {
// Bodies here build answers; `json` is the order-keeping kind.
using json = nlohmann::ordered_json;
using support::Result;
namespace ps = processing_status;
namespace fs = std::filesystem;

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
    // The decision is worked out for each request, not stored with the directory. A managed
    // directory that is now excluded is still listed, together with the reason.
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
  // Must follow the deletion: the cache is rebuilt from the database, and without this the removed
  // rule would go on deciding in memory.
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  return null_answer();
}

Result<json> reset_scan_exclusions(Call& c) {
  // Leaving the argument out resets every kind of rule.
  std::string type = c.has("resetType") ? c.get_string("resetType") : std::string("all");
  auto st = db_ops::reset_scan_exclusions(type);
  if (!st.ok()) return support::err(st.error());
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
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
  // The key is checked before a connection is taken. "theme" is stored as "ui.theme", while
  // "scan.depth" is refused because it begins with a prefix another subsystem owns.
  if (!is_ui_setting_key(key)) return support::err(kUiSettingKeyInvalid);
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  VX_TRY(settings::set_value(conn.value().get(), "ui." + key, c.get_string("value")));
  return null_answer();
}

Result<json> get_ui_setting(Call& c) {
  const std::string key = c.get_string("key");
  if (!is_ui_setting_key(key)) return support::err(kUiSettingKeyInvalid);
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  // A result holding an optional: the outer layer tells a failed read, the inner one a missing
  // row.
  auto v = settings::get_value(conn.value().get(), "ui." + key);
  // A missing row and a failed read both answer "".
  if (!v || !v.value()) return json("");
  return json(*v.value());
}

// ---- the running program ----

// The launch arguments without the program name.
std::vector<std::string> launch_args() {
  // Linux gives the arguments as one block in which each ends with a zero byte: "app\0--x\0"
  // yields "app" and "--x", and the first is then removed. If the file cannot be read, the list is
  // empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  // Erasing from an empty vector is undefined, hence the test.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<json> is_daemon_mode(Call&) { return json(system_cmds::detect_tray_silent_start(launch_args())); }

Result<json> get_app_env_info(Call& c) {
  VX_TRY_ASSIGN(auto registry, c.service<platform::UserRegistry>());
  return json{{"install_dir", config::app_base_dir().string()},
              {"is_portable", config::is_portable_copy(*registry)},
              {"executable_path", system_cmds::current_executable_path(false).first.string()}};
}

// The answer is a plain sentence. Getting one at all shows that a connection could be had and the
// files table could be read.
Result<json> get_db_status(Call&) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  VX_TRY_ASSIGN(auto n, db_ops::count_files(conn.value().get()));
  return json(fmt::format("File count: {}", n));
}

Result<json> clear_ai_results(Call&) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY(db_ops::clear_ai_results(conn.get()));
  return null_answer();
}

// ---- file types ----

Result<json> get_extension_mapping(Call&) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  json out = json::object();
  // The first use of a tag creates a null entry, and push_back turns null into an array. Tags
  // therefore appear in the order in which the rows first name them.
  for (auto& [tag, ext] : db_ops::extension_registry_rows(conn.value().get())) out[tag].push_back(std::move(ext));
  return out;
}

// ---- processing status ----

Result<json> runtime_health(Call& c) {
  // Starts from the state of the workers and adds the findings of the index and the database. Each
  // finding appends its code, but the level only moves from "healthy" to "degraded", so a worse
  // level reported by the workers is not softened.
  auto h = ps::worker_availability();
  json out{{"level", h.level}, {"reasonCodes", h.reason_codes}};
  for (const auto& [code, text] : h.reason_details) out["reasonDetails"][code] = text;
  // Damage of the index and its repair: degraded while it lasts.
  if (auto fts = c.service<fts_engine::FtsEngineHandle>(); fts.ok() && *fts) {
    // A missing engine service or an empty handle skips this part without an error, so health can
    // be asked for before the engine exists. h.level still equals the level in the answer here, as
    // nothing has changed it yet.
    const auto ih = fts_engine::index_health(**fts);
    for (const auto& code : ih.codes) out["reasonCodes"].push_back(code);
    if (!ih.codes.empty() && h.level == "healthy") out["level"] = "degraded";
    if (!ih.damage.empty())
      out["index"] = {{"damage", ih.damage}, {"damagedCopy", ih.aside}, {"repairError", ih.repair_error},
                      {"codes", ih.codes}};
  }
  // Damage the idle check found in the database in use: repaired at the next start.
  {
    const auto db = database::current_locations().database_path;
    std::ifstream marker(database::check_failed_marker(db));
    std::string finding;
    // The first line of the marker file is the finding. An absent or empty file yields no line and
    // adds nothing to the answer.
    if (marker && std::getline(marker, finding)) {
      out["reasonCodes"].push_back("DATABASE_DAMAGED");
      if (out["level"] == "healthy") out["level"] = "degraded";
      out["databaseCheck"] = {{"code", "DATABASE_DAMAGED"}, {"finding", finding}, {"database", db.string()},
                              {"repair", "at the next start"}};
    }
  }
  // A database repaired at this start: what was found, where the damaged file stays, what came back.
  if (auto repair = database::database_repair()) {
    // The code tells whether rows were brought over from the damaged file or the database was put
    // in place without them.
    const char* code = repair->salvaged ? "DATABASE_REPAIRED" : "DATABASE_REPLACED";
    out["reasonCodes"].push_back(code);
    if (out["level"] == "healthy") out["level"] = "degraded";
    out["database"] = {{"code", code},
                       {"reason", repair->reason},
                       {"damagedCopy", repair->damaged.string()},
                       {"database", repair->database.string()},
                       {"salvagedRows", repair->rows},
                       {"salvageError", repair->salvage_error}};
  }
  return out;
}

Result<json> get_processing_status(Call& c) {
  VX_TRY_ASSIGN(auto publisher, c.service<ps::StatusPublisher>());
  auto text = publisher->current_status(&c.app());
  if (!text.ok()) return support::err(text.error());
  return from_text(text.value());
}

// The decoder accepts an object with one key; its value must also be null.
Result<std::string> variant_name(Call& c, std::string_view key) {
  const json& v = c.arg(key);
  // Both "ocr" and {"ocr": null} give "ocr", while {"ocr": 1} is an argument error. Reading the
  // first entry below needs a non-empty object, which the decoder has already made sure of.
  if (v.is_string()) return v.get<std::string>();
  if (!v.begin().value().is_null())
    return c.invalid_args(key, fmt::format("invalid type: {}, expected unit variant", v.begin().value().dump()));
  return v.begin().key();
}

// Runs a body on the blocking pool; any failure (a thrown one included) is logged and mapped
// to the one code the processing view sees.
template <class F>
Result<json> blocking_query(F&& body) {
  // The caller waits for the result right away, so the references captured here stay valid while
  // the body runs. Standard exceptions are caught inside the task; otherwise get() would throw
  // them again and they would miss the error mapping below.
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

// Any name other than "partial" counts as failed, so a new outcome needs a case of its own here.
ps::ResultOutcome outcome_of(const std::string& name) {
  return name == "partial" ? ps::ResultOutcome::Partial : ps::ResultOutcome::Failed;
}

Result<json> get_processing_files(Call& c) {
  VX_TRY_ASSIGN(std::string stage_name, variant_name(c, "stage"));
  VX_TRY_ASSIGN(std::string outcome_name, variant_name(c, "outcome"));
  // Search is the fallback for every name but "text" and "ocr".
  const ps::ResultStage stage = stage_name == "text" ? ps::ResultStage::Text
                                : stage_name == "ocr" ? ps::ResultStage::Ocr
                                                      : ps::ResultStage::Search;
  const ps::ResultOutcome outcome = outcome_of(outcome_name);
  const auto page = static_cast<int32_t>(c.get_int("page"));
  const auto page_size = static_cast<int32_t>(c.get_int("pageSize"));
  // Without the argument no sort column is passed and the listing picks its own order. A missing
  // sortAsc means false.
  std::optional<std::string> sort = c.has("sortBy") ? std::optional(c.get_string("sortBy")) : std::nullopt;
  const bool asc = c.has("sortAsc") && c.get_bool("sortAsc");
  return blocking_query([&]() -> Result<json> {
    auto conn = database::get_connection();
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
    // Answers with a two-element array: the rows of the page, then the listing's total.
    return json::array({std::move(rows), listing.value().total});
  });
}

Result<json> get_processing_directories(Call& c) {
  VX_TRY_ASSIGN(std::string outcome_name, variant_name(c, "outcome"));
  const ps::ResultOutcome outcome = outcome_of(outcome_name);
  return blocking_query([&]() -> Result<json> {
    auto conn = database::get_connection();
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
    // Opened directly instead of through get_connection, so conn is the connection itself and
    // needs no get().
    VX_TRY_ASSIGN(auto conn, database::open_direct_connection());
    auto listed = ps::list_retry_page(conn, page, page_size);
    if (!listed.ok()) return support::err(listed.error());
    return from_text(support::json::write(listed.value()));
  });
}

// ---- rules, paths and tags ----

Result<json> get_scan_exclusions(Call&) {
  auto rules = db_ops::load_scan_exclusions();
  if (!rules.ok()) return support::err(rules.error());
  json out = json::array();
  for (const auto& r : rules.value()) out.push_back(from_text(support::json::write(r)));
  return out;
}

// A protected rule as the verdict it gives: refused, named by its key and title.
utils::path_utils::ExclusionDecision protected_reason(const records::ScanExclusionRule& r) {
  utils::path_utils::ExclusionDecision d;
  d.allowed = false;
  // Falls back to a general code when the rule has no key. The label below goes from title to
  // description to the bare pattern, so there is something to show even for a rule without texts.
  d.reason_code = r.managed_key ? *r.managed_key : std::string("protected_rule");
  d.reason_label = r.title ? *r.title : r.description ? *r.description : r.pattern;
  d.source = r.source;
  d.rule_id = r.id;
  d.scope = r.scope;
  d.match_kind = r.match_kind;
  d.pattern = r.pattern;
  // The record has two flags for this, and either one is enough.
  d.readonly = r.readonly || r.is_readonly;
  d.evaluation_error = false;
  return d;
}

// The rules and the protected reasons come from one load, so each reason belongs to a rule in the
// same answer. If the rules or the switches cannot be read, the whole command fails rather than
// giving half an answer.
Result<json> get_scan_exclusion_settings(Call&) {
  auto rules = db_ops::load_scan_exclusions();
  if (!rules.ok()) return support::err(rules.error());
  json out_rules = json::array();
  json reasons = json::array();
  for (const auto& r : rules.value()) {
    out_rules.push_back(from_text(support::json::write(r)));
    if (r.source == "protected") reasons.push_back(from_text(utils::path_utils::decision_to_json(protected_reason(r))));
  }
  auto sw = db_ops::get_scan_filter_switches();
  if (!sw.ok()) return support::err(sw.error());
  const auto& v = sw.value();
  // Filled by position with six switches, so the order must follow the record: two swapped values
  // would compile and only show up as wrong settings.
  records::ScanFilterSwitches out_sw{v.respect_gitignore,  v.ignore_hidden_dirs,  v.ignore_removable_volumes,
                                     v.ignore_network_paths, v.ignore_hidden_files, v.ignore_system_files};
  return json{{"rules", std::move(out_rules)},
              {"switches", from_text(support::json::write(out_sw))},
              {"protectedReasons", std::move(reasons)}};
}

Result<json> evaluate_scan_path(Call& c) {
  std::optional<std::string> kind = c.has("kind") ? std::optional(c.get_string("kind")) : std::nullopt;
  return from_text(utils::path_utils::decision_to_json(scanner_cmds::evaluate_scan_path(c.get_string("path"), kind)));
}

using TagRow = db_ops::CategoryTag;

Result<json> get_all_category_tags(Call&) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  auto& db = conn.value().get();
  VX_TRY_ASSIGN(auto rows, db_ops::category_tags(db));
  VX_TRY_ASSIGN(auto tag_counts, db_ops::active_file_counts_by_tag(db));
  const std::map<std::int64_t, std::int64_t> counts(tag_counts.begin(), tag_counts.end());
  // A tag without active files has no row in the counts and gets 0.
  auto own = [&](std::int64_t id) {
    auto it = counts.find(id);
    return it == counts.end() ? std::int64_t{0} : it->second;
  };
  // Three levels; a level's count sums the level below it (a root never counts its own tags).
  auto node = [](const TagRow& r, std::int64_t count, json children) {
    return json{{"id", r.id},          {"name", r.name},
                {"parent_id", r.parent_id ? json(*r.parent_id) : json(nullptr)},
                {"file_count", count}, {"children", std::move(children)},
                {"i18n_key", r.i18n_key ? json(*r.i18n_key) : json(nullptr)}};
  };
  // Goes through all rows for each parent and keeps their order. An empty parent_id equals no id,
  // so a root cannot turn up as a child.
  auto children_of = [&](std::int64_t parent) {
    std::vector<const TagRow*> out;
    for (const auto& r : rows)
      if (r.parent_id == parent) out.push_back(&r);
    return out;
  };
  // Only three levels are built. A row whose parent is not in the list, or one below the third
  // level, neither appears nor counts.
  json roots = json::array();
  for (const auto& root : rows) {
    if (root.parent_id) continue;
    json kids = json::array();
    std::int64_t root_count = 0;
    for (const TagRow* child : children_of(root.id)) {
      json grandkids = json::array();
      std::int64_t sum = 0;
      const auto below = children_of(child->id);
      for (const TagRow* g : below) {
        sum += own(g->id);
        grandkids.push_back(node(*g, own(g->id), json::array()));
      }
      // Example: a child with grandchildren of 3 and 2 files shows 5, even if files carry the
      // child's own tag. A child without grandchildren shows its own count, and the root adds up
      // what its children show.
      const std::int64_t count = below.empty() ? own(child->id) : sum;
      root_count += count;
      kids.push_back(node(*child, count, std::move(grandkids)));
    }
    roots.push_back(node(root, root_count, std::move(kids)));
  }
  return roots;
}

// ---- windows, tray and the program's own files ----

platform::WindowTheme theme_of(const std::string& text) {
  // Any text other than "light" or "dark" follows the system, so an unknown value causes no error.
  if (text == "light") return platform::WindowTheme::Light;
  if (text == "dark") return platform::WindowTheme::Dark;
  return platform::WindowTheme::System;
}

Result<json> set_window_theme(Call& c) {
  // A missing main window is not a failure.
  (void)c.app().set_window_theme("main", theme_of(c.get_string("theme")));
  return null_answer();
}

Result<json> hide_to_daemon(Call& c) {
  // Daemon mode is requested before the window closes, so the program is already in that mode when
  // the close is handled. The window is looked up first because it may be gone already.
  system_cmds::request_daemon_mode(c.app());
  if (c.app().window("main")) c.app().close_window("main");
  tray::remove_tray(c.app());
  return null_answer();
}

Result<json> get_auto_start_status(Call& c) {
  auto backend = c.app().autostart();
  // No backend is an error here and not "off", so the caller can tell an unknown state from a
  // disabled one.
  if (!backend) return support::err(config_cmds::autostart::kAutostartFailed);
  VX_TRY_ASSIGN(bool on, config_cmds::autostart::read_status(*backend));
  return json(on);
}

Result<json> get_drag_icon_path(Call& c) {
  auto path = system_cmds::drag_icon_path(database::current_locations().data_dir);
  if (!path.ok()) return support::err(path.error());
  // A file of the runtime root the front end may load.
  if (auto scope = c.service<platform::FileScope>(); scope.ok()) (*scope)->hand_out(path.value().string());
  // Without a FileScope service the path is still returned, just not handed out to the scope.
  return json(path.value().string());
}

fs::path legacy_marker_file() { return database::current_locations().data_dir / "engine_version.txt"; }

Result<json> invalidate_engine_version(Call&) {
  auto conn = database::get_connection();
  // Goes ahead without a database: a null connection is passed and the marker file's path is given
  // all the same. The command thus answers null even when no connection can be had.
  system_cmds::invalidate_engine_version(conn.ok() ? &conn.value().get() : nullptr, legacy_marker_file());
  return null_answer();
}

Result<json> check_engine_version(Call&) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  return json(system_cmds::engine_schema_is_current(
      conn.value().get(), database::current_locations().fts_index_dir / "meta.json", legacy_marker_file()));
}

// ---- directory tree ----

json tree_node(const std::string& id, const std::string& name, std::optional<std::string> parent, json children,
               std::optional<std::string> i18n_key) {
  // Every node has the same five keys, with null for a missing parent or translation key, so the
  // reader need not test whether a key exists.
  return json{{"id", id},
              {"name", name},
              {"parent_id", parent ? json(*parent) : json(nullptr)},
              {"children", std::move(children)},
              {"i18n_key", i18n_key ? json(*i18n_key) : json(nullptr)}};
}

// The last component of a managed path, or the whole path for a root.
std::string display_name(const std::string& path) {
  // "/home/docs/" gives "docs". For "/" the loop stops at one character, the part after the slash
  // is empty, and the path itself is returned.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  return support::text::utf8_lossy(name.empty() ? path : name);
}

// One level of subdirectories; symbolic links are left out, unreadable entries skipped.
json subdirectories(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened sets ec, so the loop does not run and the level stays empty.
  // An error while moving on ends the loop but keeps the names found so far.
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link to a directory is not taken for one and
    // cannot lead the tree in a circle.
    const auto st = it->symlink_status(kind_ec);
    if (kind_ec || !fs::is_directory(st)) continue;
    names.push_back(it->path().filename().string());
  }
  std::stable_sort(names.begin(), names.end());  // byte order, a prefix first
  json out = json::array();
  std::string base = path;
  // Adds the slash only where it is missing: "/" with "etc" gives "/etc", not "//etc". The
  // children still carry the path as given for their parent_id, because that is the id of the node
  // above them.
  if (base.empty() || base.back() != '/') base += '/';
  for (const auto& n : names)
    out.push_back(tree_node(support::text::utf8_lossy(base + n), support::text::utf8_lossy(n), path, json::array(),
                            std::nullopt));
  return out;
}

Result<json> get_directory_tree(Call&) {
  auto dirs = db_ops::list_scan_directories();
  if (!dirs.ok()) return support::err(dirs.error());
  json children = json::array();
  for (const auto& d : dirs.value())
    children.push_back(tree_node(d.path, display_name(d.path), std::string("all"), subdirectories(d.path), std::nullopt));
  // Everything hangs below one made-up root with the id "all", which the managed directories name
  // as their parent. Each of them brings one level of subdirectories, whose own children stay
  // empty.
  return json::array({tree_node("all", "ROOT", std::nullopt, std::move(children), std::string("dir.root"))});
}

// ---- configuration ----

inline constexpr const char* kConfigInvalidKey = "CONFIG_INVALID_KEY";
inline constexpr const char* kConfigInvalidValue = "CONFIG_INVALID_VALUE";
inline constexpr const char* kConfigAutostartFailed = "CONFIG_AUTOSTART_FAILED";

// An unsigned 32-bit decimal with at most one leading '+'.
std::optional<std::uint32_t> parse_level(const std::string& text) {
  std::string_view t = text;
  // "+3" gives 3 and "007" gives 7, while "", "+", "++3" and "-1" are refused.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication by ten.
    // The 64-bit value therefore cannot overflow, however long the text is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Each branch checks the value and produces two things: the text to store and a function that puts
// the same value into the configuration in memory. The shared steps at the end then store and
// apply them. auto_start is the exception and returns early from its branch.
Result<json> update_config_item(Call& c) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  const std::string key = c.get_string("key");
  const std::string value = c.get_string("value");
  static const std::array<std::string_view, 7> kKeys = {"auto_start",       "close_to_tray",
                                                        "minimize_to_tray", "show_hidden_files_in_browser",
                                                        "display_language", "behavior_tracking_level",
                                                        "behavior_tracking_blacklist"};
  // The last branch below takes whatever is left to be the tracking blacklist. A key added to this
  // list therefore needs its own branch, or its value would be stored under the new key but
  // applied to the blacklist.
  if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return support::err(kConfigInvalidKey);

  std::string stored;
  std::function<void(config::AppConfig&)> apply;
  if (key == "auto_start" || key == "close_to_tray" || key == "minimize_to_tray" || key == "show_hidden_files_in_browser") {
    // Only these two spellings are accepted; "1" or "True" is an invalid value.
    if (value != "true" && value != "false") return support::err(kConfigInvalidValue);
    const bool on = value == "true";
    if (key == "auto_start") {
      // The system entry is the stored state: no settings row; the record mirrors it.
      auto backend = c.app().autostart();
      if (!backend) return support::err(kConfigAutostartFailed);
      VX_TRY(config_cmds::autostart::set_enabled(conn.value().get(), on, *backend));
      return null_answer();
    }
    stored = value;
    if (key == "close_to_tray") apply = [on](config::AppConfig& r) { r.close_to_tray = on; };
    if (key == "minimize_to_tray") apply = [on](config::AppConfig& r) { r.minimize_to_tray = on; };
    if (key == "show_hidden_files_in_browser") apply = [on](config::AppConfig& r) { r.show_hidden_files_in_browser = on; };
  } else if (key == "behavior_tracking_level") {
    auto level = parse_level(value);
    if (!level || *level > 3) return support::err(kConfigInvalidValue);
    // The number is stored in its plain form, so "+02" is kept as "2".
    stored = std::to_string(*level);
    apply = [v = *level](config::AppConfig& r) { r.behavior_tracking_level = v; };
  } else if (key == "display_language") {
    auto v = config::normalize_display_language(support::text::trim(value));
    if (!v) return support::err(kConfigInvalidValue);
    // What is stored and applied is the normalized form, not the text that was sent, so the row
    // and the record in memory agree.
    stored = *v;
    apply = [v = *v](config::AppConfig& r) { r.display_language = v; };
  } else {
    auto v = config::normalize_tracking_blacklist(value);
    if (!v) return support::err(kConfigInvalidValue);
    stored = *v;
    apply = [v = *v](config::AppConfig& r) { r.behavior_tracking_blacklist = v; };
  }
  // The row is written first. If that fails, the command ends here and the configuration in memory
  // keeps its old value.
  VX_TRY(config_cmds::persist_config_value(conn.value().get(), key, stored));
  VX_TRY(config::modify_current_config(apply));  // the row stays when the record's lock is poisoned
  // The tray's menu and tooltip follow the language; the setting stays when the shell refuses.
  if (key == "display_language") VX_TRY(tray::refresh_tray_texts(c.app()));
  return null_answer();
}

// ---- file types ----

Result<json> add_custom_file_type(Call& c) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  // A missing parent is passed on as an empty optional rather than as id 0.
  std::optional<std::int64_t> parent = c.has("parentId") ? std::optional(c.get_int("parentId")) : std::nullopt;
  auto id = config_cmds::add_custom_file_type(conn.value().get(), parent, c.get_string("name"));
  if (!id.ok()) return support::err(id.error());
  return json(id.value());
}

// Runs a change on a pooled connection, gives the connection back, then reloads the registry.
template <class F>
Result<json> change_file_types(F&& change) {
  {
    // The inner block gives this connection back before the next one is taken, so the function
    // does not hold two at once. If the change fails, it returns here and the registry is not
    // reloaded.
    auto conn = database::get_connection();
    if (!conn.ok()) return support::err(conn.error());
    VX_TRY(change(conn.value().get()));
  }
  // The registry reloads over a fresh connection: the change above has committed.
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  // Without the reload, lookups in the registry would go on using the mapping from before the
  // change.
  VX_TRY(ext_registry::load_cache(conn.value().get()));
  return null_answer();
}

Result<json> update_file_type(Call& c) {
  return change_file_types([&](support::sqlite::Connection& db) {
    return config_cmds::update_file_type(db, c.get_int("id"), c.get_string("newName"));
  });
}

Result<json> delete_file_type(Call& c) {
  return change_file_types([&](support::sqlite::Connection& db) { return config_cmds::delete_file_type(db, c.get_int("id")); });
}

Result<json> update_extension_mapping(Call& c) {
  std::vector<std::string> exts;
  // The list is read before any connection is taken. An entry that is not a string throws here,
  // with nothing changed yet.
  for (const auto& e : c.arg("extensions")) exts.push_back(e.get<std::string>());
  return change_file_types([&](support::sqlite::Connection& db) {
    return config_cmds::update_extension_mapping(db, c.get_string("tagName"), exts, c.get_string("iconType"));
  });
}

Result<json> reset_file_types(Call&) {
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  VX_TRY(config_cmds::reset_file_types(conn.value().get()));
  // Has to come after the reset, since the registry is filled from the rows the reset leaves
  // behind.
  VX_TRY(ext_registry::load_cache(conn.value().get()));
  return null_answer();
}

// Returns from the function around it when binding fails, so it can only be used where a Status is
// returned.
#define VX_BIND(fn, name, body) VX_TRY(fn(name, body))

}  // namespace

// The list is a static local, so the reference stays valid after the call. It is empty: no command
// is listed as pending.
const std::vector<PendingCommand>& pending_commands() {
  static const std::vector<PendingCommand> list = {
  };
  return list;
}

bool is_ui_setting_key(std::string_view key) {
  // Namespaces of settings that other subsystems own; a front-end key must not look like one.
  static constexpr std::array<std::string_view, 17> kOwned = {
      "config.",   "internal.", "auth.",      "mobile_access.", "storage_maintenance.", "scan.",
      "incoming.", "device.",   "analytics.", "ocr.",           "feedback.",            "updater.",
      "update.",   "system.",   "settings.",  "processing.",    "diagnostics."};
  // An empty key would be stored as the bare prefix "ui.".
  if (key.empty()) return false;
  // The dot is part of each prefix, so "scan.depth" is refused but "scanner" is allowed. The
  // array's size must equal its number of entries: a spare slot would be an empty text, which
  // every key begins with, and all keys would be refused.
  for (auto prefix : kOwned)
    if (key.substr(0, prefix.size()) == prefix) return false;
  return true;
}

// Binds the core commands, then the bodies of this file, then the groups that bring their own bind
// function. The first failure ends it and is returned, leaving the later commands unbound. A new
// body has to be added here, as nothing else makes it callable.
support::Status bind_all() {
  bind_core_commands();
  VX_BIND(bind_sync, "get_config", get_config);
  VX_BIND(bind_sync, "set_ui_setting", set_ui_setting);
  VX_BIND(bind_sync, "get_ui_setting", get_ui_setting);
  VX_BIND(bind_sync, "get_scan_directories", get_scan_directories);
  VX_BIND(bind_sync, "add_scan_exclusion", add_scan_exclusion);
  VX_BIND(bind_sync, "remove_scan_exclusion", remove_scan_exclusion);
  VX_BIND(bind_sync, "reset_scan_exclusions", reset_scan_exclusions);
  // The function is named differently from the command; callers use the name given here.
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
  VX_BIND(bind_sync, "get_scan_exclusions", get_scan_exclusions);
  VX_BIND(bind_sync, "evaluate_scan_path", evaluate_scan_path);
  VX_BIND(bind_sync, "get_all_category_tags", get_all_category_tags);
  VX_BIND(bind_sync, "set_window_theme", set_window_theme);
  VX_BIND(bind_sync, "hide_to_daemon", hide_to_daemon);
  VX_BIND(bind_sync, "get_auto_start_status", get_auto_start_status);
  VX_BIND(bind_sync, "get_drag_icon_path", get_drag_icon_path);
  VX_BIND(bind_sync, "invalidate_engine_version", invalidate_engine_version);
  VX_BIND(bind_async, "check_engine_version", check_engine_version);
  VX_BIND(bind_sync, "update_config_item", update_config_item);
  VX_BIND(bind_async, "get_directory_tree", get_directory_tree);
  VX_BIND(bind_sync, "add_custom_file_type", add_custom_file_type);
  VX_BIND(bind_sync, "update_file_type", update_file_type);
  VX_BIND(bind_sync, "delete_file_type", delete_file_type);
  VX_BIND(bind_sync, "get_scan_exclusion_settings", get_scan_exclusion_settings);
  VX_BIND(bind_sync, "update_extension_mapping", update_extension_mapping);
  VX_BIND(bind_sync, "reset_file_types", reset_file_types);
  // From here on each group binds its own names, and an error from any of them stops the rest in
  // the same way.
  VX_TRY(scanner_cmds::bind_scan_commands());
  VX_TRY(incoming_cmds::bind_incoming_commands());
  VX_TRY(scan_retry_cmds::bind_scan_retry_commands());
  VX_TRY(scanner_cmds::bind_maintenance_commands());
  VX_TRY(bind_system_commands());
  VX_TRY(search_cmds::bind_search_commands());
  VX_TRY(ocr_cmds::bind_ocr_commands());
  VX_TRY(preview_cmds::bind_preview_commands());
  VX_TRY(tag_cmds::bind_tag_commands());
  VX_TRY(file_cmds::bind_file_commands());
  VX_TRY(smart_folder_cmds::bind_smart_folder_commands());
  VX_TRY(duplicate_cmds::bind_duplicate_commands());
  VX_TRY(onboarding_cmds::bind_onboarding_commands());
  VX_TRY(desktop_cmds::bind_desktop_commands());
  VX_TRY(knowledge_cmds::bind_knowledge_commands());
  VX_TRY(code_cmds::bind_related_commands());
  VX_TRY(exclusion_settings_cmds::bind_exclusion_settings_commands());
  VX_TRY(diagnostic_cmds::bind_diagnostic_commands());
  VX_TRY(account_cmds::bind_account_commands());
  VX_TRY(trust_cmds::bind_trust_commands());
  VX_TRY(mobile_access_cmds::bind_mobile_access_commands());
  // Reached only when every bind that reports a status has succeeded, so this line in the log
  // confirms a full command table.
  VX_INFO(kTarget, "[COMMAND] Command bodies bound");
  return {};
}

}  // namespace tessaro_lib::commands
