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

std::mutex g_mu;
ScanJobLedger g_ledger;
QuiesceSteps g_steps;
sqlite_retry::SleepFn g_sleep;
std::function<void()> g_watcher_pause, g_watcher_resume;

ScanJobLedger ledger() {
  std::lock_guard lk(g_mu);
  return g_ledger;
}

sqlite_retry::SleepFn retry_sleep() {
  std::lock_guard lk(g_mu);
  return g_sleep ? g_sleep : sqlite_retry::SleepFn(sqlite_retry::thread_sleep);
}

support::Error unavailable(const char* what) { return support::err(std::string("SCAN_JOB_LEDGER_UNAVAILABLE|") + what); }

int64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

std::atomic<uint32_t> g_fts_depth{0};
std::atomic<uint32_t> g_freeze{0};

// Lowers a counter unless it is already zero.
void saturating_down(std::atomic<uint32_t>& c) {
  uint32_t v = c.load();
  while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {
  }
}

}  // namespace

void set_scan_job_ledger(ScanJobLedger l) {
  std::lock_guard lk(g_mu);
  g_ledger = std::move(l);
}

void set_retry_sleep(sqlite_retry::SleepFn sleep) {
  std::lock_guard lk(g_mu);
  g_sleep = std::move(sleep);
}


support::Result<int64_t> scan::clean_excluded_under_root(ScanJobRunContext& ctx, int64_t dir_id, const std::string& root) {
  if (!ctx.filter_cache) ctx.filter_cache = filter::build_scan_filter(root);
  gitignore::GitignoreContext snapshot = *ctx.filter_cache;
  auto c = database::get_connection();
  if (!c.ok()) return support::err(c.error());
  return db_ops::clean_excluded_files_in_scope(c->get(), dir_id, root, snapshot);
}

ScanJobOutcome sqlite_retry::build_outcome(const JobLease& own, const std::optional<ScanStats>& stats,
                                                         const std::optional<std::string>& error) {
  ScanJobOutcome o;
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
      o.at_ms = unix_ms();
    }
  } else {
    o.kind = ScanJobOutcome::Kind::Failed;
    o.reason = *error;
  }
  return o;
}

support::Status sqlite_retry::finish_scan_job(ScanJobRunContext& ctx, const JobClaim& claim,
                                              const std::optional<ScanStats>& stats,
                                              const std::optional<std::string>& error) {
  ScanJobLedger l = ledger();
  auto sleep = retry_sleep();
  if (!ctx.own_lease) {
    if (!l.finish_direct) return unavailable("finish_direct");
    return retry_on_busy("SCANNER", "finish scan job", [&] { return l.finish_direct(claim, stats, error); }, sleep);
  }
  if (ctx.own_lease->job_id != claim.job_id || ctx.own_lease->generation != claim.generation)
    return support::err("SCAN_JOB_CONTEXT_MISMATCH");
  support::Status written;
  if (!ctx.parent_lease) {
    ScanJobOutcome outcome = build_outcome(*ctx.own_lease, stats, error);
    if (!l.finish_scan_job) {
      written = unavailable("finish_scan_job");
    } else if (ctx.own_lease->replace_on_transient) {
      written = l.finish_scan_job(claim, outcome);
    } else {
      written = retry_on_busy("SCANNER", "finish scan job", [&] { return l.finish_scan_job(claim, outcome); }, sleep);
    }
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
  if (l.forget_active_job) l.forget_active_job(claim.job_id);
  return written;
}

support::Status sqlite_retry::record_completed_walk(sql::Connection& conn, const JobClaim& claim, const ScanStats& stats) {
  return scoped_recovery::record_completed_walk(conn, claim, stats);
}

support::Status sqlite_retry::finish_scan_job_simple(const JobClaim& claim, const ScanStats& stats) {
  return retry_on_busy(
      "SCANNER", "finish scan job",
      [&]() -> support::Status {
        auto c = database::get_connection();
        if (!c.ok()) return support::err(c.error());
        return sqlite_retry::record_completed_walk(c->get(), claim, stats);
      },
      retry_sleep());
}

support::Result<std::pair<int64_t, bool>> sqlite_retry::enqueue_scoped_resync(const std::string& request_json) {
  ScanJobLedger l = ledger();
  if (!l.enqueue_scoped_subtree_resync) return unavailable("enqueue_scoped_subtree_resync");
  return retry_on_busy(
      "SCANNER", "enqueue scoped resync request",
      [&]() -> support::Result<std::pair<int64_t, bool>> {
        auto c = database::get_connection();
        if (!c.ok()) return support::err(c.error());
        auto& conn = c->get();
        VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
        VX_TRY_ASSIGN(auto r, l.enqueue_scoped_subtree_resync(conn, request_json));
        VX_TRY(tx.commit());
        return r;
      },
      retry_sleep());
}

support::Result<int64_t> sqlite_retry::enqueue_scoped_resync_job_id(const std::string& request_json) {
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
  if (gate->count_ == 0) gate->guard_ = gate->acquire_();
  if (gate->count_ != UINT64_MAX) ++gate->count_;
  return gate;
}

void sqlite_retry::release_write_slot(const Slot& slot) {
  if (!slot) return;
  std::function<void()> guard;
  {
    std::lock_guard lk(slot->mu_);
    if (slot->count_ == 0) return;
    if (--slot->count_ == 0) {
      guard = std::move(slot->guard_);
      slot->guard_ = nullptr;
    }
  }
  if (guard) guard();
}

void sqlite_retry::release_write_slot_shared(Slot& slot) {
  release_write_slot(slot);
  slot.reset();
}

void sqlite_retry::set_watcher_pause_hooks(std::function<void()> pause, std::function<void()> resume) {
  std::lock_guard lk(g_mu);
  g_watcher_pause = std::move(pause);
  g_watcher_resume = std::move(resume);
}

uint32_t sqlite_retry::fts_daemon_pause_depth() { return g_fts_depth.load(); }
uint32_t sqlite_retry::index_write_freeze_count() { return g_freeze.load(); }

namespace {
struct Gates {
  std::shared_ptr<sqlite_retry::PauseGate> watcher, fts, freeze;
};
Gates& gates() {
  static Gates g{
      std::make_shared<sqlite_retry::PauseGate>([]() -> std::function<void()> {
        std::function<void()> pause, resume;
        {
          std::lock_guard lk(g_mu);
          pause = g_watcher_pause;
          resume = g_watcher_resume;
        }
        if (pause) pause();
        return [resume] {
          if (resume) resume();
        };
      }),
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

std::shared_ptr<sqlite_retry::PauseGate> sqlite_retry::watcher_pause_gate() { return gates().watcher; }
std::shared_ptr<sqlite_retry::PauseGate> sqlite_retry::fts_pause_gate() { return gates().fts; }
std::shared_ptr<sqlite_retry::PauseGate> sqlite_retry::index_write_freeze_gate() { return gates().freeze; }

sqlite_retry::WriteSlots sqlite_retry::acquire_write_slots(bool with_watcher) {
  WriteSlots s;
  s.freeze = acquire_write_slot(index_write_freeze_gate());
  s.fts = acquire_write_slot(fts_pause_gate());
  if (with_watcher) s.watcher = acquire_write_slot(watcher_pause_gate());
  return s;
}

void sqlite_retry::drop_write_slots(WriteSlots& s) {
  release_write_slot_shared(s.freeze);
  release_write_slot_shared(s.fts);
  release_write_slot_shared(s.watcher);
}

void set_quiesce_steps(QuiesceSteps steps) {
  std::lock_guard lk(g_mu);
  g_steps = std::move(steps);
}

support::Status remove_scan_directory_quiesced(int64_t dir_id) {
  QuiesceSteps steps;
  {
    std::lock_guard lk(g_mu);
    steps = g_steps;
  }
  using namespace sqlite_retry;
  // Without a scoped hand-off in this build there is nothing to wait for: just the daemon slot.
  Slot handoff;
  if (steps.wait_for_handoff_drain) {
    VX_TRY_ASSIGN(handoff, steps.wait_for_handoff_drain());
  } else {
    handoff = acquire_write_slot(fts_pause_gate());
  }
  WriteSlots slots = acquire_write_slots(true);
  if (steps.drain_and_request) {
    auto drained = steps.drain_and_request();
    if (!drained.ok()) {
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
  drop_write_slots(slots);
  return removed;
}

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::scanner::fts {
namespace sql = support::sqlite;

namespace {
std::mutex g_settle_mu;
SettlementWrites g_writes;
SettlementWrites writes() {
  std::lock_guard lk(g_settle_mu);
  return g_writes;
}
}  // namespace

const char* failure_name(CommitFailure f) {
  switch (f) {
    case CommitFailure::SendFailed: return "SendFailed";
    case CommitFailure::EngineError: return "EngineError";
    case CommitFailure::RecvFailed: return "RecvFailed";
  }
  return "SendFailed";
}

void set_settlement_writes(SettlementWrites w) {
  std::lock_guard lk(g_settle_mu);
  g_writes = std::move(w);
}

support::Result<CommitSettlement> settle_commit_success(sql::Connection& conn, const std::vector<ClaimedTask>& batch) {
  SettlementWrites w = writes();
  if (!w.settle_commit_batch) return support::err("FTS_TASK_QUEUE_UNAVAILABLE");
  int64_t now = db_ops::unix_now();
  auto n = sqlite_retry::retry_on_busy_sqlite(
      "FTS", "ClaimedCommitSuccessBatch", [&] { return w.settle_commit_batch(conn, batch, now); }, retry_sleep());
  if (!n.ok()) return support::err(n.error());
  CommitSettlement s;
  s.kind = *n > 0 ? CommitSettlement::Kind::Settled : CommitSettlement::Kind::NothingSettled;
  s.settled = *n;
  return s;
}

support::Result<CommitSettlement> settle_claimed_commit(sql::Connection& conn, std::vector<ClaimedTask> batch,
                                                        std::optional<CommitFailure> failure) {
  SettlementWrites w = writes();
  support::Result<CommitSettlement> result = support::err("FTS_TASK_QUEUE_UNAVAILABLE");
  if (failure) {
    if (w.settle_commit_batch_retry) {
      const char* reason = failure_name(*failure);
      int64_t now = db_ops::unix_now();
      auto n = sqlite_retry::retry_on_busy_sqlite(
          "FTS", "ClaimedCommitFailureRevert",
          [&] { return w.settle_commit_batch_retry(conn, batch, reason, now); }, retry_sleep());
      if (!n.ok()) {
        result = support::err(n.error());
      } else {
        CommitSettlement s;
        s.kind = *n > 0 ? CommitSettlement::Kind::Reverted : CommitSettlement::Kind::NothingSettled;
        s.settled = *n;
        s.failure = *failure;
        result = s;
      }
    }
  } else {
    result = settle_commit_success(conn, batch);
  }
  batch.clear();
  batch.shrink_to_fit();
  if (w.wake_daemon) w.wake_daemon();
  return result;
}

}  // namespace tessaro_lib::scanner::fts
