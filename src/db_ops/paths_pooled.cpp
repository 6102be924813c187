// Pooled forms of the directory, file and exclusion-rule operations.
#include "database/database.h"
#include "database/locations.h"
#include "database/seed.h"
#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "exclusion/exclusion_cache.h"
#include "db_ops/exclusions.h"
#include "support/log.h"

namespace tessaro_lib::db_ops {
namespace {

// Runs f on a pooled connection held in `c` until f has returned. A failure to get one comes back
// as f's own return type, so f must return a Result or Status. Captures by reference are fine in
// the callers because f has finished before this returns.
template <class F>
auto with_pooled(F&& f) -> decltype(f(std::declval<Connection&>())) {
  auto c = database::get_connection();
  if (!c.ok()) return support::err(c.error());
  return f(c->get());
}

}  // namespace

// The overload without a Connection takes the lease and the one with it runs the query, so the
// inner call is not recursion. Dropping the argument `c` would make it call itself.
Result<std::vector<ScanDirectory>> list_scan_directories() {
  return with_pooled([](Connection& c) { return list_scan_directories(c); });
}
Result<std::optional<ScanDirectory>> get_scan_directory(int64_t id) {
  return with_pooled([id](Connection& c) { return get_scan_directory(c, id); });
}
Status touch_last_scan_at(int64_t id) {
  return with_pooled([id](Connection& c) { return touch_last_scan_at(c, id); });
}
// Differs from the confirmed-cover form below just in the last flag handed to
// insert_scan_directory.
Result<int64_t> add_scan_directory(std::string_view path) {
  return with_pooled([path](Connection& c) { return insert_scan_directory(c, path, false); });
}
Result<int64_t> add_scan_directory_with_confirmed_cover(std::string_view path) {
  return with_pooled([path](Connection& c) { return insert_scan_directory(c, path, true); });
}
Result<std::optional<std::string>> remove_scan_directory(int64_t id) {
  auto c = database::get_connection();
  if (!c.ok()) return support::err(c.error());
  return remove_scan_directory(c->get(), id);
}

// Returns the ids even when tag binding fails: the rows are already written by then, so a tag
// error is logged and not passed on.
Result<std::vector<int64_t>> batch_insert_files(const std::vector<ScannedFile>& files, int64_t dir_id,
                                                std::string_view source, std::optional<int64_t> scan_job_id,
                                                std::optional<int64_t> last_seen_at) {
  // An empty batch succeeds without taking a connection.
  if (files.empty()) return std::vector<int64_t>{};
  std::vector<int64_t> ids;
  {
    // The inner scope gives this connection back before the next is taken, so the call does not
    // hold two at once. The null tag connection leaves tag binding to the step below.
    auto c = database::get_connection();
    if (!c.ok()) return support::err(c.error());
    VX_TRY_ASSIGN(ids, batch_insert_files_on(c->get(), nullptr, files, dir_id, source, scan_job_id, last_seen_at));
  }
  // Tags go through a fresh connection after the batch connection went back.
  auto t = database::get_connection();
  if (!t.ok()) {
    VX_WARN("tessaro_lib::db_ops", "[DB] Failed to bind file type tags dynamically: {}", t.error());
  } else {
    auto bound = bind_file_type_tags(t->get(), files, ids);
    if (!bound.ok()) VX_WARN("tessaro_lib::db_ops", "[DB] Failed to bind file type tags dynamically: {}", bound.error());
  }
  return ids;
}

Result<std::vector<ResolvedFile>> resolve_file_infos(const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<ResolvedFile>{};
  return with_pooled([&ids](Connection& c) { return resolve_file_infos_on(c, ids); });
}

support::Result<std::vector<ScanExclusionRule>> load_scan_exclusions() {
  return with_pooled([](Connection& c) { return load_scan_exclusions(c); });
}
support::Result<int64_t> add_scan_exclusion(std::string_view pattern, std::string_view kind) {
  return with_pooled([&](Connection& c) { return add_scan_exclusion_rule(c, pattern, kind); });
}
support::Status remove_scan_exclusion(int64_t id) {
  return with_pooled([id](Connection& c) { return remove_scan_exclusion_rule(c, id); });
}
support::Status reset_scan_exclusions(std::string_view reset_type) {
  return with_pooled([&](Connection& c) { return reset_default_scan_exclusions(c, reset_type); });
}

support::Result<ScanFilterSwitches> get_scan_filter_switches() {
  return with_pooled([](Connection& c) { return load_scan_filter_switches(c); });
}

// Rules, switches and roots are callbacks that query the database each time they run, while the
// directories further down are copied once, when this is called.
utils::path_utils::ExclusionSources database_exclusion_sources() {
  utils::path_utils::ExclusionSources s;
  s.rules = [] { return load_scan_exclusions(); };
  s.switches = [] { return get_scan_filter_switches(); };
  // A failed read is passed on as an error, so it can't be mistaken for having no enabled
  // directories.
  s.enabled_roots = []() -> support::Result<std::vector<std::string>> {
    auto dirs = list_scan_directories();
    if (!dirs.ok()) return support::err(dirs.error());
    std::vector<std::string> roots;
    for (auto& d : dirs.value())
      if (d.enabled) roots.push_back(d.path);
    return roots;
  };
  // The runtime directories and the executable's directory as start-up installed them.
  const auto loc = database::current_locations();
  // Empty paths are left out, so an unset location does not become an entry.
  for (const auto& p : {loc.data_dir, loc.logs_dir, loc.diagnostics_dir, loc.temp_update_dir, loc.webview_profile_dir})
    if (!p.empty()) s.runtime_dirs.push_back(p.string());
  if (!loc.app_base_dir.empty()) s.app_base_dir = loc.app_base_dir.string();
  return s;
}

// "dir" clears default rules of directory and path scope, "ext" clears default file-extension
// rules, and any other value clears every default rule. Rows with another source are kept in all
// three cases.
support::Status reset_default_scan_exclusions(Connection& conn, std::string_view reset_type) {
  const char* sql = reset_type == "dir"
                        ? "DELETE FROM scan_exclusions WHERE source = 'default' AND scope IN ('directory','path')"
                    : reset_type == "ext"
                        ? "DELETE FROM scan_exclusions WHERE source = 'default' AND scope = 'file' AND match_kind = "
                          "'extension'"
                        : "DELETE FROM scan_exclusions WHERE source = 'default'";
  VX_TRY(conn.execute(sql));
  // Seeding has to follow the delete; in the other order the fresh defaults would be removed
  // again.
  VX_TRY(database::seed_default_exclusions(conn));
  return {};
}

}  // namespace tessaro_lib::db_ops

namespace tessaro_lib::scanner_cmds {
// The cache is refreshed only after a successful insert, because the refresh reads the rules back
// from the database and must find the new row there.
support::Result<int64_t> add_exclusion(std::string_view pattern, std::string_view exclusion_type) {
  auto id = db_ops::add_scan_exclusion(pattern, exclusion_type);
  if (id.ok()) utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  return id;
}
}  // namespace tessaro_lib::scanner_cmds
