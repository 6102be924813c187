/*
 * Reads directory outcomes and the queue of scoped scan retries from the database.
 * DIRECTORY_OUTCOMES_SQL reduces the jobs, incomplete ranges and file state tasks of an enabled
 * directory to one outcome, which directory_ids_by_outcome() filters. The retry page and its total
 * share one FROM and WHERE clause, so they select the same kind of job, and stored reasons pass
 * through retry_display_code() on the way out. retry_now() is the function here that writes, and
 * it accepts fewer statuses than the page lists.
 */
#include "processing_status/results.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

namespace tessaro_lib::processing_status {
namespace sql = support::sqlite;

namespace {

// The order and types of these columns must match the read_columns list in list_retry_page(). A
// checkpoint phase in the payload wins over the job's phase column. The reason falls back from
// last_error to the payload's reason code and then to SCAN_PENDING, so it is never NULL.
constexpr const char* kRetryColumns =
    "SELECT j.id,j.normalized_path,COALESCE(j.scope,'subtree'),"
    "COALESCE(json_extract(j.payload_json,'$.scan_checkpoint.phase'),j.phase),j.status,"
    "COALESCE(j.last_error,json_extract(j.payload_json,'$.range_retry.reason_code'),'SCAN_PENDING'),"
    "j.next_run_at,j.retry_count";
// Used by both the page and the count, so a status added here changes the two together. The inner
// join drops jobs that have no directory row.
constexpr const char* kRetryClause =
    " FROM scan_jobs j JOIN scan_directories d ON d.id=j.dir_id"
    " WHERE d.enabled=1 AND j.kind='scoped_subtree_resync'"
    " AND j.status IN ('queued','running','stale','unreachable')";

// Looks for lock messages anywhere in the text and in any letter case, so "Error: Database is
// locked" matches.
bool is_busy_text(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view needle : {"database is locked", "database table is locked", "database busy", "database is busy"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

// A directory's job is its active one, else the newest full scan or resync that is of the current
// generation or still open. The chain follows handoffs from it to jobs of the same directory,
// going on only past settled jobs; UNION drops repeats, so a loop of handoffs ends. A root is
// unclean when a chained job is unsettled, has open file tasks or has errors its handed-over
// ranges don't cover: 3 errors with 2 ranges is unclean. CASE order matters: a running job, then
// an open scoped retry, wins over the job's final status.
const char* const DIRECTORY_OUTCOMES_SQL =
    "WITH handoffs AS MATERIALIZED (\n"
    "  SELECT r.job_id AS origin, r.successor_job_id AS next FROM scan_incomplete_ranges r\n"
    "   WHERE r.successor_job_id IS NOT NULL\n"
    "  UNION\n"
    "  SELECT CAST(json_extract(j.payload_json, '$.range_retry.origin_job_id') AS INTEGER), j.id FROM scan_jobs j\n"
    "   WHERE j.kind = 'scoped_subtree_resync' AND json_valid(j.payload_json)\n"
    "     AND json_extract(j.payload_json, '$.range_retry.origin_job_id') IS NOT NULL\n"
    "),\n"
    "dirs AS (\n"
    "  SELECT d.id AS dir_id, d.path AS path, d.last_scan_at AS last_scan_at,\n"
    "         COALESCE(d.active_scan_job_id, (SELECT j.id FROM scan_jobs j WHERE j.dir_id = d.id\n"
    "             AND j.kind IN ('directory_scan', 'directory_resync')\n"
    "             AND (j.generation = d.current_generation OR j.status IN ('queued','running','stale','unreachable'))\n"
    "             ORDER BY j.id DESC LIMIT 1)) AS job_id\n"
    "  FROM scan_directories d WHERE d.enabled = 1\n"
    "),\n"
    "chain(root, job) AS (\n"
    "  SELECT job_id, job_id FROM dirs WHERE job_id IS NOT NULL\n"
    "  UNION\n"
    "  SELECT c.root, h.next FROM chain c\n"
    "    JOIN scan_jobs cj ON cj.id = c.job AND cj.status IN ('completed_with_errors', 'succeeded', 'no_op')\n"
    "    JOIN handoffs h ON h.origin = c.job\n"
    "    JOIN scan_jobs nj ON nj.id = h.next AND nj.dir_id IS cj.dir_id\n"
    "),\n"
    "unclean AS (\n"
    "  SELECT DISTINCT c.root AS root FROM chain c JOIN scan_jobs j ON j.id = c.job\n"
    "   WHERE j.status NOT IN ('completed_with_errors', 'succeeded', 'no_op')\n"
    "      OR (j.status = 'completed_with_errors' AND (\n"
    "            NOT EXISTS (SELECT 1 FROM scan_incomplete_ranges r WHERE r.job_id = j.id)\n"
    "            OR EXISTS (SELECT 1 FROM scan_incomplete_ranges r WHERE r.job_id = j.id AND r.successor_job_id IS NULL)\n"
    "            OR COALESCE(CASE WHEN json_valid(j.payload_json) THEN COALESCE(\n"
    "                   json_extract(j.payload_json, '$.result.stats.errors'),\n"
    "                   json_extract(j.payload_json, '$.scan_checkpoint.stats.errors')) END, 0)\n"
    "               > (SELECT COUNT(*) FROM scan_incomplete_ranges r WHERE r.job_id = j.id)))\n"
    "      OR EXISTS (SELECT 1 FROM file_state_tasks ft WHERE ft.source_scan_job_id = j.id\n"
    "                  AND ft.status IN ('queued', 'running', 'stale', 'unreachable'))\n"
    "),\n"
    "statuses AS (\n"
    "  SELECT d.dir_id AS id, d.path AS path, d.last_scan_at AS last_scan_at,\n"
    "    CASE\n"
    "      WHEN j.status = 'running' THEN 'running'\n"
    "      WHEN (SELECT s.status FROM scan_jobs s WHERE s.dir_id = d.dir_id AND s.kind = 'scoped_subtree_resync'\n"
    "              AND s.status IN ('queued','running','stale','unreachable')\n"
    "              ORDER BY (s.status = 'running') DESC, s.id LIMIT 1) IS NOT NULL\n"
    "        THEN (SELECT s.status FROM scan_jobs s WHERE s.dir_id = d.dir_id AND s.kind = 'scoped_subtree_resync'\n"
    "              AND s.status IN ('queued','running','stale','unreachable')\n"
    "              ORDER BY (s.status = 'running') DESC, s.id LIMIT 1)\n"
    "      WHEN EXISTS (SELECT 1 FROM file_state_tasks ft WHERE ft.source_scan_job_id = j.id\n"
    "              AND (ft.status IN ('queued','running','stale')\n"
    "                   OR (ft.task_type = 'orphan_adoption' AND ft.status = 'unreachable'))) THEN 'queued'\n"
    "      WHEN EXISTS (SELECT 1 FROM file_state_tasks ft WHERE ft.source_scan_job_id = j.id\n"
    "              AND ft.status = 'unreachable') THEN 'completed_with_errors'\n"
    "      WHEN j.status = 'completed_with_errors'\n"
    "           AND EXISTS (SELECT 1 FROM scan_incomplete_ranges r WHERE r.job_id = j.id)\n"
    "           AND j.id NOT IN (SELECT root FROM unclean) THEN 'succeeded'\n"
    "      ELSE j.status END AS status\n"
    "  FROM dirs d LEFT JOIN scan_jobs j ON j.id = d.job_id\n"
    "),\n"
    "directory_outcomes AS (\n"
    "  SELECT id, path, last_scan_at, status,\n"
    "    CASE WHEN status IN ('succeeded', 'no_op') OR (status IS NULL AND last_scan_at IS NOT NULL) THEN 'complete'\n"
    "         WHEN status IN ('completed_with_errors', 'canceled') THEN 'partial'\n"
    "         WHEN status = 'failed' THEN 'failed'\n"
    "         ELSE 'pending' END AS outcome\n"
    "  FROM statuses\n"
    ")";

support::Result<std::vector<std::int64_t>> directory_ids_by_outcome(sql::Connection& conn, ResultOutcome outcome) {
  VX_TRY_ASSIGN(auto st, conn.prepare(std::string(DIRECTORY_OUTCOMES_SQL) +
                                      " SELECT id FROM directory_outcomes WHERE outcome=?1 ORDER BY id"));
  // ResultOutcome has just these two values, so complete and pending directories cannot be asked
  // for here.
  VX_TRY(st.bind(1, sql::Value(std::string(outcome == ResultOutcome::Partial ? "partial" : "failed"))));
  std::vector<std::int64_t> ids;
  for (;;) {
    // A failing step returns the error and drops the ids read so far; the caller never gets a
    // shortened list as a success.
    VX_TRY_ASSIGN(auto step, st.step());
    if (!step) break;
    VX_TRY_ASSIGN(auto id, st.get_i64(0));
    ids.push_back(id);
  }
  return ids;
}

// Maps stored text to a fixed set of codes, so raw error messages don't reach the view.
// "SCAN_ACCESS_DENIED" is kept, "GITIGNORE_X" becomes GITIGNORE_UNAVAILABLE, "database is locked"
// becomes SCAN_DATABASE_BUSY, and everything else, empty text included, becomes
// SCAN_IO_UNAVAILABLE.
std::string retry_display_code(std::string_view reason) {
  static constexpr std::array<std::string_view, 5> kShown = {"SCAN_PENDING", "SCAN_ACCESS_DENIED", "SCAN_CHECKPOINT_STALE",
                                                            "SCAN_PATH_UNAVAILABLE", "SCAN_METADATA_UNAVAILABLE"};
  // Whole strings are compared: a known code with more text after it is not kept and falls through
  // to the tests below.
  for (auto code : kShown)
    if (reason == code) return std::string(code);
  if (reason.substr(0, 10) == "GITIGNORE_") return "GITIGNORE_UNAVAILABLE";
  if (is_busy_text(reason)) return "SCAN_DATABASE_BUSY";
  return "SCAN_IO_UNAVAILABLE";
}

support::Result<records::ScanRetryPage> list_retry_page(sql::Connection& conn, std::uint32_t page,
                                                         std::uint32_t page_size) {
  if (page_size == 0 || page_size > 100) return support::err(kScanRetryPageInvalid);
  VX_TRY_ASSIGN(auto st, conn.prepare(std::string(kRetryColumns) + kRetryClause + " ORDER BY j.id LIMIT ?1 OFFSET ?2"));
  // Widened before the multiplication, because a large page number times the page size can exceed
  // 32 bits. Page 3 with 50 rows skips 150.
  const auto offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(page) * page_size);
  VX_TRY(st.bind(1, sql::Value(static_cast<std::int64_t>(page_size))));
  VX_TRY(st.bind(2, sql::Value(offset)));
  records::ScanRetryPage out;
  for (;;) {
    VX_TRY_ASSIGN(auto step, st.step());
    if (!step) break;
    records::ScanRetryItem item;
    // The extra parentheses keep the commas between the template arguments from splitting the
    // macro's arguments.
    VX_TRY_ASSIGN(auto row, (sql::read_columns<std::int64_t, std::string, std::string, std::string, std::string,
                                               std::string, std::int64_t, std::int64_t>(st)));
    auto& [id, path, scope, phase, status, reason, next, retries] = row;
    item.job_id = id;
    item.path = std::move(path);
    item.scope_kind = std::move(scope);
    item.phase = std::move(phase);
    item.status = std::move(status);
    item.reason_code = retry_display_code(reason);
    // Scoped rows keep seconds; the view reads milliseconds.
    item.next_retry_at = next < 100'000'000'000 ? next * 1000 : next;
    item.retry_count = retries;
    out.items.push_back(std::move(item));
  }
  // Counted apart from the page, so a page past the end has no items but still carries the total.
  VX_TRY_ASSIGN(auto total, count_pending_retries(conn));
  out.total = static_cast<std::uint64_t>(total);
  return out;
}

support::Result<std::int64_t> count_pending_retries(sql::Connection& conn) {
  return sql::query_i64(conn, std::string("SELECT COUNT(*)") + kRetryClause);
}

support::Status retry_now(sql::Connection& conn, std::int64_t job_id) {
  const auto t = std::time(nullptr);
  // The conditions sit in the UPDATE itself, so a job that started running after the page was read
  // is left alone. A missing retry_generation counts as 0 and becomes 1; 4 becomes 5.
  VX_TRY_ASSIGN(auto changed,
                conn.execute("UPDATE scan_jobs SET next_run_at=0,updated_at=?1,payload_json=json_set(payload_json,"
                             "'$.retry_generation',COALESCE(json_extract(payload_json,'$.retry_generation'),0)+1)"
                             " WHERE id=?2 AND kind='scoped_subtree_resync' AND status IN ('queued','stale','unreachable')"
                             " AND EXISTS(SELECT 1 FROM scan_directories d WHERE d.id=scan_jobs.dir_id AND d.enabled=1)",
                             {static_cast<std::int64_t>(t < 0 ? 0 : t), job_id}));
  // One code covers every refusal: an unknown id, another kind of job, a running or settled one,
  // or a disabled directory.
  if (changed != 1) return support::err(kScanRetryNotAvailable);
  return {};
}

}  // namespace tessaro_lib::processing_status
