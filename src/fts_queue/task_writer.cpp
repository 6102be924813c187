// The task-queue writer thread and the waiting pending insert of its callers.
#include "fts_queue/task_writer.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "database/database.h"
#include "fts_queue/fts_queue.h"
#include "ocr/store.h"
#include "support/channel.h"
#include "support/log.h"

namespace tessaro_lib::fts_queue {

namespace {
namespace chan = support::chan;
using JobPtr = std::shared_ptr<FtsTaskJob>;

constexpr auto kSendWait = std::chrono::seconds(5);
constexpr auto kReplyWait = std::chrono::seconds(30);

void run_task_writer(chan::Receiver<JobPtr> rx) {
  VX_INFO(kLogTarget, "[FTS] Worker thread started");
  for (;;) {
    auto job = rx.recv();
    if (!job) return;  // never: the queue keeps its sender for the life of the process
    JobPtr j = std::move(*job);
    support::Status r = insert_pending_tasks(j->dir_id, j->file_ids, j->source);
    (void)j->reply.send(std::move(r));  // a caller that gave up waiting drops the result
  }
}

// Created with its thread at the first job; the sender lives until the process ends.
chan::Sender<JobPtr>& task_queue() {
  static chan::Sender<JobPtr>* sender = [] {
    auto [tx, rx] = chan::bounded<JobPtr>(kTaskQueueCapacity);
    std::thread(run_task_writer, std::move(rx)).detach();
    return new chan::Sender<JobPtr>(std::move(tx));
  }();
  return *sender;
}

// The upsert of one pending task. A panic hold keeps a task that failed by an extraction panic
// at this very version failed, unless the request is a manual or projection one.
#define VX_INFLIGHT_W "file_fts_tasks.status IN ('processing', 'committing', 'processing_delete')"
#define VX_PANIC_HOLD                                                                                  \
  "(file_fts_tasks.failure_code = 'FTS_EXTRACTION_PANIC' AND file_fts_tasks.failure_state_version = " \
  "excluded.observed_file_state_version AND excluded.source NOT IN ('manual_reanalysis', 'manual_rebuild', " \
  "'manual_rebuild_retry', 'ocr_projection'))"
constexpr const char* kPendingUpsert =
    "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, error, source, dirty,\n"
    "    observed_file_state_version, claim_id, lease_owner, lease_expires_at, lease_heartbeat_at,\n"
    "    actor_dead_failures)\n"
    "VALUES (?1, ?2, '', ?3, 'pending', NULL, ?4, 0, (SELECT state_version FROM files WHERE id = ?1), NULL, NULL,\n"
    "    NULL, NULL, 0)\n"
    "ON CONFLICT(file_id) DO UPDATE SET\n"
    "  status = CASE WHEN " VX_INFLIGHT_W " THEN file_fts_tasks.status WHEN " VX_PANIC_HOLD
    " THEN 'failed' ELSE 'pending' END,\n"
    "  dirty = CASE WHEN " VX_INFLIGHT_W " THEN 1 ELSE file_fts_tasks.dirty END,\n"
    "  updated_at = excluded.updated_at, source = excluded.source,\n"
    "  error = CASE WHEN " VX_PANIC_HOLD " THEN file_fts_tasks.error ELSE NULL END,\n"
    "  failure_code = CASE WHEN " VX_INFLIGHT_W " OR " VX_PANIC_HOLD
    " THEN file_fts_tasks.failure_code ELSE NULL END,\n"
    "  failure_state_version = CASE WHEN " VX_INFLIGHT_W " OR " VX_PANIC_HOLD
    " THEN file_fts_tasks.failure_state_version ELSE NULL END,\n"
    "  failure_incident_id = CASE WHEN " VX_INFLIGHT_W " OR " VX_PANIC_HOLD
    " THEN file_fts_tasks.failure_incident_id ELSE NULL END,\n"
    "  claim_id = CASE WHEN " VX_INFLIGHT_W " THEN file_fts_tasks.claim_id ELSE NULL END,\n"
    "  lease_owner = CASE WHEN " VX_INFLIGHT_W " THEN file_fts_tasks.lease_owner ELSE NULL END,\n"
    "  lease_expires_at = CASE WHEN " VX_INFLIGHT_W " THEN file_fts_tasks.lease_expires_at ELSE NULL END,\n"
    "  lease_heartbeat_at = CASE WHEN " VX_INFLIGHT_W " THEN file_fts_tasks.lease_heartbeat_at ELSE NULL END,\n"
    "  actor_dead_failures = CASE WHEN " VX_INFLIGHT_W " THEN file_fts_tasks.actor_dead_failures ELSE 0 END,\n"
    "  observed_file_state_version = CASE WHEN " VX_INFLIGHT_W
    " THEN file_fts_tasks.observed_file_state_version ELSE excluded.observed_file_state_version END";
#undef VX_PANIC_HOLD
#undef VX_INFLIGHT_W
}  // namespace

support::Status insert_pending_tasks(int64_t dir_id, const std::vector<int64_t>& file_ids, std::string_view source) {
  if (file_ids.empty()) return {};
  // One attempt, bounded by the pool's own wait.
  auto pool = database::db_pool();
  auto pooled = pool ? (*pool)->get() : support::Result<database::PooledConnection>(pool.error_info());
  if (!pooled) {
    VX_ERROR(kLogTarget, "lock error: {}", pooled.error());
    return std::move(pooled).take_error();
  }
  sql::Connection& conn = pooled->get();
  const int64_t now = unix_now();
  if (source == "ocr_projection") {
    VX_TRY(ocr::store::requeue_projection_txn(conn, file_ids, now));
  } else {
    auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
    if (!tx) {
      VX_ERROR(kLogTarget, "[FTS] Transaction failed: {}", tx.error());
      return std::move(tx).take_error();
    }
    for (int64_t id : file_ids) {
      VX_TRY_ASSIGN(auto stored, (sql::query_all<std::optional<std::string>>(
                                     conn, "SELECT source FROM file_fts_tasks WHERE file_id = ?1", {id},
                                     [](sql::Statement& s) { return s.get_opt_text(0); })));
      std::string merged = merge_task_source(stored.empty() ? std::nullopt : stored.front(), source);
      auto up = conn.execute(kPendingUpsert, {id, dir_id, now, merged});
      if (!up) {
        VX_ERROR(kLogTarget, "[FTS] Insert pending failed for file_id={}: {}", id, up.error());
        return std::move(up).take_error();
      }
    }
    auto committed = tx->commit();
    if (!committed) {
      VX_ERROR(kLogTarget, "[FTS] Commit failed: {}", committed.error());
      return committed;
    }
  }
  VX_INFO(kLogTarget, "[FTS] Inserted {} pending records for dir {} (TOTAL now: check with COUNT)", file_ids.size(),
          dir_id);
  return {};
}

support::Status send_task_job(FtsTaskJob job) {
  auto& q = task_queue();
  JobPtr p = std::make_shared<FtsTaskJob>(std::move(job));
  const auto deadline = std::chrono::steady_clock::now() + kSendWait;
  for (;;) {
    switch (q.try_send(p)) {
      case chan::SendStatus::Ok: return {};
      case chan::SendStatus::Disconnected: return support::err("FTS_TASK_QUEUE_CLOSED: update worker stopped");
      case chan::SendStatus::Full: break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return support::err("FTS_TASK_QUEUE_TIMEOUT: update queue is not draining");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

support::Status run_insert_pending_sync(int64_t dir_id, const std::vector<int64_t>& file_ids,
                                        std::string_view source) {
  if (file_ids.empty()) return {};
  auto [reply_tx, reply_rx] = support::oneshot::channel<support::Status>();
  VX_TRY(send_task_job(FtsTaskJob{dir_id, file_ids, std::string(source), std::move(reply_tx)}));
  support::Status answer;
  switch (reply_rx.recv_timeout(answer, kReplyWait)) {
    case support::oneshot::Status::Ok: break;
    case support::oneshot::Status::Timeout:
      return support::err("FTS worker InsertPendingSync timeout or closed: timed out waiting on receive operation");
    default:
      return support::err("FTS worker InsertPendingSync timeout or closed: channel is empty and disconnected");
  }
  VX_TRY(answer);
  VX_DEBUG(kLogTarget, "[FTS] Finished InsertPendingSync task: {} files for dir {} source {}", file_ids.size(), dir_id,
           source);
  return {};
}

}  // namespace tessaro_lib::fts_queue
