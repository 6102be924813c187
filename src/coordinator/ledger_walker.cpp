/*
 * Runs claimed directory jobs and whole-library scans by giving the shared scan code a runtime
 * whose ledger writes to the database. Before the walks, the full-text work is drained and the
 * directories are counted for the progress total. A whole-library scan then claims its children
 * one after another under the parent's lease owner and aggregates their results at the end. The
 * factories near the bottom bind the walker and the scoped runner to the program's pool and look
 * up most other services through the shell at the time of use.
 */
#include "coordinator/ledger_walker.h"
#include "scanner/watcher/watcher.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "database/database.h"
#include "database/locations.h"
#include "database/pool.h"
#include "database/space_reserve.h"
#include "platform/shell.h"
#include "scanner/sqlite_retry.h"
#include "fts_engine/barrier.h"
#include "fts_engine/engine.h"
#include "scanner/bounded_scan_pipeline.h"
#include "scanner/scan/run.h"
#include "scanner/scan/scoped_run.h"
#include "scanner/scan/walk_progress.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"

namespace tessaro_lib::coordinator {

using namespace scanner;
using namespace scanner::scan;
namespace L = scan_job_ledger;

namespace {

// The durable ledger behind one claimed job (and, for an all-scan child, its parent).
class DurableLedger final : public ScanLedger {
 public:
  // The pool is kept by reference and has to outlive the ledger, which lives on the stack of one
  // run.
  DurableLedger(database::DbPool& pool, L::ScanJobClaim claim, std::optional<L::ScanJobClaim> parent,
                std::function<void()> wake)
      : pool_(pool), claim_(std::move(claim)), parent_(std::move(parent)), wake_(std::move(wake)) {}

  // The lease argument is ignored: the claim fixed at construction names the job to renew.
  support::Result<bool> renew_lease(const JobLease&, int64_t now_ms, int64_t expiry_ms) override {
    VX_TRY_ASSIGN(auto c, pool_.get());
    return L::renew_lease(c.get(), claim_, now_ms, expiry_ms);
  }
  support::Result<bool> renew_child_and_parent_leases(const JobLease&, const JobLease&, int64_t now_ms,
                                                      int64_t expiry_ms) override {
    // The empty lease passed here does no harm, because renew_lease works from the stored claim.
    if (!parent_) return renew_lease({}, now_ms, expiry_ms);
    VX_TRY_ASSIGN(auto c, pool_.get());
    return L::renew_child_and_parent_leases(c.get(), *parent_, claim_, now_ms, expiry_ms);
  }
  support::Status record_completed_walk(const JobClaim& job, const ScanStats& stats) override {
    return sqlite_retry::retry_on_busy("SCANNER", "finish scan job", [&]() -> support::Status {
      // The connection is taken inside the retried function, so each attempt gets its own and none
      // is held between attempts.
      VX_TRY_ASSIGN(auto c, pool_.get());
      return sqlite_retry::record_completed_walk(c.get(), job, stats);
    });
  }
  support::Status finish_scan_job(ScanContext&, const std::optional<ScanStats>& stats,
                                  const std::optional<std::string>& error) override {
    // A child reports its end as a ScanResult written against both claims. This branch leaves
    // `unrecorded` unset, even when the write fails.
    if (parent_) {
      records::ScanResult r;
      r.directory_id = claim_.dir_id.value_or(0);
      r.directory_path = claim_.root_path.value_or("");
      r.success = !error.has_value();
      r.stats = stats.value_or(ScanStats{});
      if (error) {
        r.error = *error;
        // A failed child shows at least one error: a run that broke off without stats goes from 0
        // to 1, while one that counted 3 keeps 3.
        r.stats.errors = std::max<uint32_t>(r.stats.errors, 1);
      }
      return sqlite_retry::retry_on_busy("SCANNER", "finish scan job", [&]() -> support::Status {
        VX_TRY_ASSIGN(auto c, pool_.get());
        return L::finish_child_job(c.get(), *parent_, claim_, r);
      });
    }
    // An error outweighs stats, so a run that hands over both is not completed. A retryable error
    // becomes a stale retry instead of a failure, and this initial value remains when the run
    // gives neither stats nor an error.
    L::ScanJobFinish finish = L::ScanJobFinish::failed("SCAN_JOB_FAILED");
    if (stats && !error)
      finish = L::ScanJobFinish::completed(*stats);
    else if (error && is_retryable_scan_error(*error))
      finish = L::ScanJobFinish::stale_retry("TRANSIENT_BUSY");
    else if (error)
      finish = L::ScanJobFinish::failed(*error);
    auto written = sqlite_retry::retry_on_busy("SCANNER", "finish scan job", [&]() -> support::Status {
      VX_TRY_ASSIGN(auto c, pool_.get());
      return L::finish_scan_job(c.get(), claim_, finish);
    });
    // The coordinator records an end the run could not write (a later attempt may have).
    if (written.ok())
      unrecorded.reset();
    else
      unrecorded = finish;
    return written;
  }
  support::Result<uint32_t> settle_orphan_adoption(const JobClaim& job) override {
    if (parent_) return 0u;  // the parent's aggregation settles a whole-library scan
    VX_TRY_ASSIGN(auto c, pool_.get());
    // The adoption reads every active row of the directory.
    const ScanConnectionSettings settings(c.get());
    VX_TRY_ASSIGN(int64_t n, bounded_scan_pipeline::settle_orphan_adoption(c.get(), job.job_id, job.dir_id,
                                                                            job.generation, wake_));
    // Clamping comes before the narrowing cast: -1 becomes 0 instead of 4294967295, and a larger
    // count stops at 4294967295.
    return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, 0xFFFFFFFFll));
  }
  void remember_active_job(int64_t) override {}

  // Holds the finish whose write failed, for a job without a parent. run_directory_scan_job copies
  // it into the WalkOutcome after the walk.
  std::optional<L::ScanJobFinish> unrecorded;

 private:
  database::DbPool& pool_;
  L::ScanJobClaim claim_;
  std::optional<L::ScanJobClaim> parent_;
  std::function<void()> wake_;
};

// Turns the samples of one walk into progress updates. The publisher is held by reference, and its
// status goes back to the walk as the result of report.
class PublisherSink final : public ScanProgressSink {
 public:
  PublisherSink(coordinator::ScanProgressPublisher& p, int64_t dir_id, std::string name, bool all)
      : p_(p), dir_id_(dir_id), name_(std::move(name)), all_(all) {}
  support::Status report(const ProgressSample& s) override {
    ScanProgressUpdate u;
    u.kind = all_ ? ScanProgressUpdate::Kind::ScanningAll : ScanProgressUpdate::Kind::Scanning;
    u.dir_id = dir_id_;
    u.dir_name = name_;
    u.current_file = s.current_path;
    u.elapsed_secs = static_cast<uint64_t>(s.elapsed_secs);
    u.remaining_secs = static_cast<uint64_t>(s.estimated_remaining_secs);
    // Progress is measured in directories while db_confirmed counts files, so the two need not
    // rise together.
    u.current = s.completed_dirs;
    u.total = s.total_dirs;
    u.db_confirmed = s.processed_files;
    u.errors = s.errors;
    return p_.publish_scan_progress(std::move(u));
  }

 private:
  coordinator::ScanProgressPublisher& p_;
  int64_t dir_id_;
  std::string name_;
  bool all_;
};

// Copies the claim into the forms the walk uses. A claim without a directory becomes id 0 in the
// JobClaim, while ctx.dir_id stays empty. The parent lease is set just for a child of a
// whole-library scan.
ScanContext context_for(const L::ScanJobClaim& claim, const std::optional<L::ScanJobClaim>& parent) {
  ScanContext ctx;
  ctx.claim = JobClaim{claim.job_id, claim.dir_id.value_or(0), claim.generation};
  ctx.dir_id = claim.dir_id;
  ctx.root_path = claim.root_path;
  ctx.run.own_lease = JobLease{claim.job_id, claim.generation, claim.dir_id, claim.lease_owner, false};
  if (parent) ctx.run.parent_lease = JobLease{parent->job_id, parent->generation, parent->dir_id, parent->lease_owner, false};
  return ctx;
}

std::string name_of(const std::optional<std::string>& root) {
  // The root "/home/docs" gives "docs", and a claim without a root gives an empty name.
  return root ? std::filesystem::path(*root).filename().string() : std::string();
}

// The tokenizer's version, for the re-index of files indexed with an older dictionary.
uint32_t current_dictionary_version() {
  const int64_t v = scanner::tokenizer::current_dict_version();
  // A version of zero or below is reported as 0, and one too large for 32 bits is capped instead
  // of wrapping to a small number.
  return v <= 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

LedgerWalker::LedgerWalker(ScanServices services, std::function<void()> wake, IndexActorSource index_actor)
    : services_(std::move(services)), wake_(std::move(wake)), index_actor_(std::move(index_actor)) {}

// Counts the directories on a second thread while this one drains the full-text work; both must be
// done before the walk starts. A claim without a root skips both steps and walks with an empty
// plan.
coordinator::WalkOutcome LedgerWalker::run_directory_scan_job(const L::ScanJobClaim& claim,
                                                              coordinator::ScanProgressPublisher& progress) {
  coordinator::WalkOutcome out;
  DurableLedger ledger(*services_.pool, claim, std::nullopt, wake_);
  ScanRuntime rt;
  rt.services = services_;
  rt.ledger = &ledger;
  rt.record_scan_generation = record_scan_generation;
  rt.current_dict_version = current_dictionary_version;
  rt.reserve = reserve;
  ScanContext ctx = context_for(claim, std::nullopt);
  // The count runs beside the full-text drain, on the run's filter snapshot.
  std::optional<DirectoryProgressPlan> plan;
  if (claim.root_path) {
    // The filter has to be in place before the thread starts, because the count reads this context
    // and the walk reuses it afterwards.
    ctx.run.filter_cache = filter::build_scan_filter(*claim.root_path);
    std::thread counter;
    DirectoryProgressPlan counted{1, false};
    bool threaded = false;
    try {
      // The thread works on `rt`, `ctx` and `counted` by reference, so this thread must leave them
      // alone until the join.
      counter = std::thread([&] { counted = count_directories(rt, ctx, *claim.root_path); });
      // Reached only if the thread started. If std::thread throws, the flag stays false and the
      // count runs on this thread after the drain.
      threaded = true;
    } catch (...) {
    }
    auto actor = index_actor_ ? index_actor_() : nullptr;
    // Writes that claim no row (files without text, and files with text up to 4 MB) are not
    // waited for: each is checked against its file's version before it reaches the index and
    // before its row is settled, and the walk raises the version of every file it changes.
    auto drained = fts_engine::drain_and_request(*services_.pool, actor.get());
    // The join comes before the error check: returning with a joinable thread would end the
    // program through std::terminate, and the thread uses locals of this method.
    if (threaded) counter.join();
    if (!drained.ok()) {
      out.result = std::move(drained).take_error();
      return out;
    }
    plan = threaded ? counted : count_directories(rt, ctx, *claim.root_path);
  }
  PublisherSink sink(progress, claim.dir_id.value_or(0), name_of(claim.root_path), false);
  out.result = scan::run_directory_scan_job(rt, ctx, plan, sink);
  // Read after the run, once the ledger has seen the last attempt to write the finish.
  out.unrecorded_finish = ledger.unrecorded;
  return out;
}

// Free room a scan stopped by a full disk waits for besides its reserve: the room its failed end
// gave back is there again at once, and a scan on that alone fails again at its first batch.
constexpr std::uint64_t kResumeRoomBytes = 32u << 20;

support::Result<bool> LedgerWalker::room_for_scan() {
  if (!reserve) return true;
  // The reserve is refilled first, so the further 32 MiB are asked for on top of it. Not getting
  // the reserve back answers false, which is distinct from the error of a failed refill. Without a
  // reserve there is nothing to wait for.
  VX_TRY_ASSIGN(const bool held, reserve->refill());
  if (!held) return false;
  return reserve->room_beyond(kResumeRoomBytes);
}

support::Result<std::vector<records::ScanResult>> LedgerWalker::run_all_scan_job(
    const L::ScanJobClaim& parent, coordinator::ScanProgressPublisher& progress) {
  auto slots = sqlite_retry::acquire_write_slots(watcher_gate);
  // The destructor gives the slots back on every way out, including the early returns hidden in
  // the VX_TRY macros.
  struct SlotRelease {
    sqlite_retry::WriteSlots& s;
    ~SlotRelease() { sqlite_retry::drop_write_slots(s); }
  } release{slots};
  std::vector<L::AllScanChild> children;
  {
    // The inner block returns this connection to the pool before the long drain and count.
    VX_TRY_ASSIGN(auto c, services_.pool->get());
    VX_TRY_ASSIGN(children, L::list_children(c.get(), parent.job_id));
  }
  ScanRuntime plan_rt;
  plan_rt.services = services_;
  std::map<int64_t, DirectoryProgressPlan> plans;
  std::map<int64_t, std::optional<gitignore::GitignoreContext>> filters;
  uint32_t total = 0;
  auto actor = index_actor_ ? index_actor_() : nullptr;
  // One drain serves all children. If it fails, the scan ends before any child has been claimed.
  VX_TRY(fts_engine::drain_and_request(*services_.pool, actor.get()));
  for (const auto& child : children) {
    // Each root gets its own filter: the shared ignore state may not know a root added since
    // start-up, and another root's context would refuse every path of this one.
    ScanContext plan_ctx;
    plans[child.id] = count_directories(plan_rt, plan_ctx, child.root_path);
    // The filter made during the count is kept for the walk of the same child, so both see the
    // same set of directories excluded.
    filters[child.id] = plan_ctx.run.filter_cache;
    total = saturating_add(total, plans[child.id].total_dirs);
  }
  // With no children, or none with directories, the total passed to the walks is still 1 and not
  // 0.
  if (total == 0) total = 1;
  uint32_t offset = 0;
  for (;;) {
    std::optional<L::ScanJobClaim> child;
    {
      VX_TRY_ASSIGN(auto c, services_.pool->get());
      const int64_t now = L::unix_time_ms();
      // Claims one child for the parent's lease owner, with a lease that runs kLeaseMs from now.
      // The loop ends when no child is left to claim.
      VX_TRY_ASSIGN(child, L::claim_next_child(c.get(), parent, {parent.lease_owner, now, L::sat_add(now, L::kLeaseMs)}));
    }
    if (!child) break;
    DurableLedger ledger(*services_.pool, *child, parent, wake_);
    ScanRuntime rt;
    rt.services = services_;
    rt.ledger = &ledger;
    rt.record_scan_generation = record_scan_generation;
    rt.current_dict_version = current_dictionary_version;
    rt.reserve = reserve;
    ScanContext ctx = context_for(*child, parent);
    if (auto f = filters.find(child->job_id); f != filters.end()) ctx.run.filter_cache = f->second;
    const auto it = plans.find(child->job_id);
    // A child that was not in the list when the plans were made counts as one directory and starts
    // without a cached filter.
    const DirectoryProgressPlan plan = it != plans.end() ? it->second : DirectoryProgressPlan{1, false};
    // Places this child within the whole: children planned with 10 and 5 directories share a total
    // of 15 and start at offsets 0 and 10.
    ctx.all_scan = ScanContext::AllScan{offset, total};
    PublisherSink sink(progress, child->dir_id.value_or(0), name_of(child->root_path), true);
    auto r = scan::run_directory_scan_job(rt, ctx, plan, sink);
    // A failed child is logged and the loop goes on, so one bad root does not stop the scan of the
    // others.
    if (!r.ok()) VX_WARN(kLogTarget, "[SCANNER] All-scan child {} ended with: {}", child->job_id, r.error());
    // Moves on by the planned count even after a failure, so the next child starts at its own
    // place in the total.
    offset = saturating_add(offset, plan.total_dirs);
  }
  VX_TRY_ASSIGN(auto c, services_.pool->get());
  VX_TRY_ASSIGN(auto aggregate, L::aggregate_children(c.get(), parent));
  // The worker is woken after the aggregation has succeeded, since that step settles the adoption
  // which the child ledgers skip.
  if (wake_) wake_();
  return aggregate.results;
}

}  // namespace tessaro_lib::coordinator

namespace tessaro_lib::coordinator {

// Room for the end of a job and the directory's release, many times over.
constexpr std::uint64_t kRecordReserveBytes = 4u << 20;

std::shared_ptr<coordinator::ScanWalker> make_ledger_walker(platform::Shell& app) {
  platform::Shell* shell = &app;
  auto wake = [shell] {
    // Looked up at each wake, so a worker registered after this walker is found too.
    auto w = std::static_pointer_cast<bounded_scan_pipeline::FileStateWorker>(
        shell->managed(bounded_scan_pipeline::FileStateWorker::kManagedKind));
    if (w) (void)w->wake();
  };
  // Without a pool there is nothing to walk into: the coordinator then reports the walk as unavailable.
  auto pool = database::db_pool();
  if (!pool) return nullptr;
  // An engine that failed to open runs no actor: the walk then waits only for the in-flight drain.
  auto actor = [shell]() -> std::shared_ptr<fts_engine::IndexActor> {
    // Asked anew for each scan. An engine that becomes ready later is then used, and the shared
    // handle keeps it alive during the drain.
    auto handle = shell->service<fts_engine::FtsEngineHandle>();
    return handle && handle->ready() ? handle : nullptr;
  };
  auto walker = std::make_shared<LedgerWalker>(ScanServices{std::move(pool).value(), platform::linux_file_system()},
                                               wake, actor);
  // The reserve file sits beside the database so that the room it holds is on the same disk;
  // kRecordReserveBytes comes to 4 MiB.
  walker->reserve = std::make_shared<database::SpaceReserve>(
      database::reserve_file_beside(database::current_locations().database_path), kRecordReserveBytes);
  walker->record_scan_generation = [shell](int64_t dir_id, int64_t generation) {
    if (auto w = shell->service<scanner::watcher::WatcherManager>()) w->record_scan_generation(dir_id, generation);
  };
  // Unlike the watcher above, the gate is fetched once, so a BusyWrites service registered later
  // would not reach this walker.
  if (auto busy = app.service<scanner::BusyWrites>()) walker->watcher_gate = busy->watcher_gate();
  return walker;
}

support::Result<ScopedJobRunner::Resolution> ScopedRecoveryRunner::run_scoped_job(int64_t job_id) {
  VX_TRY_ASSIGN(auto r, scanner::scan::run_scoped_subtree_job(services_, job_id, bucket_));
  return Resolution{r.code, r.message, r.retry_persisted};
}

support::Status ScopedRecoveryRunner::run_scoped_resync_for_path(
    int64_t dir_id, const std::string& scope, const std::function<void(const std::string&, int64_t)>& report_start) {
  return scanner::scan::run_scoped_resync_for_path(services_, dir_id, scope, report_start);
}

std::shared_ptr<coordinator::ScopedJobRunner> make_scoped_runner(platform::Shell& app) {
  auto pool = database::db_pool();
  if (!pool) return nullptr;
  using Snapshot = scanner::scan::SourceBucketSnapshot;
  // The watcher is looked up per run: it starts after the coordinator and may be absent.
  platform::Shell* shell = &app;
  auto bucket = [shell](int64_t dir_id, const std::string& scope, const std::optional<std::string>& key) -> Snapshot {
    auto w = shell->service<scanner::watcher::WatcherManager>();
    auto a = w ? w->source_bucket_activity(dir_id, scope, key) : std::nullopt;
    // With no watcher, or no activity known for this bucket, the claim gets a default snapshot
    // instead of an error.
    if (!a) return Snapshot{};
    return Snapshot{a->pending, a->window_events, a->window_unique_paths,
                    a->suppressed ? Snapshot::State::Suppressed : Snapshot::State::Watched,
                    static_cast<int64_t>(a->window_left.count())};
  };
  return std::make_shared<ScopedRecoveryRunner>(ScanServices{std::move(pool).value(), platform::linux_file_system()},
                                                std::move(bucket));
}

}  // namespace tessaro_lib::coordinator
