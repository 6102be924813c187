// The durable full-text work queue `file_fts_tasks`: enqueue, claims under a lease, the
// claim-fenced moves of a claimed task, removal commits, commit-batch settlement and revert,
// failure and release, the pending-work probes, the per-file status and the claim guard.
//
// Every statement that moves a claimed task repeats its claim id and attempt (and, where the
// operation says so, a live lease); a statement that changes nothing is an ordinary outcome,
// answered as "FTS_STALE_CLAIM" or as no change. Times are whole Unix seconds, 0 before 1970.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/fts_state.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::fts_queue {

namespace sql = support::sqlite;
using records::FtsTaskStatus;
using support::Result;
using support::Status;

inline constexpr const char* kLogTarget = "tessaro_lib::fts_queue";
inline constexpr const char* kStaleClaim = "FTS_STALE_CLAIM";
// The content pipeline revision written with every finished content commit (hex 100010001).
inline constexpr int64_t kContentRevision = 4295032833;
inline constexpr int64_t kLeaseSeconds = 300;
inline constexpr const char* kLeaseOwner = "fts-worker-pool";
inline constexpr int64_t kClaimWindow = 100;

// Now in whole Unix seconds, 0 when the clock reads before 1970.
int64_t unix_now();

// ---- statuses and sources ----
using records::task_status_text;
// Any text that is not one of the six other statuses reads as pending.
FtsTaskStatus parse_fts_task_status(std::string_view text);
// A content-change reason ("watcher_content_changed", "scan_modified") survives a later
// non-content request; everything else takes the new source.
std::string merge_task_source(const std::optional<std::string>& stored, std::string_view requested);

// The identity every claim-fenced statement tests.
struct TaskClaim {
  std::string claim_id;
  int64_t file_id = 0;
  int64_t attempt_id = 0;
  bool operator==(const TaskClaim&) const = default;
};

// ---- enqueue and re-analysis ----
// Upsert of one task in the caller's transaction; an in-flight task keeps its claim and turns
// dirty. Does not wake the daemon.
Status enqueue_task(sql::Connection& conn, int64_t file_id, int64_t dir_id, std::string_view source,
                    int64_t updated_at, int64_t observed_file_state_version);
// The removal upsert: pending_delete with claim and lease cleared; a processing_delete row keeps
// its status and claim.
Status enqueue_delete_task(sql::Connection& conn, int64_t file_id, int64_t dir_id, int64_t now,
                           std::string_view source, int64_t state_version);
// Deletion reasons of a file that is gone but may come back (a folder unplugged, a checkout, a
// restore from the trash): once its document is out of the index the row stays 'deleted' with
// its tags and smart-folder entries, so that the file's return revives the same id.
inline constexpr const char* kReturnableDeletionReasonsSql = "('physical_missing', 'scan_snapshot_missing')";
bool is_returnable_deletion(std::string_view reason);
// The ids as a JSON array, for json_each().
std::string json_id_array(const std::vector<int64_t>& ids);
// One page of file ids of one managed directory: bump the active analysable files' versions and
// queue them as "watcher_content_changed". `elapsed` grows by the time spent, failed or not.
Status enqueue_with_state_bump(sql::Connection& conn, int64_t dir_id, int64_t now,
                               std::chrono::nanoseconds& elapsed, const std::vector<int64_t>& file_ids);
// The re-analysis of one file on its own pooled connection and transaction; after COMMIT it
// wakes the OCR scheduler and runs `wake_fts_daemon` (the daemon's work notification).
Status reanalyze_file(int64_t file_id, const std::function<void()>& wake_fts_daemon);

// ---- claim window, claims, leases and reset ----
struct FtsTaskCandidate {
  int64_t dir_id = 0;
  int64_t file_id = 0;
  FtsTaskStatus status = FtsTaskStatus::Pending;
  std::string path;
  int64_t dict_version = 0;
  std::string hash;
  std::string source;
  int64_t attempt_id = 0;
  std::optional<int64_t> observed_file_state_version;
  std::optional<std::string> claim_id;
  std::optional<int64_t> lease_expires_at;
  bool needs_metadata_visibility = false;
  int64_t updated_at = 0;
};

struct FtsClaimedTask {
  int64_t observed_file_state_version = 0;
  std::string path;
  std::string hash;
  std::string source;
  TaskClaim claim;
  int64_t dir_id = 0;
  int64_t file_id = 0;
  int64_t dict_version = 0;
  bool commit_prepared = false;
  bool needs_metadata_visibility = false;
  FtsTaskStatus kind = FtsTaskStatus::Pending;
  // A task taken without a claim (empty claim id): the row's updated_at when it was read.
  int64_t read_updated_at = 0;
};

// The 13 columns of a candidate row (dir_id .. updated_at); column 11 is read only when
// `read_visibility` (the pipeline's candidate query), the claim window leaves it false.
sql::SqlResult<FtsTaskCandidate> read_candidate_row(const sql::Statement& st, bool read_visibility);

using WindowMarker = std::pair<int64_t, int64_t>;  // (updated_at, file_id)
Result<std::optional<WindowMarker>> newest_pending_marker(sql::Connection& conn);
Result<std::vector<FtsTaskCandidate>> claim_candidates(sql::Connection& conn, std::optional<WindowMarker> after,
                                                       int64_t upper_updated_at, int64_t upper_file_id,
                                                       int64_t limit);
// The task a candidate becomes under `claim` (an empty claim id: taken without a claim).
FtsClaimedTask task_from_candidate(const FtsTaskCandidate& c, TaskClaim claim);
// One IMMEDIATE transaction; a lost race leaves the candidate out. Removals whose file is
// deleted at the version are moved to committing inside it when `prepare_removal_commits`.
Result<std::vector<FtsClaimedTask>> claim_batch(sql::Connection& conn, const std::vector<FtsTaskCandidate>& candidates,
                                                bool prepare_removal_commits);
// The claim's file id while it is processing under a live lease.
Result<std::optional<int64_t>> live_lease_count(sql::Connection& conn, const TaskClaim& claim);
// Ends every lease (daemon start, actor recovery); on its own pooled connection.
Status reset_processing_tasks();
// 32 lowercase hex digits.
std::string new_claim_id();

// ---- committing, finishing and requeueing under a claim ----
Status claim_committing(sql::Connection& conn, int64_t dir_id, const TaskClaim& claim);
// The same move for the commit thread's batch, in the caller's transaction: which claims moved.
Result<std::vector<bool>> claims_to_committing(sql::Connection& conn, const std::vector<TaskClaim>& claims);
Status finish_task_done(sql::Connection& conn, int64_t dir_id, const TaskClaim& claim, std::string_view hash);
Status requeue_claimed(sql::Connection& conn, const TaskClaim& claim);
struct ClaimFinish {
  TaskClaim claim;
  FtsTaskStatus next_status = FtsTaskStatus::Done;
};
Result<bool> release_claim_pooled(const TaskClaim& claim);
Result<bool> finish_claimed_tasks_pooled(const ClaimFinish& finish);
// (hash, status); no row is the no-rows error.
Result<std::pair<std::string, std::string>> read_task_hash_status(sql::Connection& conn, int64_t file_id);
// The pipeline's finish of a claimed task (no lease test): pending when dirty or the file moved
// on, else the target status.
Result<bool> finish_claimed_tasks(sql::Connection& conn, const ClaimFinish& finish,
                                  const std::optional<std::string>& error);
// The third ':' field of a task hash as a signed decimal (the dictionary version), if any.
std::optional<int64_t> hash_dict_version(std::string_view hash);
// Whether the text the index holds may stand for the file: only a hash of exactly three ':'
// parts whose first two (a part that does not parse reads as 0) are the file's size and time.
bool stored_text_matches(std::string_view hash, int64_t size, int64_t modified_at);

// ---- removals and the claim guard ----
struct DeleteCommitOutcome {
  enum class Kind { Committing, NotApplied, Busy, Failed } kind = Kind::NotApplied;
  int64_t file_id = 0;  // Committing
  std::string text;     // Busy, Failed
};
DeleteCommitOutcome commit_claimed_removal(sql::Connection& conn, const TaskClaim& claim);

struct ClaimGuard {
  std::optional<int64_t> ocr_epoch;
  std::string claim_id;
  int64_t file_id = 0;
  int64_t attempt_id = 0;
  int64_t observed_state_version = 0;
  bool is_delete = false;
  FtsTaskStatus expected_status = FtsTaskStatus::Processing;
};
struct ClaimGuardOutcome {
  enum class Kind { Accepted, Stale, Busy, Failed } kind = Kind::Stale;
  std::string text;  // Busy, Failed
};
// The guard on its own pooled connection; busy checks are retried after 50, 100 and 150 ms. No
// connection answers Busy: the check could not run. A guard of a row never claimed must go to
// check_claim_guards; here it is always Stale.
ClaimGuardOutcome check_claim_guard(const ClaimGuard& guard);
// The guards of a batch of writes checked in one read transaction (with the same busy retries), one
// outcome per guard in order; guards of removals or with an OCR epoch are checked one by one.
std::vector<ClaimGuardOutcome> check_claim_guards(const std::vector<ClaimGuard>& guards);

// ---- failure, release and the database error class ----
struct DbErrorClass {
  enum class Kind { Busy, Other } kind = Kind::Other;
  std::string text;
};
DbErrorClass classify_db_error(support::Error error);
Result<bool> mark_claimed_failed(sql::Connection& conn, const TaskClaim& claim, std::string_view error);
Result<bool> release_claimed_task(sql::Connection& conn, const TaskClaim& claim);
// A contained extraction panic under the claim: 'failed' with FTS_EXTRACTION_PANIC and the
// incident id (back to 'pending' when dirty or the file left), no lease test. A claim taken over
// meanwhile is settled too; one still current that the update missed fails with
// "FTS_EXTRACTION_PANIC_CAS_NOT_APPLIED".
Status settle_extraction_panic(sql::Connection& conn, const TaskClaim& claim, int64_t state_version,
                               std::string_view incident_id);
// A task whose index actor died under it goes back to the queue, or ends failed with
// "LUMBRA_ACTOR_DEAD_RETRY_EXHAUSTED" at the third death in a row.
enum class ActorDeadAction { StaleNoop, Requeued, FailedRetryExhausted };
inline constexpr int64_t kActorDeadRetryLimit = 3;
std::string_view actor_dead_action_text(ActorDeadAction a);
Result<ActorDeadAction> settle_actor_death(sql::Connection& conn, const TaskClaim& claim);

// ---- per-file status and the guard check ----
struct FtsTaskStatusDetail {
  std::string status;
  std::string state;  // "updating", "current", "metadata_only", "stale_retained"
  std::optional<std::string> failure_code;
  int64_t updated_at = 0;
  bool failed = false;
};
Result<FtsTaskStatusDetail> task_status_detail(sql::Connection& conn, int64_t file_id);
// true: the claim is current; false: it is not; a database error comes back classified.
std::variant<bool, DbErrorClass> claim_guard_holds(sql::Connection& conn, const ClaimGuard& guard);
// The same for guards of claimed content writes (no removal, no OCR epoch), one answer per guard.
// A guard with an empty claim id is of a row never claimed: it holds while the row is unclaimed,
// pending or done, at the attempt and version.
std::variant<std::vector<bool>, DbErrorClass> claim_guards_hold(sql::Connection& conn,
                                                               const std::vector<ClaimGuard>& guards);

// ---- commit-batch settlement and revert ----
struct ProjectionCommit {
  TaskClaim claim;
  // What the commit thread publishes the projection by once the index committed: the digest of
  // the text indexed, the file version it was indexed at and the OCR epoch it was staged under.
  std::optional<std::string> indexed_sha256;
  int64_t file_version = 0;
  std::optional<int64_t> staged_epoch = std::nullopt;
};
// A write of a file without text whose row was never claimed (the daemon holds it in memory):
// it is settled 'done' only while the row is still the one read (pending, or done with its name
// not yet visible) at this version, and a revert has nothing to undo.
struct UnclaimedTask {
  int64_t state_version = 0;
  int64_t updated_at = 0;
  std::string source;
  FtsTaskStatus read_status = FtsTaskStatus::Pending;
};
// An unclaimed task its worker could not finish, whose file moved on to another version that
// was not queued (a walk that only marks the file seen): the row, still as read, takes the file's
// version and stays pending, so that a claim can take it (a claim tests the version). True when
// it moved.
Result<bool> follow_unclaimed_file(sql::Connection& conn, int64_t file_id, int64_t attempt_id, const UnclaimedTask& read);
struct UnclaimedRow {
  int64_t file_id = 0, attempt_id = 0;
  UnclaimedTask read;
};
// Index actor deaths under unclaimed content writes count on their rows still as read, so that
// the claim they fall back to fails the task at the same death as a claimed one.
Result<int64_t> count_unclaimed_actor_deaths(sql::Connection& conn, const std::vector<UnclaimedRow>& rows);
struct ContentCommit {
  std::optional<std::string> hash;
  TaskClaim claim;
  std::optional<UnclaimedTask> unclaimed = std::nullopt;
};
struct MetadataCommit {
  TaskClaim claim;
  FtsTaskStatus next_status = FtsTaskStatus::Pending;
  std::optional<int64_t> dict_version = std::nullopt;  // stamped on the file when the task becomes done
  std::optional<std::string> error = std::nullopt;     // kept on the row: why only the name and path are indexed
  std::optional<UnclaimedTask> unclaimed = std::nullopt;
};
struct DeleteCommit {
  TaskClaim claim;
};
using FtsCommitEntry = std::variant<ProjectionCommit, ContentCommit, MetadataCommit, DeleteCommit>;
const TaskClaim& entry_claim(const FtsCommitEntry& e);

// The entry's row was never claimed.
const std::optional<UnclaimedTask>& entry_unclaimed(const FtsCommitEntry& e);

// One IMMEDIATE transaction; any error rolls the whole batch back. Returns the rows settled. The
// unclaimed entries of a run go 'done' in one statement, each only while its row is unclaimed at
// the status, attempt, version, time and source read; a row changed meanwhile stays as it is.
sql::SqlResult<uint64_t> settle_commit_batch(sql::Connection& conn, const std::vector<FtsCommitEntry>& batch,
                                             int64_t commit_time);
// The same, its transaction committed only if `commit_if` (asked once the statements ran, while
// the write lock is held) says so; nullopt when it said no and the transaction was rolled back.
// It lets the statements run while the index commits, none of them durable before that commit.
sql::SqlResult<std::optional<uint64_t>> settle_commit_batch_if(sql::Connection& conn,
                                                               const std::vector<FtsCommitEntry>& batch,
                                                               int64_t commit_time,
                                                               const std::function<bool()>& commit_if);
sql::SqlResult<uint64_t> revert_commit_batch(sql::Connection& conn, const std::vector<FtsCommitEntry>& batch,
                                             std::string_view failure, int64_t now);

// ---- pending work ----
struct FtsQueueCounts {
  int64_t pending_work = 0;
  int64_t total_tasks = 0;
  bool dict_version_set = false;
};
// The counts on a connection of their own, opened for the call; the probe on a pooled one.
Result<FtsQueueCounts> pending_work_counts();
Result<bool> has_pending_work();
// The same on a given connection, in one read transaction.
Result<FtsQueueCounts> pending_work_counts_on(sql::Connection& conn);
Result<bool> has_pending_work_on(sql::Connection& conn);

// ---- the pipeline's candidate query ----
// The files the daemon holds in flight unclaimed (a JSON array of file ids, or empty): this
// connection's statements below leave them out when asked to, until the next call.
Status hold_out_files(sql::Connection& conn, std::string_view file_ids);
// The same table changed in place: the files of `added` join it, those of `removed` leave it
// (JSON arrays of file ids, or empty), and so do all its files in each of `removed_ranges`
// (first and last id, both included).
Status change_held_files(sql::Connection& conn, std::string_view added, std::string_view removed,
                         std::span<const std::pair<int64_t, int64_t>> removed_ranges = {});
// `filter` is one of the program's fixed filter texts, never outside input; `leave_out_held`
// leaves out the files of this connection's table of held files.
// With `from`, the read starts at that key (itself included).
Result<std::vector<FtsTaskCandidate>> select_claimable_tasks(sql::Connection& conn, std::string_view status,
                                                             std::string_view filter, int64_t limit,
                                                             bool leave_out_held = false,
                                                             std::optional<WindowMarker> from = std::nullopt);
// The tasks of each status (the program's fixed texts), each from its own start, in one order.
struct ClaimableWalk {
  std::string_view status;
  std::optional<WindowMarker> from;
};
Result<std::vector<FtsTaskCandidate>> select_claimable_tasks(sql::Connection& conn, std::span<const ClaimableWalk> walks,
                                                             std::string_view filter, int64_t limit,
                                                             bool leave_out_held);
// Whether a task of one of `file_ids` (a JSON array) passes that read's filter with a key before
// `before`.
Result<bool> any_claimable_before(sql::Connection& conn, std::string_view status, std::string_view filter,
                                  std::string_view file_ids, WindowMarker before);
// Whether a task of that status passes `filter`, read through `index` (a partial index whose
// condition the filter repeats) in no order: a probe that can skip an ordered walk that would
// find nothing. `filter` and `index` are the program's fixed texts, never outside input.
Result<bool> any_claimable_task(sql::Connection& conn, std::string_view status, std::string_view filter,
                                std::string_view index, bool leave_out_held = false);

// ---- the lease-recovery row ----
struct ExpiredLeaseRow {
  int64_t file_id = 0;
  std::string status;  // as stored
  std::optional<std::string> claim_id;
  int64_t attempt_id = 0;
  int64_t lease_expires_at = 0;
  int64_t updated_at = 0;
};
sql::SqlResult<ExpiredLeaseRow> read_expired_lease_row(const sql::Statement& st);

// ---- resync deadlines (id, next_run_at) -> (id, delay in whole seconds, at least 0) ----
// A directory's next run is Unix seconds up to 99,999,999,999 and milliseconds above (rounded
// up to whole seconds); a scoped job's is always seconds.
sql::SqlResult<std::pair<int64_t, int64_t>> read_directory_deadline_row(const sql::Statement& st, int64_t now_secs,
                                                                        int64_t now_ms);
sql::SqlResult<std::pair<int64_t, int64_t>> read_scoped_deadline_row(const sql::Statement& st, int64_t now_secs);

}  // namespace tessaro_lib::fts_queue
