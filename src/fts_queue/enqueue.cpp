// Statuses, sources and the front door of the queue: enqueue, removal upsert, the version-bump
// enqueue of a rescanned page and the re-analysis of one file.
#include <array>
#include <charconv>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "database/database.h"
#include "fts_queue/fts_queue.h"
#include "fts_queue/sql_parts.h"
#include "ocr/store.h"
#include "support/log.h"

namespace tessaro_lib::fts_queue {

int64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction of a second, so 1.9 s reads as 1.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}


// Unknown text is no error here: a caller cannot tell it from a stored pending status.
FtsTaskStatus parse_fts_task_status(std::string_view text) {
  return records::parse_task_status(text).value_or(FtsTaskStatus::Pending);
}

// A stored "scan_modified" outlives a requested "manual_reanalysis", but a requested
// "watcher_content_changed" replaces it, because both are content changes. With nothing stored,
// the requested source is taken as it is.
std::string merge_task_source(const std::optional<std::string>& stored, std::string_view requested) {
  auto content_change = [](std::string_view s) { return s == "watcher_content_changed" || s == "scan_modified"; };
  if (stored && content_change(*stored) && !content_change(requested)) return *stored;
  return std::string(requested);
}

// The same two reasons are spelled out in kReturnableDeletionReasonsSql for use inside statements;
// change both together, or the code and the SQL will disagree on which files may come back.
bool is_returnable_deletion(std::string_view reason) {
  return reason == "physical_missing" || reason == "scan_snapshot_missing";
}

namespace detail {
// Runs the statement to its end and maps column 0 to column 1 of each row, both read as integers.
// An error at a later row discards the rows already collected.
sql::SqlResult<std::unordered_map<int64_t, int64_t>> returned_rows(sql::Connection& conn, const std::string& sql,
                                                                   const sql::Params& params) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(sql));
  VX_TRY(st->bind_all(params));
  std::unordered_map<int64_t, int64_t> rows;
  for (;;) {
    VX_TRY_ASSIGN(bool row, st->step());
    if (!row) break;
    VX_TRY_ASSIGN(int64_t id, st->get_i64(0));
    VX_TRY_ASSIGN(int64_t second, st->get_i64(1));
    // emplace keeps the first value when an id comes up twice.
    rows.emplace(id, second);
  }
  return rows;
}

// Accepts one optional sign followed by decimal digits and nothing else: "+7" and "007" read as 7,
// while "", "-", "+-5", " 5" and "5x" give nullopt.
std::optional<int64_t> parse_i64_strict(std::string_view f) {
  bool neg = false;
  if (!f.empty() && (f.front() == '+' || f.front() == '-')) {
    neg = f.front() == '-';
    f.remove_prefix(1);
  }
  if (f.empty()) return std::nullopt;
  for (char c : f)
    if (c < '0' || c > '9') return std::nullopt;
  // The magnitude is read unsigned so that the smallest value reads too.
  uint64_t mag = 0;
  // With only digits left, the failure still possible here is a magnitude beyond 64 unsigned bits.
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), mag);
  if (ec != std::errc() || p != f.data() + f.size()) return std::nullopt;
  // 2^63, one more than INT64_MAX: a magnitude that is valid only with a minus sign.
  constexpr uint64_t kMinMag = uint64_t{1} << 63;
  if (neg) {
    if (mag > kMinMag) return std::nullopt;
    // The smallest value is answered on its own because its magnitude has no positive int64_t to
    // negate. "-9223372036854775808" gives INT64_MIN, and one further down gives nullopt.
    return mag == kMinMag ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}
}  // namespace detail

// "120:1700000000:7" and "120:1700000000:7:x" both give 7; "120:1700000000" has no third field and
// gives nullopt, as does a third field that is not a plain number.
std::optional<int64_t> hash_dict_version(std::string_view hash) {
  // The third ':' field; a fourth does not matter.
  size_t a = hash.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = hash.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view f = hash.substr(b + 1);
  // Without a fourth field, find answers npos and substr then takes the whole rest.
  return detail::parse_i64_strict(f.substr(0, f.find(':')));
}

// Stricter than hash_dict_version about the shape: a third ':' rejects the hash here. The last
// part is not looked at, so a match says nothing about the dictionary version. As an unreadable
// part counts as 0, "x:1700000000:7" matches a file of size 0 with that time.
bool stored_text_matches(std::string_view hash, int64_t size, int64_t modified_at) {
  const size_t a = hash.find(':');
  if (a == std::string_view::npos) return false;
  const size_t b = hash.find(':', a + 1);
  if (b == std::string_view::npos || hash.find(':', b + 1) != std::string_view::npos) return false;
  const int64_t s = detail::parse_i64_strict(hash.substr(0, a)).value_or(0);
  const int64_t m = detail::parse_i64_strict(hash.substr(a + 1, b - a - 1)).value_or(0);
  return s == size && m == modified_at;
}

// Each thread seeds its own generator at its first call, so drawing an id takes no lock. Both
// 64-bit draws are padded with zeros to 16 digits, which keeps the length at 32 even for small
// numbers.
std::string new_claim_id() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }()};
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

namespace {

// A missing row and a row whose source is NULL both come back as nullopt, and merge_task_source
// treats them alike. It has to run before the upsert, which overwrites the column.
Result<std::optional<std::string>> stored_source(sql::Connection& conn, int64_t file_id) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached("SELECT source FROM file_fts_tasks WHERE file_id = ?1"));
  VX_TRY(st->bind_all({file_id}));
  VX_TRY_ASSIGN(bool row, st->step());
  if (!row) return std::optional<std::string>();
  VX_TRY_ASSIGN(auto s, st->get_opt_text(0));
  return s;
}

// The statuses under which a claim is kept. SQLite evaluates every right-hand side of the update
// against the row as it was, so the new status does not affect the later CASE tests. A
// 'processing' row keeps claim and lease and gets dirty = 1; a 'done' row becomes 'pending' with
// dirty = 0 and no claim. The observed version moves forward in both cases. hash and attempt_id
// are not assigned, so an existing row keeps them.
#define VX_INFLIGHT "file_fts_tasks.status IN ('processing', 'committing', 'processing_delete')"
// The conflict assignments shared by the plain enqueue and the version-bump enqueue; the
// inserted values are named through `excluded`.
constexpr const char* kEnqueueConflict =
    "ON CONFLICT(file_id) DO UPDATE SET\n"
    "    status = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.status ELSE 'pending' END,\n"
    "    dirty = CASE WHEN " VX_INFLIGHT " THEN 1 ELSE 0 END,\n"
    "    claim_id = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.claim_id ELSE NULL END,\n"
    "    lease_owner = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_owner ELSE NULL END,\n"
    "    lease_expires_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_expires_at ELSE NULL END,\n"
    "    lease_heartbeat_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_heartbeat_at ELSE NULL END,\n"
    "    actor_dead_failures = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.actor_dead_failures ELSE 0 END,\n"
    "    dir_id = excluded.dir_id, updated_at = excluded.updated_at, source = excluded.source,\n"
    "    observed_file_state_version = excluded.observed_file_state_version,\n"
    "    metadata_visible_requested_at = excluded.metadata_visible_requested_at,\n"
    "    error = NULL, failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL,\n"
    "    metadata_visible_at = NULL, metadata_visible_state_version = NULL, scan_run_id = NULL";
#undef VX_INFLIGHT

}  // namespace

// The source is read and written by two statements, so the caller's transaction is what keeps
// another writer from changing it in between.
Status enqueue_task(sql::Connection& conn, int64_t file_id, int64_t dir_id, std::string_view source,
                    int64_t updated_at, int64_t observed_file_state_version) {
  VX_TRY_ASSIGN(auto stored, stored_source(conn, file_id));
  // The merge happens before the insert because the conflict clause takes excluded.source
  // unconditionally.
  std::string merged = merge_task_source(stored, source);
  // Never destroyed: an enqueue may still run on another thread while the process exits.
  static const std::string& kSql = *new std::string(
      std::string("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, error, source, dirty,\n"
                  "    observed_file_state_version, metadata_visible_at, metadata_visible_state_version,\n"
                  "    metadata_visible_requested_at, scan_run_id, claim_id, lease_owner, lease_expires_at,\n"
                  "    lease_heartbeat_at, actor_dead_failures)\n"
                  "VALUES (?1, ?2, '', ?3, 'pending', NULL, ?4, 0, ?5, NULL, NULL, ?3, NULL, NULL, NULL, NULL, NULL, 0)\n") +
      kEnqueueConflict);
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(kSql));
  // updated_at is bound once as ?3 and also serves as the time at which metadata visibility was
  // requested.
  VX_TRY(st->execute({file_id, dir_id, updated_at, merged, observed_file_state_version}));
  return {};
}

// Unlike a plain enqueue, this takes the row away from a content worker: a 'processing' or
// 'committing' row loses its claim id, so that worker's claim-fenced statements no longer match
// it. The source is replaced without merging, and dirty is cleared even on a 'processing_delete'
// row.
Status enqueue_delete_task(sql::Connection& conn, int64_t file_id, int64_t dir_id, int64_t now,
                           std::string_view source, int64_t state_version) {
#define VX_KEEP "file_fts_tasks.status = 'processing_delete'"
  // Cached: a cleanup queues one per removed row.
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(
      "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, dirty,\n"
      "                            observed_file_state_version, actor_dead_failures)\n"
      "VALUES (?1, ?2, '', ?3, 'pending_delete', ?4, 0, ?5, 0)\n"
      "ON CONFLICT(file_id) DO UPDATE SET\n"
      "    status = CASE WHEN " VX_KEEP " THEN 'processing_delete' ELSE 'pending_delete' END,\n"
      "    claim_id = CASE WHEN " VX_KEEP " THEN file_fts_tasks.claim_id ELSE NULL END,\n"
      "    lease_owner = CASE WHEN " VX_KEEP " THEN file_fts_tasks.lease_owner ELSE NULL END,\n"
      "    lease_expires_at = CASE WHEN " VX_KEEP " THEN file_fts_tasks.lease_expires_at ELSE NULL END,\n"
      "    lease_heartbeat_at = CASE WHEN " VX_KEEP " THEN file_fts_tasks.lease_heartbeat_at ELSE NULL END,\n"
      "    actor_dead_failures = CASE WHEN " VX_KEEP " THEN file_fts_tasks.actor_dead_failures ELSE 0 END,\n"
      "    dir_id = ?2, updated_at = ?3, source = ?4, observed_file_state_version = ?5, dirty = 0,\n"
      "    error = NULL, failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL"));
  VX_TRY(st->execute({file_id, dir_id, now, std::string(source), state_version}));
#undef VX_KEEP
  return {};
}

// {3, 7} gives "[3,7]" and an empty vector gives "[]", which json_each turns into no rows.
std::string json_id_array(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  out += "]";
  return out;
}

// Runs two dependent statements and opens no transaction, so the caller must supply one; otherwise
// a failure of the second would leave files with a raised version and no task for it. An id listed
// twice is still bumped once, since IN tests membership.
Status enqueue_with_state_bump(sql::Connection& conn, int64_t dir_id, int64_t now, std::chrono::nanoseconds& elapsed,
                               const std::vector<int64_t>& file_ids) {
  auto started = std::chrono::steady_clock::now();
  // The work sits in a lambda so that an early return from VX_TRY still passes through the time
  // accounting below.
  auto run = [&]() -> Status {
    const std::string ids = json_id_array(file_ids);
    // The bump must come first, because the insert reads state_version back from files: a file at
    // 4 goes to 5 and its task is queued for 5. Both statements must select the same files, or one
    // would be bumped without being queued. NOT INDEXED rules out secondary indexes but still
    // allows a lookup by rowid.
    VX_TRY_ASSIGN(auto bump, conn.prepare_cached(
                                 "UPDATE files NOT INDEXED SET state_version=state_version+1 "
                                 "WHERE id IN (SELECT value FROM json_each(?1)) AND managed_dir_id=?2 "
                                 "AND status='active' AND can_analyze=1"));
    VX_TRY_ASSIGN(int64_t n, bump->execute({ids, dir_id}));
    // No file qualified, so the insert with the same conditions would find none either.
    if (n == 0) return {};
    // No merge is needed, as the fixed source is itself a content change. The WHERE also keeps
    // SQLite's parser from reading ON CONFLICT as a join condition of the SELECT.
    static const std::string& kSql = *new std::string(
        std::string(
            "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, error, source, dirty,\n"
            "    observed_file_state_version, metadata_visible_at, metadata_visible_state_version,\n"
            "    metadata_visible_requested_at, scan_run_id, claim_id, lease_owner, lease_expires_at,\n"
            "    lease_heartbeat_at, actor_dead_failures)\n"
            "SELECT f.id, ?2, '', ?3, 'pending', NULL, 'watcher_content_changed', 0, f.state_version, NULL, NULL,\n"
            "    ?3, NULL, NULL, NULL, NULL, NULL, 0\n"
            "FROM files f WHERE f.id IN (SELECT value FROM json_each(?1)) AND f.managed_dir_id=?2\n"
            "    AND f.status='active' AND f.can_analyze=1\n") +
        kEnqueueConflict);
    VX_TRY_ASSIGN(auto up, conn.prepare_cached(kSql));
    VX_TRY(up->execute({ids, dir_id, now}));
    return {};
  };
  Status s = run();
  elapsed += std::chrono::steady_clock::now() - started;
  return s;
}

// Reads the file and its task, raises the version where needed and upserts the task, all in one
// transaction.
Status reanalyze_file(int64_t file_id, const std::function<void()>& wake_fts_daemon) {
  VX_TRY_ASSIGN(auto pooled, database::get_connection());
  sql::Connection& conn = pooled.get();
  // Immediate takes the write lock before the read, so the version, status and source read below
  // still hold when the upsert uses them.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  using Row = std::tuple<int64_t, std::optional<int64_t>, std::optional<std::string>, std::optional<std::string>, bool>;
  // The LEFT JOIN leaves status and source empty for a file without a task. The last column is
  // true only for a file that is not analysable and was let in by its image extension; a png with
  // can_analyze=1 counts as not an image here.
  VX_TRY_ASSIGN(
      Row row,
      sql::connection_query_row<Row>(
          conn,
          "SELECT f.state_version, COALESCE(f.managed_dir_id, t.dir_id), t.status, t.source, f.can_analyze=0 "
          "FROM files f LEFT JOIN file_fts_tasks t ON t.file_id = f.id "
          "WHERE f.id = ?1 AND f.status = 'active' AND (f.can_analyze=1 OR lower(f.extension) IN "
          "('png','jpg','jpeg','bmp','webp','tif','tiff','gif'))",
          {file_id}, [](sql::Statement& s) {
            return sql::read_row<Row, int64_t, std::optional<int64_t>, std::optional<std::string>,
                                 std::optional<std::string>, bool>(s);
          }));
  auto& [version, dir, status, source, is_image] = row;
  // Reached when neither the file nor its task names a directory.
  if (!dir) return support::err("FTS_MANAGED_DIR_MISSING");
  // Refusing removals here is what lets the in-flight test below leave out 'processing_delete'.
  if (status && (*status == "pending_delete" || *status == "processing_delete"))
    return support::err("FTS_REANALYZE_DELETE_IN_FLIGHT");
  int64_t task_version = version;
  if (is_image) {
    VX_TRY(conn.execute("UPDATE files SET state_version=state_version+1 WHERE id=?1", {file_id}));
    // Mirrors the increment made in SQL: a file read at 4 is now at 5, and the task must carry 5.
    // The write lock rules out a bump by another connection in between.
    task_version = version + 1;
  }
  int64_t now = unix_now();
  std::string merged = merge_task_source(source, "manual_reanalysis");
// Narrower than the test of the same name above, as removals were already turned away.
#define VX_INFLIGHT "file_fts_tasks.status IN ('processing', 'committing')"
  // Unlike kEnqueueConflict, a task in flight keeps the version it is working on, even when an
  // image's version was just raised; dirty = 1 records the new request. ?6 resets the metadata
  // visibility only for images, so other files keep what was already recorded.
  VX_TRY(conn.execute(
      "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, error, failure_code,\n"
      "    failure_state_version, failure_incident_id, source, dirty, observed_file_state_version, claim_id,\n"
      "    lease_owner, lease_expires_at, lease_heartbeat_at, actor_dead_failures)\n"
      "VALUES (?1, ?2, '', ?3, 'pending', NULL, NULL, NULL, NULL, ?5, 0, ?4, NULL, NULL, NULL, NULL, 0)\n"
      "ON CONFLICT(file_id) DO UPDATE SET\n"
      "    status = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.status ELSE 'pending' END,\n"
      "    dirty = CASE WHEN " VX_INFLIGHT " THEN 1 ELSE 0 END,\n"
      "    observed_file_state_version = CASE WHEN " VX_INFLIGHT
      " THEN file_fts_tasks.observed_file_state_version ELSE ?4 END,\n"
      "    claim_id = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.claim_id ELSE NULL END,\n"
      "    lease_owner = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_owner ELSE NULL END,\n"
      "    lease_expires_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_expires_at ELSE NULL END,\n"
      "    lease_heartbeat_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_heartbeat_at ELSE NULL END,\n"
      "    actor_dead_failures = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.actor_dead_failures ELSE 0 END,\n"
      "    metadata_visible_at = CASE WHEN ?6 THEN NULL ELSE file_fts_tasks.metadata_visible_at END,\n"
      "    metadata_visible_state_version = CASE WHEN ?6 THEN NULL ELSE file_fts_tasks.metadata_visible_state_version END,\n"
      "    dir_id = ?2, source = ?5, updated_at = ?3,\n"
      "    error = NULL, failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL",
      {file_id, *dir, now, task_version, merged, is_image}));
#undef VX_INFLIGHT
  // The commit precedes both wake-ups so that a woken worker can see the new row; if it fails,
  // neither is sent.
  VX_TRY(tx.commit());
  ocr::runtime::notify_work_available();
  // An empty function is accepted; calling it untested would throw.
  if (wake_fts_daemon) wake_fts_daemon();
  return {};
}

}  // namespace tessaro_lib::fts_queue
