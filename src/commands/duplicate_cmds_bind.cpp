// The command wrappers of the duplicate finder and of the Trash deletions.
#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/duplicate_cmds.h"
#include "commands/inputs.h"
#include "database/database.h"
#include "db_ops/files.h"
#include "duplicate_gate/duplicate_gate.h"
#include "events/events.h"
#include "platform/trash.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaro_lib::commands::duplicate_cmds {

namespace dc = duplicate_cache;
namespace dg = duplicate_gate;

namespace {

// The log target, with the same text as the one used by the build and page-by-page delete code, so
// a filter on it catches both.
constexpr const char* kTarget = "tessaro_lib::commands::duplicate_cmds";

// The record's own writer fixes the key order, and parsing into the ordered Answer keeps it.
// Assigning fields by hand here would create a second definition of each record's shape.
template <class R>
Answer record_answer(const R& r) {
  return Answer::parse(support::json::write(r));
}

// The fallback applies only when the argument is absent. An explicit 0 is passed on as 0, so a
// listing called with limit 0 asks for 0 rows rather than the default page size.
std::int64_t opt_int(const Call& c, std::string_view key, std::int64_t fallback) {
  return c.has(key) ? c.get_int(key) : fallback;
}

// A selection edit: one more shared writer inside the gate while the write connection is open.
template <class Op>
Result<Answer> shared_edit(Op&& op) {
  // The gate entry comes before the connection, and locals are destroyed in reverse order, so the
  // connection closes before the entry is released. Swapping these two lines would leave a write
  // connection open outside the gate. If the gate refuses entry, nothing has been opened and op
  // never runs.
  VX_TRY_ASSIGN(auto entry, dg::begin_shared(dg::process_gate()));
  VX_TRY_ASSIGN(auto conn, dc::open_write_connection());
  VX_TRY_ASSIGN(auto state, op(conn));
  return record_answer(state);
}

Result<Answer> get_duplicate_result_summary(Call&) {
  // The three read commands open a read connection and do not enter the gate; only the commands
  // that write do.
  VX_TRY_ASSIGN(auto conn, dc::open_read_connection());
  VX_TRY_ASSIGN(auto summary, dc::read_active_run(conn));
  return record_answer(summary);
}

Result<Answer> list_duplicate_groups(Call& c) {
  VX_TRY_ASSIGN(auto conn, dc::open_read_connection());
  // Without cursor and limit this asks for the first 50 groups from cursor 0; the file listing
  // below defaults to 100.
  VX_TRY_ASSIGN(auto page, dc::list_groups(conn, c.get_int("resultId"), c.get_string("typeFilter"),
                                           opt_int(c, "cursor", 0), opt_int(c, "limit", 50)));
  return record_answer(page);
}

Result<Answer> list_duplicate_group_files(Call& c) {
  VX_TRY_ASSIGN(auto conn, dc::open_read_connection());
  VX_TRY_ASSIGN(auto page, dc::list_group_files(conn, c.get_int("resultId"), c.get_string("groupHash"),
                                                opt_int(c, "cursor", 0), opt_int(c, "limit", 100)));
  return record_answer(page);
}

Result<Answer> clear_duplicate_selection(Call& c) {
  return shared_edit([&](sql::Connection& conn) { return dc::clear_selection(conn, c.get_int("resultId")); });
}

Result<Answer> set_duplicate_group_keep_file(Call& c) {
  return shared_edit([&](sql::Connection& conn) {
    return dc::set_group_keep_file(conn, c.get_int("resultId"), c.get_string("groupHash"), c.get_int("keepFileId"));
  });
}

Result<Answer> toggle_duplicate_file_selection(Call& c) {
  return shared_edit(
      [&](sql::Connection& conn) { return dc::toggle_file_selection(conn, c.get_int("resultId"), c.get_int("fileId")); });
}

Result<Answer> apply_duplicate_retention_rule(Call& c) {
  return shared_edit([&](sql::Connection& conn) {
    return dc::apply_retention_rule(conn, c.get_int("resultId"), c.get_string("typeFilter"), c.get_string("rule"));
  });
}

Result<Answer> apply_duplicate_group_retention_rule(Call& c) {
  return shared_edit([&](sql::Connection& conn) {
    return dc::apply_group_retention_rule(conn, c.get_int("resultId"), c.get_string("groupHash"), c.get_string("rule"));
  });
}

Result<Answer> rebuild_duplicate_results(Call& c) {
  // The guard has to stay a named local: it holds the exclusive entry until the function returns,
  // which covers candidate loading, hashing, and activating or discarding the run.
  VX_TRY_ASSIGN(auto guard, dg::begin_exclusive(dg::process_gate(), dg::DuplicateWriteKind::results_update));
  platform::Shell& app = c.app();
  // Capturing the shell by reference works because the rebuild calls the sink synchronously from
  // its own thread, never from its reading threads. Values start at 0.1 and run from 0.2 upward
  // while comparing: bucket 5 of 10 reports 5 / 10 * 0.8 + 0.2 = 0.6. The final report is 1.0.
  const ProgressSink progress = [&app](std::string_view stage, double value, const std::string& message) {
    Answer payload = {{"stage", stage}, {"progress", value}, {"message", message}};
    (void)events::emit_app_event_with_payload(app, "dedup-progress", payload);  // a failed emit is ignored
  };
  VX_TRY_ASSIGN(auto summary, rebuild_duplicate_results_blocking(progress));
  return record_answer(summary);
}

Result<Answer> delete_selected_duplicates(Call& c) {
  const std::int64_t result_id = c.get_int("resultId");
  const bool shortcuts = c.get_bool("replaceWithShortcut");
  // The Trash service is looked up before the gate is taken, so a call that cannot delete anything
  // never holds up other writers.
  VX_TRY_ASSIGN(auto trash, c.service<platform::Trash>());
  VX_TRY_ASSIGN(auto guard, dg::begin_exclusive(dg::process_gate(), dg::DuplicateWriteKind::cleanup));
  VX_TRY_ASSIGN(auto result, delete_selected_duplicates_blocking(*trash, result_id, shortcuts));
  return record_answer(result);
}

// The shared steps of the two Trash commands: resolve, move, settle on one pooled connection.
Result<Answer> delete_resolved(platform::Trash& trash, std::vector<DeletionEntry> entries, bool shortcuts, SettleLog log,
                               const char* done_line) {
  // Files move first and rows are settled afterwards, because only the entries in moved.moved may
  // have their rows changed. The three counts in the answer come from this move alone; settling
  // does not alter them.
  auto moved = move_entries_to_trash(trash, entries, shortcuts);
  {
    // The inner block gives the pooled connection back before the logging and the answer.
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    (void)settle_deleted_entries(conn.get(), moved.moved, log);
  }
  if (shortcuts)
    VX_INFO(kTarget, "{}deleted={}, shortcuts={}, failed={}", done_line, moved.deleted, moved.shortcut_created, moved.failed);
  else
    VX_INFO(kTarget, "{}deleted={}, failed={}", done_line, moved.deleted, moved.failed);
  Answer out = {{"deleted", moved.deleted}, {"shortcut_created", moved.shortcut_created}, {"failed", moved.failed}};
  return out;
}

// Has the same keys in the same order as the answer of delete_resolved, so callers see one shape
// whether or not there was work.
Answer zero_counts() { return Answer{{"deleted", 0}, {"shortcut_created", 0}, {"failed", 0}}; }

// The initializer is positional and must follow the field order of DeletionEntry. The shortcut
// target starts empty; only the replace command fills it in.
DeletionEntry entry_of(const db_ops::ResolvedFile& r) {
  return DeletionEntry{r.file_id, r.path, r.status, r.state_version, r.dir_id, std::nullopt};
}

Result<Answer> delete_files_to_trash(Call& c) {
  const auto ids = c.arg("fileIds").get<std::vector<std::int64_t>>();
  VX_INFO(kTarget, "[delete_files_to_trash] 收到请求，file_ids count: {}", ids.size());
  // An empty request succeeds here, before the service lookup, so it gets zero counts even when no
  // Trash is managed.
  if (ids.empty()) return zero_counts();
  VX_TRY_ASSIGN(auto trash, c.service<platform::Trash>());
  VX_TRY_ASSIGN(auto resolved, db_ops::resolve_file_infos(ids));
  std::vector<DeletionEntry> entries;
  // Entries come from the resolved rows, not from the requested ids: an id that yields no row gets
  // no entry and appears in none of the counts, failed included.
  for (const auto& r : resolved) entries.push_back(entry_of(r));
  return delete_resolved(*trash, std::move(entries), false, SettleLog::App, "[delete_files_to_trash] 完成，");
}

Result<Answer> delete_and_replace_with_shortcuts(Call& c) {
  VX_TRY_ASSIGN(auto ops, support::json::read_value<std::vector<ShortcutOp>>(c.arg("operations")));
  VX_INFO(kTarget, "[delete_and_replace_with_shortcuts] 收到请求，operations count: {}", ops.size());
  if (ops.empty()) return zero_counts();
  VX_TRY_ASSIGN(auto trash, c.service<platform::Trash>());
  std::vector<std::int64_t> ids;
  // Targets are keyed by id because the resolved rows are a separate list that need not line up
  // with the operations. For operations (7, "/a") and (7, "/b"), ids holds 7 twice while the map
  // holds only "/b".
  std::map<std::int64_t, std::optional<std::string>> targets;
  for (const auto& op : ops) {
    ids.push_back(op.file_id);
    targets[op.file_id] = op.target_path;  // a repeated id takes the later target
  }
  VX_TRY_ASSIGN(auto resolved, db_ops::resolve_file_infos(ids));
  std::vector<DeletionEntry> entries;
  for (const auto& r : resolved) {
    entries.push_back(entry_of(r));
    entries.back().target_path = targets[r.file_id];
  }
  return delete_resolved(*trash, std::move(entries), true, SettleLog::Silent, "[delete_and_replace_with_shortcuts] 完成，");
}

}  // namespace

// Each name must be in the command table with the matching mode. The first failure is returned at
// once, and bindings already made are not undone here.
Status bind_duplicate_commands() {
  VX_TRY(bind_sync("get_duplicate_result_summary", get_duplicate_result_summary));
  VX_TRY(bind_sync("list_duplicate_groups", list_duplicate_groups));
  VX_TRY(bind_sync("list_duplicate_group_files", list_duplicate_group_files));
  VX_TRY(bind_sync("clear_duplicate_selection", clear_duplicate_selection));
  VX_TRY(bind_sync("set_duplicate_group_keep_file", set_duplicate_group_keep_file));
  VX_TRY(bind_sync("toggle_duplicate_file_selection", toggle_duplicate_file_selection));
  VX_TRY(bind_sync("apply_duplicate_retention_rule", apply_duplicate_retention_rule));
  VX_TRY(bind_sync("apply_duplicate_group_retention_rule", apply_duplicate_group_retention_rule));
  // The rebuild and the deletions are bound as asynchronous because they hash or move files and
  // can take long; the bodies above only read or edit the cached result.
  VX_TRY(bind_async("rebuild_duplicate_results", rebuild_duplicate_results));
  VX_TRY(bind_async("delete_selected_duplicates", delete_selected_duplicates));
  VX_TRY(bind_async("delete_files_to_trash", delete_files_to_trash));
  VX_TRY(bind_async("delete_and_replace_with_shortcuts", delete_and_replace_with_shortcuts));
  return {};
}

}  // namespace tessaro_lib::commands::duplicate_cmds
