#include "processing_status/processing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <utility>

#include "database/database.h"
#include "processing_status/results.h"
#include "support/log.h"

namespace tessaro_lib::processing_status {
namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::processing_status";

std::atomic<uint32_t> g_critical{0};
std::atomic<uint32_t> g_degraded{0};

const std::string kPrefix =
    "WITH input AS (\n"
    "  SELECT f.id AS id, f.filename AS filename, f.can_analyze AS can_analyze,\n"
    "         COALESCE(lower(f.extension), '') AS ext,\n"
    "         COALESCE(t.observed_file_state_version = f.state_version, 0) AS current,\n"
    "         COALESCE(t.dirty, 0) AS dirty,\n"
    "         COALESCE(json_extract(o.native_state_json, '$.status'), t.status, 'pending') AS native,\n"
    "         COALESCE(t.status, 'pending') AS status,\n"
    "         COALESCE(t.source, '') AS source,\n"
    "         COALESCE(t.metadata_visible_state_version = f.state_version AND t.metadata_visible_at IS NOT NULL, 0)"
    " AS metadata,\n"
    "         o.file_id AS ocr_id,\n"
    "         COALESCE(o.file_version = f.state_version AND o.processing_version = s.processing_version, 0)"
    " AS ocr_current,\n"
    "         COALESCE(o.status, 'not_started') AS ocr_status,\n"
    "         k.enabled AS ocr_enabled,\n"
    "         COALESCE(o.retry_requested, 0) AS retry,\n"
    "         COALESCE(w.recognize, 0) AS demand,\n"
    "         CASE WHEN w.file_version = f.state_version AND w.epoch = k.epoch THEN w.projection ELSE 0 END"
    " AS projection,\n"
    "         COALESCE(o.file_version = f.state_version AND o.search_epoch = k.epoch AND o.staged_epoch IS NULL, 0)"
    " AS visible\n"
    "  FROM files f\n"
    "  LEFT JOIN file_fts_tasks t ON t.file_id = f.id\n"
    "  LEFT JOIN ocr_documents o ON o.file_id = f.id\n"
    "  LEFT JOIN ocr_work w ON w.file_id = f.id\n"
    "  CROSS JOIN ocr_schedule s CROSS JOIN ocr_settings k\n"
    "  WHERE f.status = 'active'\n"
    "),\n"
    "processing_outcomes AS (SELECT *,\n"
    "  CASE\n"
    "    WHEN can_analyze = 0 AND ext NOT IN ('png','jpg','jpeg','bmp','webp','tif','tiff','gif') THEN NULL\n"
    "    WHEN current = 0 OR dirty <> 0 THEN 'pending'\n"
    "    WHEN can_analyze <> 0 AND native = 'done' THEN 'complete'\n"
    "    WHEN ocr_enabled = 1 AND retry <> 0 THEN 'pending'\n"
    "    WHEN ocr_current <> 0 AND ocr_status IN ('success', 'partial') THEN 'complete'\n"
    "    WHEN can_analyze = 0 OR native = 'failed' THEN 'failed'\n"
    "    ELSE 'pending' END AS text_outcome,\n"
    "  CASE\n"
    "    WHEN ext NOT IN ('png','jpg','jpeg','bmp','webp','tif','tiff','gif','pdf','docx','pptx','xlsx') THEN NULL\n"
    "    WHEN ocr_current = 0 OR retry <> 0 OR demand <> 0 THEN 'pending'\n"
    "    WHEN ocr_status = 'success' THEN 'complete'\n"
    "    WHEN ocr_status IN ('partial', 'failed') THEN ocr_status\n"
    "    ELSE 'pending' END AS ocr_outcome,\n"
    "  CASE\n"
    "    WHEN current = 0 OR dirty <> 0 OR projection IN (1, 2) THEN 'pending'\n"
    "    WHEN projection = 3 THEN 'failed'\n"
    "    WHEN status = 'failed' THEN CASE WHEN metadata <> 0 AND visible <> 0 THEN 'complete' ELSE 'failed' END\n"
    "    WHEN metadata <> 0 AND (status = 'done' OR (can_analyze = 0 AND status = 'pending' AND source <> "
    "'ocr_projection'))\n"
    "         AND (ocr_id IS NULL OR visible <> 0) THEN 'complete'\n"
    "    ELSE 'pending' END AS search_outcome\n"
    "  FROM input)";

// The directory outcome rules are shared with the processing-status listings.
std::string directory_outcomes_query() {
  return std::string(processing_status::DIRECTORY_OUTCOMES_SQL) + "\nSELECT path,status,outcome FROM directory_outcomes";
}

// The few tasks at work lead the join, found by their status (CROSS JOIN keeps the order, INDEXED
// BY the index: statistics taken while every task was done make a status look like all rows), so
// that the report reads no more rows than there are tasks at work; led by the active files'
// partial index, the planner read every file (0.4 s at 800,000).
constexpr const char* kActiveTasks =
    "WITH active AS (\n"
    "  SELECT t.file_id AS id, f.filename AS filename,\n"
    "    (t.status = 'processing' AND f.can_analyze <> 0 AND t.source <> 'ocr_projection'\n"
    "     AND t.observed_file_state_version = f.state_version AND t.dirty = 0) AS text_active,\n"
    "    (t.status = 'committing' OR (t.status = 'processing' AND t.source = 'ocr_projection')) AS search_active\n"
    "  FROM file_fts_tasks t INDEXED BY idx_file_fts_status CROSS JOIN files f\n"
    "  WHERE t.status IN ('processing', 'committing') AND f.id = t.file_id AND f.status = 'active'\n"
    ")\n"
    "SELECT COUNT(*) FILTER (WHERE text_active),\n"
    "       (SELECT filename FROM active WHERE text_active ORDER BY id LIMIT 1),\n"
    "       COUNT(*) FILTER (WHERE search_active),\n"
    "       (SELECT filename FROM active WHERE search_active ORDER BY id LIMIT 1)\n"
    "FROM active";

const char* kScopedJoin =
    "FROM scan_jobs j JOIN scan_directories d ON d.id = j.dir_id WHERE d.enabled = 1 AND j.kind = "
    "'scoped_subtree_resync'";

struct ReportCache {
  std::mutex mu;
  std::optional<sql::Connection> conn;
  std::optional<ProcessingStatusReport> report;
  int64_t data_version = 0;
  int64_t built_at_ms = 0;
  uint64_t rebuilds = 0;
  uint64_t generation = 0;  // raised by every rebuild
};
ReportCache& cache() {
  static ReportCache c;
  return c;
}

int64_t monotonic_ms(const std::function<int64_t()>& clock) {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProcessingStage& stage_of(ProcessingStatusReport& r, std::string_view kind) {
  for (auto& s : r.tasks)
    if (s.kind == kind) return s;
  return r.tasks.front();
}

struct OcrSwitches {
  bool enabled = false, registration = false, projection = false;
};
support::Result<OcrSwitches> ocr_switches(sql::Connection& conn) {
  return sql::connection_query_row<OcrSwitches>(
      conn, "SELECT k.enabled,s.registration_complete,s.projection_complete FROM ocr_settings k,ocr_schedule s", {},
      [](sql::Statement& s) { return sql::read_row<OcrSwitches, bool, bool, bool>(s); });
}

// The directory outcomes into the scan stage; true when a scan is still busy.
support::Result<bool> count_directories(sql::Connection& conn, ProcessingStage* scan) {
  bool scan_busy = false;
  VX_TRY_ASSIGN(auto st, conn.prepare(directory_outcomes_query()));
  for (;;) {
    VX_TRY_ASSIGN(auto step, st.step());
    if (!step) break;
    VX_TRY_ASSIGN(auto row, (sql::read_columns<std::string, std::optional<std::string>, std::string>(st)));
    const auto& [path, status, outcome] = row;
    const std::string s = status.value_or("");
    if (s == "running" || s == "queued" || s == "stale" || s == "unreachable") scan_busy = true;
    if (!scan) continue;
    if (outcome == "complete")
      ++scan->completed;
    else if (outcome == "partial")
      ++scan->partial;
    else if (outcome == "failed")
      ++scan->failed;
    else
      ++scan->pending;
    if (s == "running") {
      ++scan->active;
      if (!scan->current_item) scan->current_item = path;
    }
  }
  return scan_busy;
}

// The text, OCR and search counts of every active file: the one part of the report whose cost
// grows with the number of files. Each set is shown whole, with the completeness flags read
// after its last file.
struct FileCounts {
  uint64_t total = 0;
  ProcessingStage text, ocr, search;
  uint64_t generation = 0;  // the report generation the counts were asked for
  bool quiet = false;       // asked for when nothing was left to do
};

// Nothing left to do: no scan job open and every full-text task settled.
bool quiet_of(const ProcessingStatusReport& r) {
  const auto& scan = r.stage("scan");
  return !r.work_open && scan.active == 0 && scan.pending == 0;
}

// Files counted at a time: a range reads in some 40 ms at 800,000 files, where the whole table
// took 1.3 s, and a read transaction that long kept a walk's checkpoints from starting the log
// over while it wrote 100 MB a second (the log reached 330 MB).
constexpr int64_t kCountSpan = 25000;

// With `own_transactions` every range is read in a transaction of its own (the caller holds
// none); else all in the caller's. Each file is counted once, in its range's snapshot, so the
// counts still add up to their total.
support::Result<FileCounts> build_file_counts(sql::Connection& conn, bool own_transactions) {
  auto started = std::chrono::steady_clock::now();
  FileCounts fc;
  VX_TRY_ASSIGN(auto last, sql::query_i64(conn, "SELECT COALESCE(MAX(id), 0) FROM files"));
  // One pass over the range, each outcome worked out once a file: an outcome's counts are packed
  // into one sum, a 16-bit field per value (a range has fewer files than a field holds). Kept
  // aside and counted by value, they cost a fifth more.
  VX_TRY_ASSIGN(auto st,
                conn.prepare(kPrefix +
                             "\nSELECT COUNT(*),\n"
                             " SUM(CASE text_outcome WHEN 'complete' THEN 1 WHEN 'failed' THEN 65536"
                             " WHEN 'pending' THEN 4294967296 ELSE 0 END),\n"
                             " SUM(CASE ocr_outcome WHEN 'complete' THEN 1 WHEN 'partial' THEN 65536"
                             " WHEN 'failed' THEN 4294967296 WHEN 'pending' THEN 281474976710656 ELSE 0 END),\n"
                             " SUM(CASE search_outcome WHEN 'complete' THEN 1 WHEN 'failed' THEN 65536"
                             " WHEN 'pending' THEN 4294967296 ELSE 0 END)\n"
                             "FROM processing_outcomes WHERE id BETWEEN ?1 AND ?2"));
  // The top field's sum stays below the sign bit.
  static_assert(kCountSpan < 32768, "a range's count must fit a 15-bit field");
  // total; text complete, failed, pending; OCR complete, partial, failed, pending; search
  // complete, failed, pending.
  std::vector<uint64_t> v(11, 0);
  auto count_range = [&](int64_t lo) -> support::Status {
    st.reset();
    VX_TRY(st.bind_all({lo, lo + kCountSpan - 1}));
    VX_TRY(st.step());
    VX_TRY_ASSIGN(auto n, st.get_i64(0));
    v[0] += static_cast<uint64_t>(n);
    constexpr int kFields[] = {3, 4, 3};  // the text, OCR and search sums' values
    size_t at = 1;
    for (int col = 1; col <= 3; ++col) {
      VX_TRY_ASSIGN(auto packed, st.get_opt_i64(col));  // NULL over a range with no files
      const auto bits = static_cast<uint64_t>(packed.value_or(0));
      for (int f = 0; f < kFields[col - 1]; ++f) v[at++] += (bits >> (16 * f)) & 0xffff;
    }
    st.reset();
    return {};
  };
  // The switches and flags come from the last range's snapshot: a scan or an assessment that
  // began meanwhile leaves the counts incomplete.
  bool scan_busy = false;
  std::optional<OcrSwitches> sw;
  bool ocr_waiting = false;
  for (int64_t lo = 0;; lo += kCountSpan) {
    const bool final_range = lo + kCountSpan > last;
    std::optional<sql::Transaction> tx;
    if (own_transactions) {
      VX_TRY_ASSIGN(auto begun, sql::Transaction::begin(conn));
      tx.emplace(std::move(begun));
    }
    VX_TRY(count_range(lo));
    if (final_range) {
      VX_TRY_ASSIGN(sw, ocr_switches(conn));
      VX_TRY_ASSIGN(scan_busy, count_directories(conn, nullptr));
      if (!scan_busy && sw->registration) {
        VX_TRY_ASSIGN(ocr_waiting,
                      sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM ocr_work WHERE assessed_class = 0)"));
      }
    }
    if (tx) VX_TRY(tx->commit());
    if (final_range) break;
  }
  fc.total = v[0];
  fc.text.completed = v[1], fc.text.failed = v[2], fc.text.pending = v[3];
  fc.ocr.completed = v[4], fc.ocr.partial = v[5], fc.ocr.failed = v[6], fc.ocr.pending = v[7];
  fc.search.completed = v[8], fc.search.failed = v[9], fc.search.pending = v[10];
  fc.text.counts_complete = !scan_busy;
  if (scan_busy || !sw->registration) {
    fc.ocr.counts_complete = false;
    fc.search.counts_complete = false;
  } else {
    fc.ocr.counts_complete = !ocr_waiting;
    fc.search.counts_complete = sw->projection;
  }
  VX_DEBUG("processing_status_perf", "aggregate files={} elapsed_ms={}", fc.total,
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return fc;
}

// The report without its file counts: directories, active work and clean-up, all read through
// indexes or the few directory rows.
support::Result<ProcessingStatusReport> build_report(sql::Connection& conn, int64_t version) {
  ProcessingStatusReport r;
  for (const char* k : {"scan", "text", "ocr", "search"}) {
    ProcessingStage s;
    s.kind = k;
    s.unit = std::string_view(k) == "scan" ? "directories" : "files";
    r.tasks.push_back(std::move(s));
  }
  ProcessingStage& scan = stage_of(r, "scan");
  VX_TRY_ASSIGN(auto scopes, sql::query_i64(conn, std::string("SELECT COUNT(*) ") + kScopedJoin +
                                                      " AND j.status IN ('queued','running','stale','unreachable')"));
  scan.pending_scopes = static_cast<uint64_t>(scopes);
  VX_TRY_ASSIGN(auto sw, ocr_switches(conn));
  VX_TRY(count_directories(conn, &scan));
  if (scan.pending_scopes > 0) {
    auto cur = sql::query_text(conn, std::string("SELECT j.normalized_path ") + kScopedJoin +
                                         " AND j.status = 'running' ORDER BY j.id LIMIT 1");
    if (cur)
      scan.current_item = *cur;
    else if (!cur.error_info().is_no_rows() && cur.error_info().kind != sql::DbError::Kind::ColumnType)
      return std::move(cur).take_error();
  }
  {
    VX_TRY_ASSIGN(auto st, conn.prepare(kActiveTasks));
    VX_TRY(st.step());
    auto& text = stage_of(r, "text");
    auto& search = stage_of(r, "search");
    VX_TRY_ASSIGN(
        auto row,
        (sql::read_columns<std::int64_t, std::optional<std::string>, std::int64_t, std::optional<std::string>>(st)));
    const auto& [tn, tf, sn, sf] = row;
    text.active = static_cast<uint64_t>(tn);
    text.current_item = tf;
    search.active = static_cast<uint64_t>(sn);
    search.current_item = sf;
  }
  // Marks OCR switched off; the state words are set once the file counts are laid in.
  if (!sw.enabled) stage_of(r, "ocr").state = "disabled";
  VX_TRY_ASSIGN(
      auto cleanup,
      sql::query_i64(
          conn,
          "SELECT (SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending_delete','processing_delete'))"
          " + (SELECT COUNT(*) FROM file_fts_tasks t CROSS JOIN files f"
          "    WHERE t.status = 'committing' AND f.id = t.file_id AND f.status = 'deleted')"));
  r.index_cleanup_pending = static_cast<uint64_t>(cleanup);
  // The total comes from this snapshot whoever counts the outcomes: read through the active
  // files' partial index it costs a few milliseconds where the outcome counts cost seconds, and a
  // total that trailed the scan by a count or two read as files missing.
  VX_TRY_ASSIGN(auto total, sql::query_i64(conn, "SELECT COUNT(*) FROM files WHERE status = 'active'"));
  r.total_files = static_cast<uint64_t>(total);
  VX_TRY_ASSIGN(r.work_open, sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM file_fts_tasks WHERE status IN "
                                                   "('pending','processing','committing'))"));
  r.health = worker_availability();
  r.revision = version;
  r.refresh_failed = false;
  return r;
}

// Lays the file counts into a report and sets every stage's state word.
void apply_file_counts(ProcessingStatusReport& r, const FileCounts& fc) {
  const bool ocr_off = stage_of(r, "ocr").state == "disabled";
  auto lay = [&](const char* kind, const ProcessingStage& from) {
    auto& s = stage_of(r, kind);
    s.completed = from.completed, s.partial = from.partial, s.failed = from.failed, s.pending = from.pending;
    s.counts_complete = from.counts_complete;
  };
  lay("text", fc.text);
  lay("ocr", fc.ocr);
  lay("search", fc.search);
  for (auto& s : r.tasks) {
    s.processed = s.completed + s.partial + s.failed;
    s.state = s.active > 0 ? "running" : (s.pending == 0 && s.counts_complete ? "complete" : "waiting");
  }
  if (ocr_off) stage_of(r, "ocr").state = "disabled";
}

support::Status overlay(sql::Connection& conn, ProcessingStatusReport& r, const RuntimeSources& src) {
  OcrRuntimeSnapshot ocr_rt = src.ocr ? src.ocr() : OcrRuntimeSnapshot{};
  FtsRuntimeSnapshot fts_rt = src.fts ? src.fts() : FtsRuntimeSnapshot{};
  const OcrInFlight* current = nullptr;
  for (const auto& e : ocr_rt.in_flight)
    if (!e.finished) {
      current = &e;
      break;
    }
  auto& ocr = stage_of(r, "ocr");
  auto name_of = [&](int64_t id) -> support::Result<std::optional<std::string>> {
    auto n = sql::query_text(conn, "SELECT filename FROM files WHERE id=?1 AND status='active'", {id});
    if (n) return std::optional<std::string>(*n);
    if (n.error_info().is_no_rows()) return std::optional<std::string>();
    return std::move(n).take_error();
  };
  if (ocr.state != "disabled") {
    if (ocr_rt.state == "recognizing" || ocr_rt.state == "loading") {
      ocr.state = "running";
      if (ocr_rt.state == "loading") ocr.reason = "loading";
      if (current) {
        VX_TRY_ASSIGN(ocr.current_item, name_of(current->file_id));
      }
    } else if (ocr_rt.error) {
      if (ocr.pending == 0 && ocr.counts_complete) {
        ocr.state = "complete";
        ocr.reason.reset();
      } else {
        ocr.state = "waiting";
        ocr.reason = "runtime_error";
      }
    } else if (ocr_rt.state == "waiting" && ocr.pending > 0) {
      ocr.reason = "ordinary_first";
    }
  }
  const uint64_t reading = std::min(fts_rt.unclaimed_reading, fts_rt.unclaimed_in_flight);
  for (auto [k, n] : {std::pair<const char*, uint64_t>{"text", reading}, {"search", fts_rt.unclaimed_in_flight - reading}})
    if (n > 0) {
      auto& s = stage_of(r, k);
      s.active += n;
      s.state = "running";
    }
  bool ok = fts_rt.actor_healthy && !fts_rt.recovery_paused;
  for (const char* k : {"text", "search"}) {
    auto& s = stage_of(r, k);
    if (fts_rt.daemon_running && fts_rt.pause_locks == 0) {
      if (s.active > 0 && !ok) {
        s.state = "waiting";
        s.reason = "runtime_error";
      }
    } else {
      if (s.pending > 0) {
        s.state = "waiting";
        s.reason = "waiting";
      }
      if (!ok && s.active > 0) {
        s.state = "waiting";
        s.reason = "runtime_error";
      }
    }
  }
  auto& search = stage_of(r, "search");
  if (ocr.state == "disabled" && ocr_rt.error && !(search.pending == 0 && search.counts_complete)) {
    search.state = "waiting";
    search.reason = "runtime_error";
  }
  const char* kVisible =
      "SELECT f.filename FROM files f,ocr_settings k,ocr_schedule s WHERE f.id=?1 AND f.state_version=?2 AND "
      "f.status='active' AND k.enabled=1 AND k.epoch=?3 AND s.processing_version=?4";
  if (ocr.state == "running" && current) {
    VX_TRY_ASSIGN(auto e, sql::query_bool(
                              conn,
                              "SELECT EXISTS(SELECT 1 FROM files f,ocr_settings k,ocr_schedule s WHERE f.id=?1 AND "
                              "f.state_version=?2 AND f.status='active' AND k.enabled=1 AND k.epoch=?3 AND "
                              "s.processing_version=?4)",
                              {current->file_id, current->file_version, current->epoch, current->processing_version}));
    if (e) ocr.active_progress = current->progress;
  }
  r.health = worker_availability();
  if (src.ocr_resources) ocr.concurrency = src.ocr_resources();
  for (const auto& e : ocr_rt.in_flight) {
    if (e.finished) continue;
    auto n = sql::query_text(conn, kVisible, {e.file_id, e.file_version, e.epoch, e.processing_version});
    if (n)
      ocr.active_files.push_back({*n, e.progress});
    else if (!n.error_info().is_no_rows())
      return std::move(n).take_error();
  }
  return {};
}

nlohmann::ordered_json progress_json(const OcrProgress& p) {
  nlohmann::ordered_json j;
  j["file_id"] = p.file_id;
  j["processed"] = p.processed;
  j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
  j["failed"] = p.failed;
  return j;
}

// The publications' gate. Never destroyed: the trailing timer and a finished file count reach
// it from detached threads, which may still run while the process exits.
struct RefreshState {
  std::mutex mu;
  bool in_flight = false;
  int64_t last_start_ms = INT64_MIN / 2;
  // An urgent request that met a running publication: run once that one ends, since the running
  // one may have read the database before the change.
  std::function<void()> urgent_next;
  // A request that no publication started since has answered: it is run once the second is up
  // (by the one timer thread), so that the last change of a burst is published without a caller.
  bool wanted = false;
  bool timer_armed = false;
  // The latest request's publication: the timer and a finished file count run it again.
  std::function<void()> latest;
  // Shutdown: no publication starts any more; `idle` tells the waiter that the running one ended.
  bool closed = false;
  std::condition_variable idle;
};
RefreshState& refresh_state() {
  static auto* s = new RefreshState;
  return *s;
}

// Asks for a publication of the latest requester, as its own request would.
void publish_again() {
  auto& rs = refresh_state();
  std::function<void()> publish;
  {
    std::lock_guard lk(rs.mu);
    publish = rs.latest;
  }
  if (publish) request_refresh(std::move(publish));
}

// Raised by a change that ends a piece of work: the next report is rebuilt without waiting out
// the rest of the one-second window.
std::atomic<bool> g_changed{false};

}  // namespace

const ProcessingStage& ProcessingStatusReport::stage(std::string_view kind) const {
  for (const auto& s : tasks)
    if (s.kind == kind) return s;
  return tasks.front();
}

std::mutex g_detail_mu;
std::unordered_map<uint32_t, std::string> g_details;

void raise_worker_bit(bool critical, uint32_t bit, std::string detail) {
  if (!detail.empty()) {
    std::lock_guard lk(g_detail_mu);
    g_details[bit] = std::move(detail);
  }
  (critical ? g_critical : g_degraded).fetch_or(bit);
}
void clear_worker_bit(bool critical, uint32_t bit) {
  (critical ? g_critical : g_degraded).fetch_and(~bit);
  if (((g_critical.load() | g_degraded.load()) & bit) == 0) {
    std::lock_guard lk(g_detail_mu);
    g_details.erase(bit);
  }
}

WorkerHealth worker_availability() {
  uint32_t c = g_critical.load(), d = g_degraded.load();
  static const char* kCodes[] = {"LOG_FILE_UNAVAILABLE",         "BEHAVIOR_EVENT_LOG_WORKER_UNAVAILABLE",
                                 "BEHAVIOR_KNOWLEDGE_LOG_WORKER_UNAVAILABLE", "FILE_STATE_WORKER_UNAVAILABLE",
                                 "DEADLINE_SCHEDULER_UNAVAILABLE", "WATCHER_PATH_UNAVAILABLE",
                                 "WATCHER_MANAGER_UNAVAILABLE",  "WATCHER_BACKEND_UNAVAILABLE"};
  WorkerHealth h;
  std::lock_guard lk(g_detail_mu);
  for (int i = 0; i < 8; ++i)
    if ((c | d) & (1u << i)) {
      h.reason_codes.push_back(kCodes[i]);
      if (auto it = g_details.find(1u << i); it != g_details.end()) h.reason_details.emplace_back(kCodes[i], it->second);
    }
  h.level = c ? "critical" : d ? "degraded" : "healthy";
  return h;
}

std::string report_to_json(const ProcessingStatusReport& r) {
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
  auto opt_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  for (const auto& s : r.tasks) {
    nlohmann::ordered_json j;
    j["kind"] = s.kind;
    j["state"] = s.state;
    j["unit"] = s.unit;
    j["completed"] = s.completed;
    j["processed"] = s.processed;
    j["active_progress"] = s.active_progress ? progress_json(*s.active_progress) : nlohmann::ordered_json(nullptr);
    j["active_files"] = nlohmann::ordered_json::array();
    for (const auto& f : s.active_files) {
      nlohmann::ordered_json a;
      a["name"] = f.name;
      a["progress"] = progress_json(f.progress);
      j["active_files"].push_back(a);
    }
    if (s.concurrency) {
      nlohmann::ordered_json c;
      c["target"] = s.concurrency->target;
      c["adjusting"] = s.concurrency->adjusting;
      c["error"] = s.concurrency->error;
      j["concurrency"] = c;
    } else {
      j["concurrency"] = nullptr;
    }
    j["pending"] = s.pending;
    j["partial"] = s.partial;
    j["failed"] = s.failed;
    j["counts_complete"] = s.counts_complete;
    j["current_item"] = opt_text(s.current_item);
    j["reason"] = opt_text(s.reason);
    j["pending_scopes"] = s.pending_scopes;
    tasks.push_back(j);
  }
  nlohmann::ordered_json out;
  out["tasks"] = tasks;
  out["total_files"] = r.total_files;
  out["index_cleanup_pending"] = r.index_cleanup_pending;
  out["revision"] = r.revision;
  out["refresh_failed"] = r.refresh_failed;
  nlohmann::ordered_json h;
  h["level"] = r.health.level;
  h["reasonCodes"] = r.health.reason_codes;
  if (!r.health.reason_details.empty()) {
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    for (const auto& [code, text] : r.health.reason_details) details[code] = text;
    h["reasonDetails"] = details;
  }
  out["health"] = h;
  return out.dump();
}

namespace {

// The file counts' own state: built in the report's call while they are cheap, and on a thread
// of their own with a connection of their own once a build costs more than the call's budget,
// so that the scan stage and the active work never wait behind a count of every file.
struct FileCountState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<sql::Connection> conn;
  std::optional<FileCounts> counts;
  bool in_flight = false;
  // What the next count on the thread is for: the latest report generation that asked, and
  // whether nothing was left to do then; `hurry` ends a count's paced wait.
  uint64_t wanted_generation = 0;
  bool wanted_quiet = false;
  bool hurry = false;
  int64_t last_cost_ms = 0;
  // The end of the last count on its thread: the next waits a multiple of its cost, so that its
  // read transaction leaves the write-ahead log free to restart most of the time.
  std::optional<std::chrono::steady_clock::time_point> background_ended;
};
FileCountState& file_counts() {
  // Never destroyed: a build may still run on its thread while the process exits.
  static auto* s = new FileCountState;
  return *s;
}

support::Result<sql::Connection> open_report_connection() {
  VX_TRY(database::get_connection());
  // A count reads every file's row.
  VX_TRY_ASSIGN(auto conn, database::open_unmapped_connection());
  return conn;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// `not_before`: the pace's end; a count that waits it out still runs, so that the last change's
// counts are shown without a later call to ask for them. It counts for the latest report that
// asked by the time it starts.
void start_background_count(std::chrono::steady_clock::time_point not_before) {
  std::thread([not_before] {
    auto& fs = file_counts();
    uint64_t generation = 0;
    bool quiet = false;
    {
      std::unique_lock lk(fs.mu);
      fs.cv.wait_until(lk, not_before, [&] { return fs.hurry; });
      fs.hurry = false;
      generation = fs.wanted_generation;
      quiet = fs.wanted_quiet;
    }
    auto started = std::chrono::steady_clock::now();
    auto counted = [&]() -> support::Result<FileCounts> {
      if (!fs.conn) {
        VX_TRY_ASSIGN(auto opened, open_report_connection());
        fs.conn = std::move(opened);
      }
      return build_file_counts(*fs.conn, true);
    }();
    const bool ok = counted.ok();
    {
      std::lock_guard lk(fs.mu);
      if (ok) {
        counted->generation = generation;
        counted->quiet = quiet;
        fs.counts = std::move(*counted);
        fs.last_cost_ms = elapsed_ms(started);
      } else {
        // The earlier counts stay; the next report asks again.
        VX_WARN(kTarget, "[PROCESSING] file counts unavailable: {}", counted.error());
      }
      fs.background_ended = std::chrono::steady_clock::now();
      fs.in_flight = false;
      // Raised while this one counted: it is no reason for the next to skip its pace.
      fs.hurry = false;
    }
    fs.cv.notify_all();
    if (ok) publish_again();
  }).detach();
}

}  // namespace

void wait_for_file_counts() {
  auto& fs = file_counts();
  std::unique_lock lk(fs.mu);
  fs.cv.wait(lk, [&] { return !fs.in_flight; });
}

void reset_report_cache() {
  wait_for_file_counts();
  {
    auto& fs = file_counts();
    std::lock_guard lk(fs.mu);
    fs.conn.reset();
    fs.counts.reset();
    fs.hurry = false;
    fs.last_cost_ms = 0;
    fs.background_ended.reset();
  }
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.conn.reset();
  c.report.reset();
  c.rebuilds = 0;
  c.generation = 0;
}

uint64_t rebuild_count() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.rebuilds;
}

support::Result<ProcessingStatusReport> processing_status_report(const RuntimeSources& sources,
                                                                 const std::function<int64_t()>& clock,
                                                                 int64_t inline_count_budget_ms) {
  auto& c = cache();
  auto& fs = file_counts();
  std::lock_guard lk(c.mu);
  if (!c.conn) {
    VX_TRY_ASSIGN(auto opened, open_report_connection());
    c.conn = std::move(opened);
    c.report.reset();
  }
  VX_TRY_ASSIGN(auto v, sql::query_i64(*c.conn, "PRAGMA data_version"));
  int64_t now = monotonic_ms(clock);
  const bool changed = g_changed.exchange(false);
  if (!c.report || (c.data_version != v && (changed || now - c.built_at_ms >= 1000))) {
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(*c.conn));
    VX_TRY_ASSIGN(auto built, build_report(*c.conn, v));
    const uint64_t generation = c.generation + 1;
    // While counting is cheap the counts come from the same snapshot as the rest.
    bool count_here = false;
    {
      std::lock_guard fl(fs.mu);
      count_here = !fs.in_flight && (!fs.counts || fs.last_cost_ms < inline_count_budget_ms);
    }
    std::optional<FileCounts> counted;
    if (count_here) {
      auto started = std::chrono::steady_clock::now();
      VX_TRY_ASSIGN(auto fc, build_file_counts(*c.conn, false));
      fc.generation = generation;
      fc.quiet = quiet_of(built);
      std::lock_guard fl(fs.mu);
      fs.last_cost_ms = elapsed_ms(started);
      counted = std::move(fc);
    }
    VX_TRY(tx.commit());
    if (counted) {
      std::lock_guard fl(fs.mu);
      fs.counts = std::move(*counted);
    }
    ++c.rebuilds;
    c.generation = generation;
    c.report = std::move(built);
    c.data_version = v;
    // The window runs from the snapshot, not from the build's end: measured from the end, a
    // publication a second after the last one found the report "under a second old" and every
    // other one showed the database as it was two seconds before.
    c.built_at_ms = now;
  }
  ProcessingStatusReport report = *c.report;
  {
    std::lock_guard fl(fs.mu);
    // Counts older than the report are shown until newer ones are ready; each set is whole.
    // The pace keeps the log free while work goes on; once nothing is left to do the last count
    // starts at once, so that the end of the work shows without a paced wait.
    // While work goes on a count waits nine times its cost, as the full-text progress does: the
    // work's own publications start counts, and at twice their cost they took a third of a core.
    const bool quiet = quiet_of(report);
    auto not_before = std::chrono::steady_clock::now();
    if (!(quiet && !(fs.counts && fs.counts->quiet)) && fs.background_ended)
      not_before = std::max(not_before, *fs.background_ended +
                                            std::chrono::milliseconds((quiet ? 2 : 9) * fs.last_cost_ms));
    if (!fs.counts || fs.counts->generation != c.generation) {
      fs.wanted_generation = c.generation;
      fs.wanted_quiet = quiet;
      if (!fs.in_flight) {
        fs.in_flight = true;
        start_background_count(not_before);
      } else if (not_before <= std::chrono::steady_clock::now()) {
        // The end of the work does not wait out a pace taken while it went on.
        fs.hurry = true;
        fs.cv.notify_all();
      }
    }
    if (fs.counts) {
      apply_file_counts(report, *fs.counts);
    } else {
      FileCounts none;  // not counted yet: nothing may read as complete
      none.text.counts_complete = none.ocr.counts_complete = none.search.counts_complete = false;
      apply_file_counts(report, none);
    }
  }
  VX_TRY(overlay(*c.conn, report, sources));
  return report;
}

support::Watch<LatestReport>& latest_report() {
  static support::Watch<LatestReport> slot;
  return slot;
}

void record_report_result(support::Watch<LatestReport>& slot, const support::Result<ProcessingStatusReport>& result) {
  if (result.ok()) {
    slot.set(LatestReport(result.value()));
    return;
  }
  VX_WARN(kTarget, "[PROCESSING] status unavailable: {}", result.error());
  slot.modify([](LatestReport& v) {
    if (v && std::holds_alternative<ProcessingStatusReport>(*v)) {
      std::get<ProcessingStatusReport>(*v).refresh_failed = true;
    } else {
      v = std::string("PROCESSING_STATUS_UNAVAILABLE");
    }
    return true;
  });
}

void note_processing_change() { g_changed.store(true); }

namespace {

// Under the gate's lock. Every publication rebuilds the report when the database changed
// before it started: the report's own one-second window runs from the last build's clock read,
// a little after its publication's start, and would answer the held report to a publication
// started just past the gate's second. The gate keeps the pace.
void start_publication(RefreshState& rs, std::function<void()> publish) {
  rs.in_flight = true;
  rs.wanted = false;
  rs.last_start_ms = monotonic_ms({});
  note_processing_change();
  std::thread(std::move(publish)).detach();
}

// Under the gate's lock: at most one timer waits for the second to be up.
void arm_trailing(RefreshState& rs) {
  if (rs.timer_armed) return;
  rs.timer_armed = true;
  std::thread([&rs] {
    std::unique_lock lk(rs.mu);
    for (int64_t left; (left = rs.last_start_ms + 1000 - monotonic_ms({})) > 0;) {
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
      lk.lock();
    }
    rs.timer_armed = false;
    // A running one re-arms the timer when it ends.
    if (rs.closed || !rs.wanted || rs.in_flight || !rs.latest) return;
    start_publication(rs, rs.latest);
  }).detach();
}

}  // namespace

void request_refresh(std::function<void()> publish, bool urgent) {
  auto& rs = refresh_state();
  std::lock_guard lk(rs.mu);
  if (rs.closed) return;
  rs.latest = publish;
  if (rs.in_flight) {
    if (urgent) rs.urgent_next = std::move(publish);
    else rs.wanted = true;
    return;
  }
  if (!urgent && monotonic_ms({}) - rs.last_start_ms < 1000) {
    rs.wanted = true;
    arm_trailing(rs);
    return;
  }
  start_publication(rs, std::move(publish));
}

void publication_finished() {
  auto& rs = refresh_state();
  std::lock_guard lk(rs.mu);
  rs.in_flight = false;
  if (rs.closed) {
    rs.idle.notify_all();
    return;
  }
  if (rs.urgent_next) {
    start_publication(rs, std::exchange(rs.urgent_next, nullptr));
    return;
  }
  if (rs.wanted) arm_trailing(rs);
}

bool close_refresh(std::chrono::milliseconds timeout) {
  auto& rs = refresh_state();
  std::unique_lock lk(rs.mu);
  rs.closed = true;
  rs.urgent_next = nullptr;
  rs.wanted = false;
  return rs.idle.wait_for(lk, timeout, [&] { return !rs.in_flight; });
}

void reopen_refresh_for_testing() {
  auto& rs = refresh_state();
  std::lock_guard lk(rs.mu);
  rs.closed = false;
}

bool refresh_pending() {
  auto& rs = refresh_state();
  std::lock_guard lk(rs.mu);
  return rs.in_flight || rs.timer_armed;
}

const std::string& outcomes_prefix() { return kPrefix; }

std::string query_failed(std::string_view error) {
  VX_WARN(kTarget, "[PROCESSING] result query failed: {}", error);
  return "PROCESSING_STATUS_UNAVAILABLE";
}

namespace {
const char* column_of(ResultStage s) {
  switch (s) {
    case ResultStage::Text: return "text_outcome";
    case ResultStage::Ocr: return "ocr_outcome";
    case ResultStage::Search: return "search_outcome";
  }
  return "text_outcome";
}
}  // namespace

support::Result<std::optional<std::string>> load_outcome(sql::Connection& conn, int64_t file_id, ResultStage stage) {
  VX_TRY_ASSIGN(auto st,
                conn.prepare(kPrefix + " SELECT " + column_of(stage) + " FROM processing_outcomes WHERE id=?1"));
  VX_TRY(st.bind_all({file_id}));
  VX_TRY_ASSIGN(auto step, st.step());
  if (!step) return std::optional<std::string>();
  VX_TRY_ASSIGN(auto v, st.get_opt_text(0));
  return v;
}

support::Result<bool> query_file_outcomes(sql::Connection& conn, int64_t file_id) {
  VX_TRY_ASSIGN(
      auto r,
      sql::query_bool(
          conn, kPrefix + " SELECT EXISTS(SELECT 1 FROM processing_outcomes WHERE id=?1 AND search_outcome='complete')",
          {file_id}));
  return r;
}

support::Result<std::vector<FileRecord>> get_files_by_ids(sql::Connection& conn, const std::vector<int64_t>& ids) {
  // Well below SQLite's variable limit (32766 here, 999 in older builds).
  constexpr size_t kChunk = 500;
  std::unordered_map<int64_t, FileRecord> found;
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    size_t n = std::min(kChunk, ids.size() - start);
    std::string q =
        "SELECT id, path, filename, COALESCE(extension, ''), size, created_at, modified_at FROM files WHERE id IN (";
    sql::Params params;
    for (size_t i = 0; i < n; ++i) {
      q += i ? ",?" : "?";
      params.emplace_back(ids[start + i]);
    }
    q += ")";
    VX_TRY_ASSIGN(auto rows, sql::query_all<FileRecord>(conn, q, params, [](sql::Statement& s) {
                    return sql::read_row<FileRecord, std::int64_t, std::string, std::string, std::string, std::int64_t,
                                         std::int64_t, std::int64_t>(s);
                  }));
    for (auto& f : rows) found.emplace(f.id, std::move(f));
  }
  std::vector<FileRecord> out;
  for (int64_t id : ids)
    if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
  return out;
}

support::Result<FileListing> list_files_by_outcome(sql::Connection& conn, ResultStage stage, ResultOutcome outcome,
                                                   int32_t page, int32_t page_size, std::optional<std::string> sort_key,
                                                   bool ascending) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn));
  auto body = [&]() -> support::Result<FileListing> {
    int64_t size = page_size < 1 ? 0 : std::min<int32_t>(page_size, 10000);
    int64_t p = std::max<int32_t>(page, 1);
    int64_t offset = (p - 1) * size;
    if (offset > INT32_MAX) offset = INT32_MAX;
    const char* col = column_of(stage);
    const char* value = outcome == ResultOutcome::Partial ? "partial" : "failed";
    std::string sort = "f.modified_at";
    if (sort_key) {
      if (*sort_key == "path") sort = "f.path_pinyin";
      else if (*sort_key == "size") sort = "f.size";
      else if (*sort_key == "filename") sort = "f.filename_pinyin";
      else if (*sort_key == "created_at") sort = "f.created_at";
      else if (*sort_key == "modified_at") sort = "f.modified_at";
    }
    FileListing out;
    VX_TRY_ASSIGN(
        auto total,
        sql::query_i64(conn, kPrefix + " SELECT count(*) FROM processing_outcomes WHERE " + col + "=?1", {value}));
    out.total = static_cast<int32_t>(total);
    VX_TRY_ASSIGN(auto ids,
                  sql::query_all<int64_t>(
                      conn,
                      kPrefix + " SELECT f.id FROM processing_outcomes p JOIN files f ON f.id=p.id WHERE p." + col +
                          "=?1 ORDER BY " + sort + (ascending ? " ASC" : " DESC") + ",f.id ASC LIMIT ?2 OFFSET ?3",
                      {value, size, offset}, [](sql::Statement& s) { return s.get_i64(0); }));
    VX_TRY_ASSIGN(out.files, get_files_by_ids(conn, ids));
    return out;
  };
  VX_TRY_ASSIGN(FileListing listing, body());
  VX_TRY(tx.commit());
  return listing;
}

}  // namespace tessaro_lib::processing_status
