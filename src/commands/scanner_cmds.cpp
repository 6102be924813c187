/*
 * Checks and adds managed directories, and starts scans through the coordinator held in the
 * managed state. An add runs in a fixed order: the path is made canonical and validated, its row
 * is written, then the watcher and the coordinator take up the new id. Once the row exists,
 * trouble with either is logged and the command still succeeds. The scan commands wait for the
 * coordinator's outcome and, when none arrives, read the end recorded for the job. The remaining
 * functions answer path questions, run the miner, read the dictionary version and order
 * recommendations.
 */
#include "commands/scanner_cmds.h"

#include "auth/account.h"

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "config/config.h"
#include "coordinator/coordinator.h"
#include "database/database.h"
#include "db_ops/directories.h"
#include "exclusion/scan_filter_switches.h"
#include "db_ops/exclusions.h"
#include "exclusion/exclusion_cache.h"
#include "platform/shell.h"
#include "scanner/busy_writes.h"
#include "scanner/sqlite_retry.h"
#include "config/runtime_paths.h"
#include "exclusion/gitignore.h"
#include "miner/engine/mine.h"
#include "miner/engine/runner.h"
#include "scanner/watcher/watcher.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner_cmds {

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::scanner_cmds";
using Answer = commands::Answer;
using support::Result;

// The cast is unchecked: what is registered under this kind must be a Coordinator. With nothing
// registered the result is null.
std::shared_ptr<coordinator::Coordinator> coordinator_of(commands::Call& c) {
  return std::static_pointer_cast<coordinator::Coordinator>(c.state(commands::kCoordinatorStateKind));
}

// Goes through the written text, so the field names are those of the shared JSON writer and are
// not repeated here.
Answer stats_json(const records::ScanStats& s) { return Answer::parse(support::json::write(s)); }

// The event carries no data, and a failed emit is dropped because the change it reports has
// already been made.
void emit_directory_changed(commands::Call& c) { (void)c.app().emit("directory-changed", "null"); }

// The shared body of both add commands; `confirmed_cover` also lets the new directory take the
// place of managed ones below it.
Result<Answer> add_directory(commands::Call& c, bool confirmed_cover) {
  // A relative path would be resolved against the program's working folder, which is no folder
  // the user chose.
  const std::string given = c.get_string("path");
  // "docs" is refused here, while an empty text or one of separators alone goes on to the checks
  // below.
  if (!given.empty() && given.front() != '/' && given.find_first_not_of("/\\") != std::string::npos)
    return support::err("ERROR_DIR_NOT_FOUND");
  // Checked as the folder the path names, the form it is kept in: through a link or "..", a system
  // folder or the program's own would pass under another name.
  const std::string path = db_ops::canonical_directory_path(given);
  VX_TRY(validate_new_scan_directory(path));
  // The add runs inside one level of the full-text daemon's pause, retried while the database
  // is busy; the pause ends whatever the outcome.
  // The directories a confirmed cover takes over are listed before the add deletes their rows.
  std::vector<std::string> covered;
  // Without a confirmed cover the list stays empty, and the unwatch loop further down does
  // nothing.
  if (confirmed_cover) {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    VX_TRY_ASSIGN(covered, db_ops::list_covered_directories(conn.get(), path));
  }
  namespace sr = scanner::sqlite_retry;
  // No return may come between this and the release below, or the pause would outlast the command.
  // The outcome is therefore kept in `id` and looked at only after the release.
  auto pause = sr::acquire_write_slot(sr::fts_pause_gate());
  auto id = sr::retry_on_busy_sqlite(
      "SCANNER", confirmed_cover ? "add scan directory with confirmed cover" : "add scan directory", [&] {
        return confirmed_cover ? db_ops::add_scan_directory_with_confirmed_cover(path) : db_ops::add_scan_directory(path);
      });
  sr::release_write_slot_shared(pause);
  if (!id.ok()) return support::err(id.error());
  // What phones were authorised for named the managed directories before this one.
  if (auto acc = c.service<auth::Account>(); acc.ok()) (*acc)->bump_identity_generation();
  auto watch_failed = [&](const std::string& why) {
    if (confirmed_cover) VX_WARN(kTarget, "[WATCHER] Failed to watch confirmed parent directory: {}", why);
    else VX_WARN(kTarget, "[WATCHER] Failed to watch new directory: {}", why);
  };
  if (auto watcher = c.app().service<scanner::watcher::WatcherManager>()) {
    // The watches of the covered directories go before the parent's is made, so that the same
    // files are not watched twice.
    for (const auto& p : covered) watcher->unwatch_directory(p);
    if (auto st = watcher->create_directory_watch(path, *id, /*initial_scan_queued=*/true); !st.ok()) watch_failed(st.error());
  } else {
    watch_failed("the watcher is not running");
  }
  if (auto coord = coordinator_of(c)) {
    // Adoption only starts the queued scan sooner. When it fails the job stays queued, so the new
    // id is still returned.
    if (auto st = coord->adopt_initial_scan(*id); !st.ok()) {
      if (confirmed_cover)
        VX_WARN(kTarget,
                "[SCANNER] Durable confirmed-cover initial scan remains queued after immediate adoption failed: "
                "dir_id={}, error={}",
                *id, st.error());
      else
        VX_WARN(kTarget, "[SCANNER] Durable initial scan remains queued after immediate adoption failed: dir_id={}, error={}",
                *id, st.error());
    }
  }
  emit_directory_changed(c);
  return Answer(*id);
}

// Answers with status "completed" and the stats, or with "queued", a job id and a reason; a
// refusal or a failed scan is an error. A started scan holds this call until its outcome arrives.
Result<Answer> scan_directory(commands::Call& c) {
  auto coord = coordinator_of(c);
  const int64_t dir_id = c.get_int("dirId");
  auto start = coord->request_manual_scan(dir_id);
  using K = coordinator::ManualScanStart::Kind;
  // Shared by a request queued at once and by one that turns out queued after the wait, so that
  // the caller sees one shape for both.
  auto queued = [](int64_t job, const std::string& reason) {
    Answer a;
    a["status"] = "queued";
    a["jobId"] = job;
    a["reasonCode"] = reason;
    return a;
  };
  if (start.kind == K::Refused) return support::err(start.text);
  if (start.kind == K::Queued) return queued(start.job_id, start.text);
  auto got = start.outcome->recv();
  coordinator::ManualOutcome out;
  if (got) {
    out = *got;
  } else {
    // The worker ended without an answer: the job's recorded end decides.
    auto res = coord->resolve_job(start.job_id);
    if (!res.ok()) return support::err(coordinator::normalize_scan_failure(res.error(), "durable directory resolution"));
    using R = scan_job_ledger::ScanJobResolution::Kind;
    // A job that was queued again goes on under another id, so the answer names the replacement
    // and not the job first started.
    if (res->kind == R::Completed) out = {coordinator::ManualOutcome::Kind::Completed, res->stats, 0, {}};
    else if (res->kind == R::Queued) out = {coordinator::ManualOutcome::Kind::Queued, {}, res->replacement_job_id, res->reason_code};
    else
      return support::err(coordinator::normalize_scan_failure(res->reason_code, "durable directory resolution"));
  }
  switch (out.kind) {
    case coordinator::ManualOutcome::Kind::Completed: {
      Answer a;
      a["status"] = "completed";
      a["stats"] = stats_json(out.stats);
      return a;
    }
    case coordinator::ManualOutcome::Kind::Queued:
      return queued(out.job_id, out.text);
    case coordinator::ManualOutcome::Kind::Failed:
      // Leaves the switch for the return below, which gives the failure's text as the error.
      break;
  }
  return support::err(out.text);
}

Result<Answer> scan_all_directories(commands::Call& c) {
  auto coord = coordinator_of(c);
  auto start = coord->request_scan_all();
  if (!start.started) return support::err(start.error);
  auto got = start.outcome->recv();
  // Starts as a failure because a Result needs some value; both branches below replace it or
  // return.
  Result<std::vector<records::ScanResult>> results = support::err("SCAN_JOB_FAILED");
  if (got) {
    results = std::move(*got);
  } else {
    auto r = coord->resolve_all_scan_job(start.job_id);
    if (!r.ok()) return support::err(coordinator::normalize_scan_failure(r.error(), "scan-all outer"));
    // The recorded results are normalised before use, so that the code after this treats them like
    // results received directly.
    results = coordinator::normalize_scan_all_results(std::move(r).value());
  }
  if (!results.ok()) return support::err(results.error());
  // The miner follows a full scan in the background; its failures are its own.
  if (config::current_config().knowledge.auto_mining_enabled)
    if (auto st = support::thread::spawn_detached("full-scan-miner", [] { run_miner_after_full_scan(true, true); });
        !st.ok())
      VX_WARN(kTarget, "[MINER] Failed to start the miner after the full scan: {}", st.error());
  Answer out = Answer::array();
  for (const auto& r : *results) out.push_back(Answer::parse(support::json::write(r)));
  return out;
}

}  // namespace

// The checks run in order and the first refusal decides the code. `path` is compared as given, so
// a caller resolves links and ".." first, as add_directory does.
support::Status validate_new_scan_directory(std::string_view path) {
  {
    // The block ends the use of the connection before the path and rule checks below.
    auto conn = database::get_connection();
    if (!conn.ok()) return support::err(conn.error());
    auto switches = db_ops::load_scan_filter_switches(conn->get());
    if (!switches.ok()) return support::err(switches.error());
    if (switches->ignore_network_paths && utils::path_utils::is_network_path(path))
      return support::err("ERROR_SYSTEM_DIR_NOT_ALLOWED");
    if (switches->ignore_removable_volumes && utils::path_utils::is_removable_volume(path))
      return support::err("ERROR_SYSTEM_DIR_NOT_ALLOWED");
  }
  // A bare root: "/" here, "\" in Windows text; a drive letter with a colon is a volume, not a root.
  std::string trimmed(path);
  const bool drive = trimmed.size() == 2 && std::isalpha(static_cast<unsigned char>(trimmed[0])) && trimmed[1] == ':';
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  std::size_t lead = 0;
  while (lead < trimmed.size() && (trimmed[lead] == '/' || trimmed[lead] == '\\')) ++lead;
  // Once trailing separators are gone, only a text made of nothing else has no characters left:
  // "///" becomes "" and is refused, as is an empty path, while "/home/" becomes "/home" with one
  // leading separator out of five characters and passes.
  if (!drive && lead == trimmed.size()) return support::err("ERROR_ROOT_DIR_NOT_ALLOWED");
  const std::string p(path);
  if (utils::path_utils::is_same_or_under(p, config::app_base_dir().string()))
    return support::err("ERROR_APP_DIR_NOT_ALLOWED");
  if (auto paths = config::try_runtime_paths(); paths.ok()) {
    for (const auto& dir : {paths->data, paths->logs, paths->diagnostics, paths->temp_update, paths->webview_profile})
      if (!dir.empty() && utils::path_utils::is_same_or_under(p, dir.string()))
        return support::err("ERROR_APP_DIR_NOT_ALLOWED");
  }
  if (!utils::path_utils::check_exclusion(p, utils::path_utils::PathKind::Directory).allowed)
    return support::err("ERROR_SYSTEM_DIR_NOT_ALLOWED");
  const auto filter = scanner::filter::build_scan_filter(p);
  const auto decision = scanner::gitignore::match_path(filter, p, scanner::gitignore::IsDir::Yes);
  // Looked at before `allowed`, so that rules which could not be evaluated are not reported as an
  // exclusion.
  if (decision.evaluation_error) return support::err("GITIGNORE_UNAVAILABLE");
  if (!decision.allowed) return support::err("ERROR_GITIGNORE_EXCLUDED");
  return {};
}

utils::path_utils::ScanPathDecision evaluate_scan_path(const std::string& path, const std::optional<std::string>& kind) {
  namespace fs = std::filesystem;
  using scanner::gitignore::IsDir;
  auto parent_or_self = [&] {
    const fs::path parent = fs::path(path).parent_path();
    // A bare name such as "a.txt" has no parent, so the path itself serves as the root.
    return parent.empty() ? path : parent.string();
  };
  IsDir is_dir = IsDir::Unknown;
  std::string root;
  if (kind == "directory") {
    is_dir = IsDir::Yes;
    root = path;
  } else if (kind == "file") {
    is_dir = IsDir::No;
    root = parent_or_self();
  } else {
    std::error_code ec;
    // With an error code given, a missing or unreadable path does not throw: it counts as no
    // directory and the parent is used. `is_dir` stays Unknown here, even for a directory found on
    // disk.
    root = fs::is_directory(path, ec) ? path : parent_or_self();
  }
  // The rule sources are reloaded from the database before the filter is built, so that the
  // decision follows the exclusions enabled now.
  scanner::gitignore::reload_rule_sources(db_ops::database_exclusion_sources().enabled_roots());
  const auto filter = scanner::filter::build_scan_filter(root);
  return scanner::gitignore::match_path(filter, path, is_dir);
}

bool knowledge_ui_enabled() { return config::current_config().knowledge.ui_enabled; }

void run_miner_after_full_scan(bool mine_new_words, bool aggregate_relations) {
  // The two steps are independent: a failed mining is logged and the aggregation still runs.
  if (mine_new_words)
    if (auto st = miner::engine::mine_new_words(); !st.ok())
      VX_ERROR(kTarget, "[MINER] Full scan triggered miner failed: {}", st.error());
  if (aggregate_relations) {
    auto conn = database::get_connection();
    if (!conn.ok()) return;
    miner::engine::aggregate_relations(conn->get());
  }
}

support::Result<int64_t> read_current_dict_version(support::sqlite::Connection& conn) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached("SELECT value FROM settings WHERE key = 'current_dict_version'"));
  VX_TRY_ASSIGN(const std::string text, support::sqlite::statement_query_row<std::string>(
                                            *st, {}, [](support::sqlite::Statement& r) { return r.get_text(0); }));
  // An optional sign, then digits only; anything else, or an overflow, reads as 0.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return int64_t{0};
  uint64_t v = 0;
  // The negative range reaches one further, to 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return int64_t{0};
    const auto d = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, so `v` cannot wrap. For the positive limit 9223372036854775807 and
    // v = 922337203685477580, a next digit 7 gives a bound equal to v and passes; an 8 gives a
    // bound one lower, and the text reads as 0.
    if (v > (limit - d) / 10) return int64_t{0};
    v = v * 10 + d;
  }
  // Negated while unsigned, because 2^63 has no positive int64_t form; the cast then yields the
  // lowest value.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

support::Status bind_scan_commands() {
  VX_TRY(commands::bind_async("add_scan_directory", [](commands::Call& c) { return add_directory(c, false); }));
  VX_TRY(commands::bind_async("add_scan_directory_with_confirmed_cover",
                              [](commands::Call& c) { return add_directory(c, true); }));
  VX_TRY(commands::bind_async("scan_directory", scan_directory));
  VX_TRY(commands::bind_async("scan_all_directories", scan_all_directories));
  return {};
}

std::uint8_t recommendation_source_rank(std::string_view source) {
  if (source == "desktop") return 0;
  if (source == "desktop_shortcut") return 1;
  if (source == "recent_activity") return 2;
  if (source == "content_scan") return 3;
  return 4;
}

bool recommendation_before(std::string_view source_a, double score_a, std::string_view source_b, double score_b) {
  const auto ra = recommendation_source_rank(source_a), rb = recommendation_source_rank(source_b);
  // The score counts only within one rank: "desktop" at 0.1 comes before "content_scan" at 0.9.
  // Equal rank and score give false both ways, as a sort's comparison must.
  return ra != rb ? ra < rb : score_a > score_b;
}

}  // namespace tessaro_lib::scanner_cmds
