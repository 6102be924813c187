// The claim-fenced moves of a claimed task: committing, the claim-aware finish, requeue,
// failure, release, the pipeline's finish, removal commits and the claim guard.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "fts_queue/fts_queue.h"
#include "fts_queue/sql_parts.h"
#include "support/log.h"

namespace tessaro_lib::fts_queue {

using namespace detail;

namespace {
constexpr const char* kDeletePerf = "fts_delete_perf";

// Turns the row count of a fenced UPDATE into a verdict. The WHERE clause names file, claim and
// attempt, so a count of 0 means that the claim is no longer held in the form the caller expected,
// and becomes kStaleClaim; a database error passes through unchanged.
Status stale_unless_one(Result<int64_t> changed) {
  VX_TRY(changed);
  if (*changed != 1) return support::err(kStaleClaim);
  return {};
}

}  // namespace

namespace {
// The step from processing to committing, open to a holder whose lease is still running. The test
// is strict: with lease_expires_at 1000, a call at 999 passes and one at 1000 is stale. The
// heartbeat is stamped but the lease end stays where it was, and the count of actor deaths starts
// again at 0.
Status move_to_committing(sql::Connection& conn, const TaskClaim& claim) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(
                             "UPDATE file_fts_tasks SET status = 'committing', updated_at = ?1, lease_heartbeat_at = ?1, "
                             "actor_dead_failures = 0 WHERE file_id = ?2 AND claim_id = ?3 AND attempt_id = ?4 AND "
                             "status = 'processing' AND lease_expires_at > ?1"));
  return stale_unless_one(st->execute({unix_now(), claim.file_id, claim.claim_id, claim.attempt_id}));
}
}  // namespace

Status claim_committing(sql::Connection& conn, int64_t dir_id, const TaskClaim& claim) {
  VX_TRY(move_to_committing(conn, claim));
  VX_DEBUG(kLogTarget, "[FTS] Claimed committing for file_id={} in dir {}", claim.file_id, dir_id);
  return {};
}

// The batch form of claim_committing. The answer has one flag per claim at the same position, and
// a lost claim is a false there, not an error as in the single form. Changed rows are matched back
// by file id alone, so a run must not hold one file twice; that is why the file id is the key
// given for the splitting.
Result<std::vector<bool>> claims_to_committing(sql::Connection& conn, const std::vector<TaskClaim>& claims) {
  // The unary plus before status and lease_expires_at keeps SQLite from choosing an index on those
  // columns, so the other conditions lead the lookup.
  static const std::string kSql =
      std::string("UPDATE file_fts_tasks SET status = 'committing', updated_at = ?2, lease_heartbeat_at = ?2, "
                  "actor_dead_failures = 0 FROM ") +
      kBatchRows + " WHERE " + kBatchClaim + " AND +status = 'processing' AND +lease_expires_at > ?2 "
      "RETURNING file_id, attempt_id";
  std::vector<bool> moved(claims.size(), false);
  const int64_t now = unix_now();
  VX_TRY(for_each_distinct_run(claims.size(), [&](std::size_t i) { return claims[i].file_id; },
                               [&](std::size_t begin, std::size_t end) -> Status {
                                 nlohmann::json rows = nlohmann::json::array();
                                 for (std::size_t i = begin; i < end; ++i)
                                   rows.push_back({claims[i].file_id, claims[i].claim_id, claims[i].attempt_id});
                                 VX_TRY_ASSIGN(auto changed, returned_rows(conn, kSql, {rows.dump(), now}));
                                 for (std::size_t i = begin; i < end; ++i) moved[i] = changed.count(claims[i].file_id) == 1;
                                 return {};
                               }));
  return moved;
}

// Closes a processing task straight to done, without the committing step. It applies only if
// nothing moved meanwhile: the lease runs, dirty is 0, the file passes kFileUnchanged and the
// visible metadata is at the observed version. If one of these fails, the claim counts as stale
// and the row stays as it was.
Status finish_task_done(sql::Connection& conn, int64_t dir_id, const TaskClaim& claim, std::string_view hash) {
  const int64_t now = unix_now();
  // Immediate takes the write lock at the start, so the task row and files.dict_version change
  // together or not at all.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(
      int64_t changed,
      conn.execute(
          std::string("UPDATE file_fts_tasks SET status = 'done', hash = ?1, content_revision = ?2, dirty = 0, "
                      "error = NULL, failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL, ") +
              kClearClaim +
              ", updated_at = ?3 WHERE file_id = ?4 AND claim_id = ?5 AND attempt_id = ?6 AND status = 'processing' "
              "AND lease_expires_at > ?3 AND dirty = 0 AND " + kFileUnchanged +
              " AND metadata_visible_state_version = observed_file_state_version",
          {std::string(hash), kContentRevision, now, claim.file_id, claim.claim_id, claim.attempt_id}));
  if (changed != 1) {
    tx.rollback();
    return support::err(kStaleClaim);
  }
  if (auto v = hash_dict_version(hash))
    VX_TRY(conn.execute("UPDATE files SET dict_version = ?1 WHERE id = ?2", {*v, claim.file_id}));
  VX_TRY(tx.commit());
  VX_DEBUG(kLogTarget, "[FTS] Finalized claim-aware skip for file_id={} in dir {}", claim.file_id, dir_id);
  return {};
}

// Sends a claimed task back to pending in two cases: it was marked dirty while claimed, or it is a
// manual_rebuild whose file is still at the observed version. Otherwise the caller gets
// kStaleClaim. The source is read first because it is merged here and not in SQL; if the claim is
// gone, that read finds nothing and the UPDATE, fenced by the same claim, changes nothing.
Status requeue_claimed(sql::Connection& conn, const TaskClaim& claim) {
  const int64_t now = unix_now();
  std::optional<std::string> stored;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT source FROM file_fts_tasks WHERE file_id=?1 AND claim_id=?2 AND "
                                        "attempt_id=?3 AND status='processing'"));
    VX_TRY(st.bind_all({claim.file_id, claim.claim_id, claim.attempt_id}));
    VX_TRY_ASSIGN(bool row, st.step());
    if (row) {
      VX_TRY_ASSIGN(stored, st.get_opt_text(0));
    }
  }
  std::string merged = merge_task_source(stored, "manual_rebuild_retry");
  // SQLite evaluates the right-hand sides against the row as it was, so the CASE on dirty sees the
  // old value although dirty is cleared in the same statement. A dirty row keeps its stored
  // source; a clean one gets the merged text.
  return stale_unless_one(conn.execute(
      std::string("UPDATE file_fts_tasks SET status = 'pending', source = CASE WHEN dirty = 0 THEN ?5 ELSE source END, "
                  "dirty = 0, observed_file_state_version = ") +
          kActiveVersion +
          ", error = NULL, failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL, " +
          kClearClaim +
          ", updated_at = ?1 WHERE file_id = ?2 AND claim_id = ?3 AND attempt_id = ?4 AND status = 'processing' "
          "AND lease_expires_at > ?1 AND (dirty = 1 OR (source = 'manual_rebuild' AND observed_file_state_version = "
          "(SELECT f.state_version FROM files f WHERE f.id = file_fts_tasks.file_id)))",
      {now, claim.file_id, claim.claim_id, claim.attempt_id, merged}));
}

Result<bool> release_claim_pooled(const TaskClaim& claim) {
  VX_TRY_ASSIGN(auto pooled, database::get_connection());
  return release_claimed_task(pooled.get(), claim);
}

Result<bool> finish_claimed_tasks_pooled(const ClaimFinish& finish) {
  VX_TRY_ASSIGN(auto pooled, database::get_connection());
  return finish_claimed_tasks(pooled.get(), finish, std::nullopt);
}

Result<std::pair<std::string, std::string>> read_task_hash_status(sql::Connection& conn, int64_t file_id) {
  return sql::connection_query_row<std::pair<std::string, std::string>>(
      conn, "SELECT hash,status FROM file_fts_tasks WHERE file_id=?1", {file_id}, [](sql::Statement& s) {
        return sql::read_row<std::pair<std::string, std::string>, std::string, std::string>(s);
      });
}

// next_status is a wish: a dirty task, or one whose file no longer passes kFileUnchanged, goes to
// pending so that the newer state gets its turn. A task finished as done with dirty = 1 thus ends
// as pending with dirty = 0. The fence is claim and attempt, without the lease, in processing or
// committing. False means that no row matched.
Result<bool> finish_claimed_tasks(sql::Connection& conn, const ClaimFinish& finish,
                                  const std::optional<std::string>& error) {
  VX_TRY_ASSIGN(
      int64_t n,
      conn.execute(
          std::string("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' WHEN NOT ") +
              kFileUnchanged + " THEN 'pending' ELSE ?1 END, dirty = 0, observed_file_state_version = " +
              kActiveVersion + ", error = ?2, " + kClearClaim +
              ", updated_at = ?3 WHERE file_id = ?4 AND claim_id = ?5 AND attempt_id = ?6 AND status IN "
              "('processing', 'committing')",
          {std::string(task_status_text(finish.next_status)), error, unix_now(), finish.claim.file_id,
           finish.claim.claim_id, finish.claim.attempt_id}));
  return n > 0;
}

DbErrorClass classify_db_error(support::Error error) {
  // Errors from SQLite keep their primary code: BUSY and LOCKED are the busy ones.
  DbErrorClass c;
  c.kind = error.is_busy() ? DbErrorClass::Kind::Busy : DbErrorClass::Kind::Other;
  c.text = std::move(error.text);
  return c;
}

// If the task was marked dirty while claimed, the error is dropped: it goes back to pending and
// its observed version is renewed. Otherwise it becomes failed and keeps the observed version it
// failed at. The failure code, version and incident are cleared in both cases, so an earlier
// incident does not stay attached to this error.
Result<bool> mark_claimed_failed(sql::Connection& conn, const TaskClaim& claim, std::string_view error) {
  VX_TRY_ASSIGN(
      int64_t n,
      conn.execute(
          std::string("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' ELSE 'failed' END, "
                      "dirty = 0, observed_file_state_version = CASE WHEN dirty = 1 THEN ") +
              kActiveVersion +
              " ELSE observed_file_state_version END, error = CASE WHEN dirty = 1 THEN NULL ELSE ?1 END, "
              "failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL, updated_at = ?2, " +
              kClearClaim +
              " WHERE file_id = ?3 AND claim_id = ?4 AND attempt_id = ?5 AND status IN ('processing', 'committing') "
              "AND lease_expires_at > ?2",
          {std::string(error), unix_now(), claim.file_id, claim.claim_id, claim.attempt_id}));
  return n > 0;
}

// The position of each value is a contract with the SQL of as_read_rows, which unpacks these
// arrays; a reordering must be made in both. An absent hash is sent as JSON null, which differs
// from an empty string.
nlohmann::json detail::as_read_row(int64_t file_id, int64_t attempt_id, const UnclaimedTask& read,
                                   const std::optional<std::string>& hash) {
  return nlohmann::json::array({file_id, attempt_id, read.state_version, read.updated_at, read.source,
                                hash ? nlohmann::json(*hash) : nlohmann::json(),
                                std::string(task_status_text(read.read_status))});
}

// The string is allocated once and left in place, so no destructor runs at exit while another
// thread might still use it. The join confines the update to active files whose version differs
// from the one read, so a row with nothing to follow is not written.
const std::string& detail::follow_unclaimed_sql() {
  static const std::string& q = *new std::string(
      std::string("UPDATE file_fts_tasks SET status = 'pending', observed_file_state_version = f.state_version, "
                  "updated_at = ?2 FROM ") +
      detail::as_read_rows() + " JOIN files f ON f.id = k.k_file WHERE " + detail::kAsRead +
      " AND f.status = 'active' AND f.state_version <> k.k_version");
  return q;
}

// These rows have no claim to fence them. Instead a row must still be as it was read, and one
// changed since is left out, so the returned count can be smaller than the list.
Result<int64_t> count_unclaimed_actor_deaths(sql::Connection& conn, const std::vector<UnclaimedRow>& rows) {
  static const std::string& q = *new std::string(
      std::string("UPDATE file_fts_tasks SET actor_dead_failures = actor_dead_failures + 1 FROM ") + detail::as_read_rows() +
      " WHERE " + detail::kAsRead);
  if (rows.empty()) return int64_t{0};
  nlohmann::json j = nlohmann::json::array();
  for (const auto& r : rows) j.push_back(detail::as_read_row(r.file_id, r.attempt_id, r.read));
  return conn.execute(q, {j.dump()});
}

Result<bool> follow_unclaimed_file(sql::Connection& conn, int64_t file_id, int64_t attempt_id, const UnclaimedTask& read) {
  // Read first: almost every file is still at the version read, and an UPDATE that changes
  // nothing would take the write lock all the same.
  VX_TRY_ASSIGN(int64_t version,
                sql::query_i64(conn,
                               "SELECT COALESCE((SELECT state_version FROM files WHERE id = ?1 AND status = 'active'), ?2)",
                               {file_id, read.state_version}));
  // A file that is missing or not active yields the version read, by way of the COALESCE, and ends
  // here as well.
  if (version == read.state_version) return false;
  const nlohmann::json rows = nlohmann::json::array({detail::as_read_row(file_id, attempt_id, read)});
  VX_TRY_ASSIGN(int64_t n, conn.execute(detail::follow_unclaimed_sql(), {rows.dump(), unix_now()}));
  return n > 0;
}

// Gives a claim back without a verdict on the work. A task in processing_delete or committing
// returns to pending_delete if its file is still deleted, and to pending if the file has come
// back. The conditions inside the version subquery test the status held before this statement. A
// processing task whose file was deleted meanwhile finds no version there and keeps the observed
// one. An expired lease gives false.
Result<bool> release_claimed_task(sql::Connection& conn, const TaskClaim& claim) {
  VX_TRY_ASSIGN(
      int64_t n,
      conn.execute(
          std::string(
              "UPDATE file_fts_tasks SET\n"
              "  status = CASE WHEN status IN ('processing_delete', 'committing') AND EXISTS (SELECT 1 FROM files f\n"
              "      WHERE f.id = file_fts_tasks.file_id AND f.status IN ('deleted', 'pending_delete'))\n"
              "      THEN 'pending_delete' ELSE 'pending' END,\n"
              "  observed_file_state_version = COALESCE(\n"
              "      (SELECT f.state_version FROM files f WHERE f.id = file_fts_tasks.file_id AND (f.status = 'active'\n"
              "          OR (file_fts_tasks.status IN ('processing_delete', 'committing')\n"
              "              AND f.status IN ('deleted', 'pending_delete')))),\n"
              "      observed_file_state_version),\n"
              "  dirty = 0, error = NULL, failure_code = NULL, failure_state_version = NULL,\n"
              "  failure_incident_id = NULL, ") +
              kClearClaim +
              ", updated_at = ?1 WHERE file_id = ?2 AND claim_id = ?3 AND attempt_id = ?4 AND status IN "
              "('processing', 'committing', 'processing_delete') AND lease_expires_at > ?1",
          {unix_now(), claim.file_id, claim.claim_id, claim.attempt_id}));
  return n > 0;
}

// Fails the task with a code and an incident, so that task_status_detail can tell this failure
// from others by FTS_EXTRACTION_PANIC. The version stored beside the failure is the active file's
// current one; observed_file_state_version is brought up to the file's version whether the task
// fails or stays queued.
Status settle_extraction_panic(sql::Connection& conn, const TaskClaim& claim, int64_t state_version,
                               std::string_view incident_id) {
  // The task stays queued when it changed while claimed or its file is no longer active.
  static const std::string kKept = std::string("(dirty = 1 OR NOT ") + kFileActive + ")";
  VX_TRY_ASSIGN(
      int64_t n,
      conn.execute(
          "UPDATE file_fts_tasks SET status = CASE WHEN " + kKept + " THEN 'pending' ELSE 'failed' END, "
          "error = CASE WHEN " + kKept + " THEN NULL ELSE ?2 END, "
          "failure_code = CASE WHEN " + kKept + " THEN NULL ELSE ?2 END, "
          "failure_state_version = CASE WHEN " + kKept + " THEN NULL ELSE COALESCE((SELECT f.state_version FROM "
          "files f WHERE f.id = file_fts_tasks.file_id AND f.status = 'active'), ?1) END, "
          "failure_incident_id = CASE WHEN " + kKept + " THEN NULL ELSE ?3 END, "
          "observed_file_state_version = COALESCE((SELECT f.state_version FROM files f WHERE f.id = "
          "file_fts_tasks.file_id), observed_file_state_version), dirty = 0, updated_at = ?4, " +
          kClearClaim + " WHERE file_id = ?5 AND claim_id = ?6 AND attempt_id = ?7 AND status = 'processing'",
          {state_version, "FTS_EXTRACTION_PANIC", std::string(incident_id), unix_now(), claim.file_id, claim.claim_id,
           claim.attempt_id}));
  if (n > 0) return {};
  // No row changed. Either the claim has passed on, in which case there is nothing left to settle
  // and the answer is success, or it is still current and the settlement was not applied, which is
  // an error.
  VX_TRY_ASSIGN(bool current, sql::query_bool(conn,
                                              "SELECT EXISTS(SELECT 1 FROM file_fts_tasks WHERE file_id = ?1 AND "
                                              "claim_id = ?2 AND attempt_id = ?3 AND status = 'processing')",
                                              {claim.file_id, claim.claim_id, claim.attempt_id}));
  if (current) return support::err("FTS_EXTRACTION_PANIC_CAS_NOT_APPLIED");
  return {};
}

std::string_view actor_dead_action_text(ActorDeadAction a) {
  switch (a) {
    case ActorDeadAction::StaleNoop: return "StaleNoop";
    case ActorDeadAction::Requeued: return "Requeued";
    case ActorDeadAction::FailedRetryExhausted: return "FailedRetryExhausted";
  }
  return "StaleNoop";
}

// Decides what becomes of a claim whose index actor died. The order of the CASE branches matters:
// for deletions and commits the file's own state comes first, then dirty, then the retry limit. If
// the limit were 3, a clean processing task with 1 earlier death would go back to pending with
// count 2, and one with 2 earlier deaths would become failed, as 2 + 1 >= 3. A dirty processing
// task goes to pending and its count restarts at 0.
Result<ActorDeadAction> settle_actor_death(sql::Connection& conn, const TaskClaim& claim) {
  static const std::string kActive =
      "EXISTS (SELECT 1 FROM files f WHERE f.id = file_fts_tasks.file_id AND f.status = 'active')";
  static const std::string kGone = "EXISTS (SELECT 1 FROM files f WHERE f.id = file_fts_tasks.file_id AND f.status IN "
                                   "('deleted', 'pending_delete'))";
  static const std::string kSql =
      "UPDATE file_fts_tasks SET status = CASE "
      "WHEN status IN ('processing_delete', 'committing') AND " + kActive + " THEN 'pending' "
      "WHEN status = 'committing' AND " + kGone + " THEN 'pending_delete' "
      "WHEN dirty = 1 THEN 'pending' "
      "WHEN actor_dead_failures + 1 >= ?1 THEN 'failed' "
      "WHEN status = 'processing_delete' THEN 'pending_delete' ELSE 'pending' END, "
      "observed_file_state_version = CASE "
      "WHEN status IN ('processing', 'processing_delete', 'committing') AND " + kActive +
      " THEN (SELECT f.state_version FROM files f WHERE f.id = file_fts_tasks.file_id) "
      "WHEN status IN ('processing_delete', 'committing') AND " + kGone +
      " THEN (SELECT f.state_version FROM files f WHERE f.id = file_fts_tasks.file_id) "
      "ELSE observed_file_state_version END, "
      "error = CASE WHEN dirty = 1 OR actor_dead_failures + 1 < ?1 THEN NULL ELSE ?2 END, "
      "actor_dead_failures = CASE WHEN dirty = 1 THEN 0 ELSE actor_dead_failures + 1 END, dirty = 0, " +
      std::string(kClearFailure) +
      ", claim_id = NULL, lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL, updated_at = ?3 "
      "WHERE file_id = ?4 AND claim_id = ?5 AND attempt_id = ?6 AND status IN ('processing', 'committing', "
      "'processing_delete') AND lease_expires_at > ?3 RETURNING status";
  VX_TRY_ASSIGN(auto st, conn.prepare(kSql));
  VX_TRY(st.bind_all({kActorDeadRetryLimit, "LUMBRA_ACTOR_DEAD_RETRY_EXHAUSTED", unix_now(), claim.file_id,
                      claim.claim_id, claim.attempt_id}));
  VX_TRY_ASSIGN(bool row, st.step());
  // RETURNING gives no row when the claim, status or lease did not match, so the task was left as
  // it was.
  if (!row) return ActorDeadAction::StaleNoop;
  VX_TRY_ASSIGN(auto status, st.get_opt_text(0));
  while (true) {  // finish the statement
    VX_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  return status && *status == "failed" ? ActorDeadAction::FailedRetryExhausted : ActorDeadAction::Requeued;
}

// Takes a removal to committing, or closes it when the file is no longer to be removed. The row is
// read first so that three cases can be told apart: the claim is not ours, the file is still
// deleted at the observed version, or the claim is ours but the file has changed. Committing is
// returned for the second case only; the other two end as NotApplied unless the database fails.
DeleteCommitOutcome commit_claimed_removal(sql::Connection& conn, const TaskClaim& claim) {
  using K = DeleteCommitOutcome::Kind;
  const bool timing = support::log::enabled(support::log::Level::Debug, kDeletePerf);
  const auto start = std::chrono::steady_clock::now();
  const int64_t now = unix_now();
  using Row = std::tuple<std::optional<std::string>, std::optional<int64_t>, std::optional<int64_t>,
                         std::optional<std::string>, std::optional<int64_t>, std::optional<int64_t>>;
  std::optional<Row> row;
  {
    auto st = conn.prepare(
        "SELECT f.status, f.state_version, t.observed_file_state_version, t.claim_id, t.attempt_id, "
        "t.lease_expires_at FROM file_fts_tasks t LEFT JOIN files f ON f.id = t.file_id WHERE t.file_id = ?1 "
        "AND t.status = ?2");
    if (!st) return {K::Failed, 0, st.error()};
    auto bound = st->bind_all({claim.file_id, "processing_delete"});
    if (!bound) return {K::Failed, 0, bound.error()};
    auto stepped = st->step();
    if (!stepped) return {K::Failed, 0, stepped.error()};
    if (*stepped) {
      auto r = sql::read_columns<std::optional<std::string>, std::optional<int64_t>, std::optional<int64_t>,
                                 std::optional<std::string>, std::optional<int64_t>, std::optional<int64_t>>(*st);
      if (!r) return {K::Failed, 0, r.error()};
      row = std::move(r).value();
    }
  }
  enum class Decision { Nothing, Commit, Stale } decision = Decision::Nothing;
  if (row) {
    // The left join leaves the file's columns empty when its row is gone; such a task is ours but
    // has nothing to compare, and goes to Stale.
    auto& [f_status, f_version, observed, claim_id, attempt, lease] = *row;
    if (!claim_id || !attempt || !lease || *claim_id != claim.claim_id || *lease <= now ||
        *attempt != claim.attempt_id)
      decision = Decision::Nothing;
    else if (f_status && *f_status == "deleted" && f_version && observed && *f_version == *observed)
      decision = Decision::Commit;
    else
      decision = Decision::Stale;
  }
  if (timing)
    VX_DEBUG(kDeletePerf, "prepare_check file_id={} attempt={} check_us={} current={}", claim.file_id,
             claim.attempt_id, micros_since(start), decision == Decision::Commit);
  if (decision == Decision::Nothing) return {K::NotApplied, 0, {}};
  if (decision == Decision::Commit) {
    const auto t = std::chrono::steady_clock::now();
    // The claim is tested again with a fresh time, because the row may have changed or the lease
    // run out since the SELECT; 0 rows then give NotApplied.
    auto changed = conn.execute(
        "UPDATE file_fts_tasks SET status='committing', updated_at=?1, lease_heartbeat_at=?1, actor_dead_failures=0 "
        "WHERE file_id=?2 AND claim_id=?3 AND attempt_id=?4 AND status='processing_delete' AND lease_expires_at>?1",
        {unix_now(), claim.file_id, claim.claim_id, claim.attempt_id});
    if (timing)
      VX_DEBUG(kDeletePerf, "prepare_update file_id={} attempt={} sqlite_update_us={} transitioned={}", claim.file_id,
               claim.attempt_id, micros_since(t), changed.ok() && *changed == 1);
    if (!changed) {
      auto c = classify_db_error(std::move(changed).take_error());
      return {c.kind == DbErrorClass::Kind::Busy ? K::Busy : K::Failed, 0, std::move(c.text)};
    }
    if (*changed == 1) return {K::Committing, claim.file_id, {}};
    return {K::NotApplied, 0, {}};
  }
  // The stale case, in which nothing is removed. A dirty task is queued again; otherwise it ends
  // as done, with stale_delete_noop in error as a mark and not as a failure. The outcome is
  // NotApplied even though the row was written, since no removal may follow.
  auto closed = conn.execute(
      std::string("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' ELSE 'done' END, dirty = 0, "
                  "error = CASE WHEN dirty = 1 THEN NULL ELSE 'stale_delete_noop' END, failure_code = NULL, "
                  "failure_state_version = NULL, failure_incident_id = NULL, updated_at = strftime('%s','now'), ") +
          kClearClaim +
          " WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status IN ('processing_delete', "
          "'committing')",
      {claim.file_id, claim.claim_id, claim.attempt_id});
  if (!closed) return {K::Failed, 0, closed.error()};
  return {K::NotApplied, 0, {}};
}

// True when one row meets the whole guard: the claim and attempt, the expected status, a running
// lease, and one version that both the task and the file must show. A file changed since that
// version therefore fails the guard even while the lease runs. COUNT yields a row in any case, so
// a lost claim is a 0 and false, not a no-rows error.
std::variant<bool, DbErrorClass> claim_guard_holds(sql::Connection& conn, const ClaimGuard& guard) {
  // A guard with an epoch holds only while the settings row still has it; a changed one ends the
  // check before the task is looked up.
  if (guard.ocr_epoch) {
    auto same = sql::query_bool(conn, "SELECT epoch=?1 FROM ocr_settings WHERE id=1", {*guard.ocr_epoch});
    if (!same) return classify_db_error(std::move(same).take_error());
    if (!*same) return false;
  }
  // The row is found by its key: `+` keeps the planner off the status index, whose weighing of
  // the bound status made every check re-plan the statement.
  std::string q =
      "SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE t.file_id = ?1 AND "
      "t.claim_id = ?2 AND t.attempt_id = ?3 AND +t.status = ?4 AND t.lease_expires_at > ?5 AND "
      "t.observed_file_state_version = ?6 AND f.state_version = ?6 AND ";
  q += guard.is_delete ? "f.status IN ('deleted', 'pending_delete')" : "f.status = 'active'";
  // Run by the index actor before every write: kept prepared on each connection, whatever else
  // filled its statement cache.
  auto st = conn.prepare_cached(q);
  if (!st) return classify_db_error(std::move(st).take_error());
  auto n = sql::statement_query_row<std::int64_t>(
      **st,
      {guard.file_id, guard.claim_id, guard.attempt_id, std::string(task_status_text(guard.expected_status)),
       unix_now(), guard.observed_state_version},
      [](sql::Statement& s) { return s.get_i64(0); });
  if (!n) return classify_db_error(std::move(n).take_error());
  return *n == 1;
}

namespace {
// Runs `check` (which guards hold, or the error) on one pooled connection; busy answers are retried
// after 50, 100 and 150 ms. The answer, or the outcome every guard gets when there is none.
// `pool_us` gets the wait for the connection, `checks` the time the checks began.
template <class Check>
std::variant<std::vector<bool>, ClaimGuardOutcome> with_busy_retries(
    const ClaimGuard& logged, Check check, int64_t* pool_us = nullptr,
    std::chrono::steady_clock::time_point* checks = nullptr) {
  using K = ClaimGuardOutcome::Kind;
  const auto start = std::chrono::steady_clock::now();
  auto pooled = database::get_connection();
  if (pool_us) *pool_us = micros_since(start);
  if (checks) *checks = std::chrono::steady_clock::now();
  // The check could not run: the write is refused as on a busy database, so that its task goes
  // back to the queue instead of being failed for a moment without a connection.
  if (!pooled) return ClaimGuardOutcome{K::Busy, pooled.error()};
  static constexpr int kBackoffMs[] = {50, 100, 150};
  // Four checks in all: after the first three a busy answer waits 50, 100 and 150 ms, 300 ms
  // together, and the fourth returns Busy. That return comes before the table is indexed, so
  // attempt - 1 stays within its three entries. A longer table needs the 4 changed too.
  for (int attempt = 1;; ++attempt) {
    auto r = check(pooled->get());
    if (auto* held = std::get_if<std::vector<bool>>(&r)) return std::move(*held);
    auto& e = std::get<DbErrorClass>(r);
    if (e.kind == DbErrorClass::Kind::Other) return ClaimGuardOutcome{K::Failed, std::move(e.text)};
    if (attempt == 4) return ClaimGuardOutcome{K::Busy, std::move(e.text)};
    const int ms = kBackoffMs[attempt - 1];
    VX_DEBUG(kLogTarget, "[FTS] Guard DB busy for claim_id={} attempt={} status={}; retrying in {}ms: {}",
             logged.claim_id, logged.attempt_id, logged.expected_status, ms, e.text);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}
}  // namespace

// Wraps its single answer in a one-element vector to share the retry loop with the batch form.
// True and false become Accepted and Stale here; Busy and Failed come from the loop.
ClaimGuardOutcome check_claim_guard(const ClaimGuard& guard) {
  using K = ClaimGuardOutcome::Kind;
  const bool timing = guard.is_delete && support::log::enabled(support::log::Level::Debug, kDeletePerf);
  int64_t pool_us = 0;
  auto checks = std::chrono::steady_clock::now();
  bool ran = false;
  auto r = with_busy_retries(
      guard,
      [&](sql::Connection& c) -> std::variant<std::vector<bool>, DbErrorClass> {
        ran = true;
        auto one = claim_guard_holds(c, guard);
        if (auto* e = std::get_if<DbErrorClass>(&one)) return std::move(*e);
        return std::vector<bool>{std::get<bool>(one)};
      },
      &pool_us, &checks);
  auto* held = std::get_if<std::vector<bool>>(&r);
  ClaimGuardOutcome out = held ? ClaimGuardOutcome{held->front() ? K::Accepted : K::Stale, {}}
                               : std::move(std::get<ClaimGuardOutcome>(r));
  if (timing)
    VX_DEBUG(kDeletePerf, "guard file_id={} attempt={} pool_us={} check_us={} pool_ok={} accepted={}", guard.file_id,
             guard.attempt_id, pool_us, ran ? micros_since(checks) : 0, ran, out.kind == K::Accepted);
  return out;
}

namespace {
// The guard of a row never claimed: it holds while the row is unclaimed, pending or done, at the
// attempt and the file version read.
std::variant<bool, DbErrorClass> unclaimed_guard_holds(sql::Connection& conn, const ClaimGuard& guard) {
  // The guard's expected_status and delete flag are not looked at. A row claimed since it was read
  // no longer has a null claim_id and fails here.
  static const std::string kSql =
      "SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE t.file_id = ?1 AND "
      "+t.claim_id IS NULL AND +t.status IN ('pending', 'done') AND +t.attempt_id = ?2 AND "
      "+t.observed_file_state_version = ?3 AND f.state_version = ?3 AND f.status = 'active'";
  auto st = conn.prepare_cached(kSql);
  if (!st) return classify_db_error(std::move(st).take_error());
  auto n = sql::statement_query_row<std::int64_t>(
      **st, {guard.file_id, guard.attempt_id, guard.observed_state_version},
      [](sql::Statement& s) { return s.get_i64(0); });
  if (!n) return classify_db_error(std::move(n).take_error());
  return *n == 1;
}
}  // namespace

std::variant<std::vector<bool>, DbErrorClass> claim_guards_hold(sql::Connection& conn,
                                                               const std::vector<ClaimGuard>& guards) {
  // Each guard by its key, all in one read transaction, so that the batch is answered from one
  // snapshot. Through one JSON array of guards, building it and reading each row's fields out
  // of it cost the index actor more than the lookups. A claimed guard's conditions are those of
  // claim_guard_holds for a content write.
  std::optional<sql::Transaction> tx;
  if (guards.size() > 1) {
    auto begun = sql::begin_unless_nested(conn);
    if (!begun) return classify_db_error(std::move(begun).take_error());
    if (*begun) tx.emplace(std::move(**begun));
  }
  std::vector<bool> out;
  out.reserve(guards.size());
  for (const auto& g : guards) {
    // An empty claim_id marks a row that was never claimed. The other guards are rebuilt without
    // ocr_epoch, as a content write in processing, so what the original says in those fields is
    // not seen; check_claim_guards sends guards that set them down the single path before it comes
    // here.
    auto one = g.claim_id.empty()
                   ? unclaimed_guard_holds(conn, g)
                   : claim_guard_holds(conn, ClaimGuard{std::nullopt, g.claim_id, g.file_id, g.attempt_id,
                                                        g.observed_state_version, false, FtsTaskStatus::Processing});
    // One error ends the batch without partial answers; on Busy the retry loop starts it anew from
    // the first guard.
    if (auto* e = std::get_if<DbErrorClass>(&one)) return std::move(*e);
    out.push_back(std::get<bool>(one));
  }
  if (tx) {
    if (auto done = tx->commit(); !done) return classify_db_error(std::move(done).take_error());
  }
  return out;
}

// Gives one outcome per guard, in the order given. The batch form knows only content writes in
// processing, so one guard of another sort sends the whole list through single checks, which share
// no snapshot.
std::vector<ClaimGuardOutcome> check_claim_guards(const std::vector<ClaimGuard>& guards) {
  using K = ClaimGuardOutcome::Kind;
  if (guards.empty()) return {};
  for (const auto& g : guards)
    if (g.is_delete || g.ocr_epoch || g.expected_status != FtsTaskStatus::Processing) {
      // Not the batch form's case: each guard on its own.
      std::vector<ClaimGuardOutcome> out;
      for (const auto& each : guards) out.push_back(check_claim_guard(each));
      return out;
    }
  auto r = with_busy_retries(guards.front(), [&](sql::Connection& c) { return claim_guards_hold(c, guards); });
  auto* held = std::get_if<std::vector<bool>>(&r);
  if (!held) return std::vector<ClaimGuardOutcome>(guards.size(), std::get<ClaimGuardOutcome>(r));
  std::vector<ClaimGuardOutcome> out;
  for (bool h : *held) out.push_back({h ? K::Accepted : K::Stale, {}});
  return out;
}

Result<FtsTaskStatusDetail> task_status_detail(sql::Connection& conn, int64_t file_id) {
  using Row = std::tuple<std::string, std::optional<std::string>, std::string, int64_t>;
  auto row = sql::connection_query_row<Row>(
      conn, "SELECT status, failure_code, hash, updated_at FROM file_fts_tasks WHERE file_id = ?1", {file_id},
      [](sql::Statement& s) { return sql::read_columns<std::string, std::optional<std::string>, std::string, int64_t>(s); });
  FtsTaskStatusDetail d;
  if (!row) {
    // A file without a task row is reported as pending and updating; other errors are passed on.
    if (!row.error_info().is_no_rows()) return std::move(row).take_error();
    d.status = "pending";
    d.state = "updating";
    return d;
  }
  auto& [status, code, hash, updated] = *row;
  d.status = status;
  d.failure_code = code;
  d.updated_at = updated;
  if (status == "pending" || status == "processing" || status == "committing") {
    d.state = "updating";
    return d;
  }
  // Only the panic code changes the state here: an empty hash gives metadata_only, a stored one
  // stale_retained. A task that failed with another code, or with none, is current with failed set
  // to true, so callers have to look at both fields.
  d.state = code && *code == "FTS_EXTRACTION_PANIC" ? (hash.empty() ? "metadata_only" : "stale_retained") : "current";
  d.failed = status == "failed";
  return d;
}

}  // namespace tessaro_lib::fts_queue
