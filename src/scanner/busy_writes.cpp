/*
 * Settles finished scan jobs, queues scoped resyncs and removes scan directories, mostly through
 * one busy retry. A finished job goes to a ledger callback chosen by the leases in its run
 * context, and an outcome that could not be written stays in that context. Removing a directory
 * first holds reference-counted pause gates: the first slot on a gate runs its pause function, and
 * the last release runs the resume function it returned. The index-freeze and FTS gates are shared
 * by the whole process, while the watcher gate belongs to one BusyWrites. The last part settles
 * claimed FTS commit batches with a similar retry.
 */
#include "scanner/busy_writes.h"

#include "scanner/scan/retryable_errors.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "db_ops/directories.h"
#include "db_ops/excluded_cleaning.h"
#include "scoped_recovery/checkpoint.h"
#include "support/log.h"

namespace tessaro_lib::scanner {
namespace sql = support::sqlite;

namespace {

sqlite_retry::SleepFn or_thread_sleep(const sqlite_retry::SleepFn& sleep) {
  return sleep ? sleep : sqlite_retry::SleepFn(sqlite_retry::thread_sleep);
}

support::Error unavailable(const char* what) { return support::err(std::string("SCAN_JOB_LEDGER_UNAVAILABLE|") + what); }

int64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives a negative count, which is reported as 0.
  return ms < 0 ? 0 : ms;
}

// Both counters follow gate acquisitions, not slots: three slots held at once on the FTS gate
// raise g_fts_depth by one.
std::atomic<uint32_t> g_fts_depth{0};
std::atomic<uint32_t> g_freeze{0};

// Lowers a counter unless it is already zero.
void saturating_down(std::atomic<uint32_t>& c) {
  // A failed exchange reloads v, so zero is tested again before every attempt. A plain decrement
  // at 0 would wrap to 4294967295.
  uint32_t v = c.load();
  while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {
  }
}

}  // namespace

// The gate keeps its own copy of pause_watcher, so a slot can outlive this object. The copy is
// read from deps_ because the parameter has already been moved from, which requires deps_ to be
// declared before watcher_gate_.
BusyWrites::BusyWrites(BusyWritesDeps deps)
    : deps_(std::move(deps)),
      watcher_gate_(std::make_shared<sqlite_retry::PauseGate>(
          [pause = deps_.pause_watcher]() -> std::function<void()> {
            // With no pause function the gate still counts its slots, but the last release has
            // nothing to run.
            if (!pause) return {};
            return pause();
          })) {}

sqlite_retry::SleepFn BusyWrites::retry_sleep() const { return or_thread_sleep(deps_.sleep); }


support::Result<int64_t> scan::clean_excluded_under_root(ScanJobRunContext& ctx, int64_t dir_id, const std::string& root) {
  // The filter is built once and kept in the run context. Later calls reuse it whatever root they
  // pass, so one context must stay with one root.
  if (!ctx.filter_cache) ctx.filter_cache = filter::build_scan_filter(root);
  gitignore::GitignoreContext snapshot = *ctx.filter_cache;
  auto c = database::get_connection();
  if (!c.ok()) return support::err(c.error());
  return db_ops::clean_excluded_files_in_scope(c->get(), dir_id, root, snapshot);
}

ScanJobOutcome sqlite_retry::build_outcome(const JobLease& own, const std::optional<ScanStats>& stats,
                                                         const std::optional<std::string>& error) {
  ScanJobOutcome o;
  // An error outweighs stats: a run that has both is never Completed and is classified by its
  // error below.
  if (stats && !error) {
    o.kind = ScanJobOutcome::Kind::Completed;
    o.stats = *stats;
  } else if (!stats && !error) {
    o.kind = ScanJobOutcome::Kind::Failed;
    o.reason = "SCAN_JOB_FAILED";
  } else if (scan::is_retryable_scan_error(*error)) {
    o.reason = "TRANSIENT_BUSY";
    if (own.replace_on_transient) {
      o.kind = ScanJobOutcome::Kind::RequeueReplacement;
    } else {
      o.kind = ScanJobOutcome::Kind::RetryLater;
      // The retry time is the moment of this decision, with no delay added here.
      o.at_ms = unix_ms();
    }
  } else {
    o.kind = ScanJobOutcome::Kind::Failed;
    o.reason = *error;
  }
  return o;
}

support::Status BusyWrites::finish_scan_job(ScanJobRunContext& ctx, const JobClaim& claim,
                                            const std::optional<ScanStats>& stats,
                                            const std::optional<std::string>& error) const {
  using sqlite_retry::retry_on_busy;
  const ScanJobLedger& l = deps_.ledger;
  auto sleep = retry_sleep();
  // Without a lease of its own, the job is settled directly from the claim, and neither
  // pending_outcome nor the active-job record is touched.
  if (!ctx.own_lease) {
    if (!l.finish_direct) return unavailable("finish_direct");
    return retry_on_busy("SCANNER", "finish scan job", [&] { return l.finish_direct(claim, stats, error); }, sleep);
  }
  // Keeps one job's result from being written under another job's lease. This return comes before
  // anything is written or forgotten.
  if (ctx.own_lease->job_id != claim.job_id || ctx.own_lease->generation != claim.generation)
    return support::err("SCAN_JOB_CONTEXT_MISMATCH");
  support::Status written;
  if (!ctx.parent_lease) {
    ScanJobOutcome outcome = sqlite_retry::build_outcome(*ctx.own_lease, stats, error);
    if (!l.finish_scan_job) {
      written = unavailable("finish_scan_job");
    } else if (ctx.own_lease->replace_on_transient) {
      // Called once, without the busy retry, so a busy error reaches the caller at once and the
      // outcome stays pending.
      written = l.finish_scan_job(claim, outcome);
    } else {
      written = retry_on_busy("SCANNER", "finish scan job", [&] { return l.finish_scan_job(claim, outcome); }, sleep);
    }
    // The context keeps the outcome exactly when its write failed; success clears one left by an
    // earlier attempt. Child jobs do not use this field.
    if (written.ok())
      ctx.pending_outcome.reset();
    else
      ctx.pending_outcome = outcome;
  } else {
    ChildFinish record{ctx.own_lease->text.value_or(""), ctx.own_lease->dir_id.value_or(claim.dir_id), stats, error};
    if (!l.finish_child_job) {
      written = unavailable("finish_child_job");
    } else {
      JobLease parent = *ctx.parent_lease;
      written = retry_on_busy("SCANNER", "finish scan job",
                              [&] { return l.finish_child_job(parent, ctx, record); }, sleep);
    }
  }
  // Runs after a failed write too, so the job stops being tracked as active even when its result
  // is only held in pending_outcome.
  if (l.forget_active_job) l.forget_active_job(claim.job_id);
  return written;
}

support::Status sqlite_retry::record_completed_walk(sql::Connection& conn, const JobClaim& claim, const ScanStats& stats) {
  return scoped_recovery::record_completed_walk(conn, claim, stats);
}

support::Status BusyWrites::finish_scan_job_simple(const JobClaim& claim, const ScanStats& stats) const {
  return sqlite_retry::retry_on_busy(
      "SCANNER", "finish scan job",
      [&]() -> support::Status {
        // The connection is fetched inside the attempt, so a failure to get one is also passed to
        // the retry.
        auto c = database::get_connection();
        if (!c.ok()) return support::err(c.error());
        return sqlite_retry::record_completed_walk(c->get(), claim, stats);
      },
      retry_sleep());
}

support::Result<std::pair<int64_t, bool>> BusyWrites::enqueue_scoped_resync(const std::string& request_json) const {
  const ScanJobLedger& l = deps_.ledger;
  if (!l.enqueue_scoped_subtree_resync) return unavailable("enqueue_scoped_subtree_resync");
  return sqlite_retry::retry_on_busy(
      "SCANNER", "enqueue scoped resync request",
      [&]() -> support::Result<std::pair<int64_t, bool>> {
        auto c = database::get_connection();
        if (!c.ok()) return support::err(c.error());
        auto& conn = c->get();
        // An immediate transaction takes SQLite's write lock at the start, so contention shows up
        // before the enqueue runs. Each retry repeats the whole transaction, and commit is reached
        // only if the enqueue succeeded.
        VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
        VX_TRY_ASSIGN(auto r, l.enqueue_scoped_subtree_resync(conn, request_json));
        VX_TRY(tx.commit());
        return r;
      },
      retry_sleep());
}

support::Result<int64_t> BusyWrites::enqueue_scoped_resync_job_id(const std::string& request_json) const {
  VX_TRY_ASSIGN(auto r, enqueue_scoped_resync(request_json));
  return r.first;
}

// ---- pause gates ----

sqlite_retry::Slot sqlite_retry::acquire_write_slot(const std::shared_ptr<PauseGate>& gate) {
  std::function<void()> stale;
  {
    std::lock_guard lk(gate->mu_);
    if (gate->count_ == 0) {
      // A guard left from before is dropped first (its resume runs outside the lock).
      stale = std::move(gate->guard_);
      gate->guard_ = nullptr;
    }
  }
  if (stale) stale();
  std::lock_guard lk(gate->mu_);
  // Only the step from 0 to 1 pauses anything. acquire_ runs with the gate's mutex held, so it
  // must not take or release a slot on the same gate.
  if (gate->count_ == 0) gate->guard_ = gate->acquire_();
  // The count stops at its maximum, because wrapping to 0 would make the gate look free while
  // slots are held.
  if (gate->count_ != UINT64_MAX) ++gate->count_;
  // The slot is just the gate pointer. Copying it does not raise the count and destroying it does
  // not lower it, so every acquire needs one explicit release.
  return gate;
}

void sqlite_retry::release_write_slot(const Slot& slot) {
  if (!slot) return;
  std::function<void()> guard;
  {
    std::lock_guard lk(slot->mu_);
    // A surplus release is ignored rather than wrapping the count.
    if (slot->count_ == 0) return;
    // With two slots held, the first release goes from 2 to 1 and keeps the pause; the second
    // reaches 0 and takes the resume function out.
    if (--slot->count_ == 0) {
      guard = std::move(slot->guard_);
      slot->guard_ = nullptr;
    }
  }
  // Called after the lock is dropped, so the resume function may use the gate again.
  if (guard) guard();
}

void sqlite_retry::release_write_slot_shared(Slot& slot) {
  release_write_slot(slot);
  // Clearing the slot makes a second release through the same variable do nothing.
  slot.reset();
}

uint32_t sqlite_retry::fts_daemon_pause_depth() { return g_fts_depth.load(); }
uint32_t sqlite_retry::index_write_freeze_count() { return g_freeze.load(); }

namespace {
struct Gates {
  std::shared_ptr<sqlite_retry::PauseGate> fts, freeze;
};
Gates& gates() {
  // Built on first use, and C++ guarantees that happens once even with several threads, so all
  // callers share the same two gates.
  static Gates g{
      std::make_shared<sqlite_retry::PauseGate>([]() -> std::function<void()> {
        uint32_t depth = ++g_fts_depth;
        VX_DEBUG("tessaro_lib::scanner::indexer", "[FTS] FTS daemon pause requested. Current locks: {}", depth);
        return [] {
          saturating_down(g_fts_depth);
          if (g_fts_depth.load() == 0) VX_DEBUG("tessaro_lib::scanner::indexer", "[FTS] FTS daemon fully resumed.");
        };
      }),
      std::make_shared<sqlite_retry::PauseGate>([]() -> std::function<void()> {
        ++g_freeze;
        return [] { saturating_down(g_freeze); };
      }),
  };
  return g;
}
}  // namespace

std::shared_ptr<sqlite_retry::PauseGate> sqlite_retry::fts_pause_gate() { return gates().fts; }
std::shared_ptr<sqlite_retry::PauseGate> sqlite_retry::index_write_freeze_gate() { return gates().freeze; }

sqlite_retry::WriteSlots sqlite_retry::acquire_write_slots(const std::shared_ptr<PauseGate>& watcher_gate) {
  WriteSlots s;
  s.freeze = acquire_write_slot(index_write_freeze_gate());
  s.fts = acquire_write_slot(fts_pause_gate());
  // Without a watcher gate this slot stays null, which the release functions accept.
  if (watcher_gate) s.watcher = acquire_write_slot(watcher_gate);
  return s;
}

void sqlite_retry::drop_write_slots(WriteSlots& s) {
  release_write_slot_shared(s.freeze);
  release_write_slot_shared(s.fts);
  release_write_slot_shared(s.watcher);
}

support::Status BusyWrites::drain_fts_pipeline() const {
  // A missing drain step counts as success.
  return deps_.quiesce.drain_and_request ? deps_.quiesce.drain_and_request() : support::Status{};
}

support::Status BusyWrites::remove_scan_directory_quiesced(int64_t dir_id) const {
  const QuiesceSteps& steps = deps_.quiesce;
  using namespace sqlite_retry;
  // Without a scoped hand-off in this build there is nothing to wait for: just the daemon slot.
  Slot handoff;
  if (steps.wait_for_handoff_drain) {
    // A failed wait returns here before any slot is taken, so there is nothing to undo.
    VX_TRY_ASSIGN(handoff, steps.wait_for_handoff_drain());
  } else {
    handoff = acquire_write_slot(fts_pause_gate());
  }
  // Taken while the hand-off is still held. In the fallback case the FTS gate goes from 1 to 2
  // here and back to 1 when the hand-off is released, so the daemon stays paused without a gap
  // until the removal is over.
  WriteSlots slots = acquire_write_slots(watcher_gate_);
  if (steps.drain_and_request) {
    auto drained = steps.drain_and_request();
    if (!drained.ok()) {
      // Slots do not release themselves, so this early return has to give back every one, or the
      // pauses would never end.
      drop_write_slots(slots);
      release_write_slot_shared(handoff);
      return drained;
    }
  }
  release_write_slot_shared(handoff);
  auto removed = retry_on_busy(
      "SCANNER", "remove scan directory",
      [&]() -> support::Status {
        auto c = database::get_connection();
        if (!c.ok()) return support::err(c.error());
        auto r = db_ops::remove_scan_directory(c->get(), dir_id);
        if (!r.ok()) return support::err(r.error());
        return {};
      },
      retry_sleep());
  // Reached whether the removal succeeded or failed; the pauses cover all retry attempts.
  drop_write_slots(slots);
  return removed;
}

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::scanner::fts {
namespace sql = support::sqlite;

const char* failure_name(CommitFailure f) {
  switch (f) {
    case CommitFailure::SendFailed: return "SendFailed";
    case CommitFailure::EngineError: return "EngineError";
    case CommitFailure::RecvFailed: return "RecvFailed";
  }
  // Reached only by a value outside the enumerators.
  return "SendFailed";
}

support::Result<CommitSettlement> settle_claimed_commit(sql::Connection& conn, std::vector<FtsCommitEntry> batch,
                                                        std::optional<CommitFailure> failure,
                                                        const SettlementWrites& writes, const support::Clock& clock) {
  // A local copy lets the missing callbacks be filled with the queue's defaults without changing
  // the caller's set.
  SettlementWrites w = writes;
  const auto sleep = or_thread_sleep(w.sleep);
  if (!w.settle_commit_batch) w.settle_commit_batch = fts_queue::settle_commit_batch;
  if (!w.settle_commit_batch_retry) w.settle_commit_batch_retry = fts_queue::revert_commit_batch;
  // One time for every attempt of the retry.
  const int64_t now = clock.unix_time_secs();
  support::Result<CommitSettlement> result = CommitSettlement{};
  if (failure) {
    const char* reason = failure_name(*failure);
    // The batch was claimed but its commit failed, so it is reverted with the reason's name. The
    // result carries the number returned by the revert.
    auto n = sqlite_retry::retry_on_busy_sqlite(
        "FTS", "ClaimedCommitFailureRevert", [&] { return w.settle_commit_batch_retry(conn, batch, reason, now); },
        sleep);
    if (n.ok())
      result = CommitSettlement{CommitSettlement::Kind::Reverted, *n, *failure};
    else
      result = std::move(n).take_error();
  } else {
    auto n = sqlite_retry::retry_on_busy_sqlite(
        "FTS", "ClaimedCommitSuccessBatch", [&] { return w.settle_commit_batch(conn, batch, now); }, sleep);
    if (n.ok())
      result = CommitSettlement{*n > 0 ? CommitSettlement::Kind::MarkedSuccess : CommitSettlement::Kind::StaleNoop, *n};
    else
      result = std::move(n).take_error();
  }
  // Frees the batch's memory before the daemon is woken.
  batch.clear();
  batch.shrink_to_fit();
  // The daemon is woken after a failed settlement as well.
  if (w.wake_daemon) w.wake_daemon();
  return result;
}

}  // namespace tessaro_lib::scanner::fts
