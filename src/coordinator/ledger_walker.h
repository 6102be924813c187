// The directory walk as the scan coordinator sees it: runs a claimed directory job or a whole-
// library scan through the walk and admission, with the durable ledger behind the run's lease
// renewals, completed-walk marker, finish and orphan settlement.
#pragma once

#include <functional>
#include <memory>

#include "coordinator/coordinator.h"
#include "scanner/scan/scoped_run.h"
#include "scanner/scan/types.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::fts_engine {
class IndexActor;
}

namespace tessaro_lib::database {
class SpaceReserve;
}

namespace tessaro_lib::scanner::sqlite_retry {
class PauseGate;
}

namespace tessaro_lib::coordinator {

// The index actor the walk's barrier waits on; null while the program runs without one.
using IndexActorSource = std::function<std::shared_ptr<fts_engine::IndexActor>()>;

class LedgerWalker final : public coordinator::ScanWalker {
 public:
  LedgerWalker(scanner::scan::ScanServices services, std::function<void()> wake_file_state_worker,
               IndexActorSource index_actor = {});
  coordinator::WalkOutcome run_directory_scan_job(const scan_job_ledger::ScanJobClaim& claim,
                                                  coordinator::ScanProgressPublisher& progress) override;
  support::Result<std::vector<records::ScanResult>> run_all_scan_job(
      const scan_job_ledger::ScanJobClaim& parent, coordinator::ScanProgressPublisher& progress) override;
  // The reserve is taken back: a resumed scan needs that room before it walks.
  support::Result<bool> room_for_scan() override;
  // The live watcher's map of scan generations (empty without a watcher).
  std::function<void(int64_t dir_id, int64_t generation)> record_scan_generation;
  // The busy writers' watcher gate, held through a whole-library scan (none: no watcher paused).
  std::shared_ptr<scanner::sqlite_retry::PauseGate> watcher_gate;
  // Room on the database's disk for the end of a job the full disk stopped (none: no room held).
  std::shared_ptr<database::SpaceReserve> reserve;

 private:
  scanner::scan::ScanServices services_;
  std::function<void()> wake_;
  IndexActorSource index_actor_;
};

// Scoped subtree jobs through the scoped recovery: probe, claim, walk, cleanup, settlement.
class ScopedRecoveryRunner final : public coordinator::ScopedJobRunner {
 public:
  ScopedRecoveryRunner(scanner::scan::ScanServices services, scanner::scan::BucketView bucket)
      : services_(std::move(services)), bucket_(std::move(bucket)) {}
  support::Result<Resolution> run_scoped_job(int64_t job_id) override;
  support::Status run_scoped_resync_for_path(
      int64_t dir_id, const std::string& scope,
      const std::function<void(const std::string&, int64_t)>& report_start) override;

 private:
  scanner::scan::ScanServices services_;
  scanner::scan::BucketView bucket_;
};
// The runner of the running program; the claim asks the live watcher (when there is one) how
// busy a job's change bucket still is.
std::shared_ptr<coordinator::ScopedJobRunner> make_scoped_runner(platform::Shell& app);

// The walker of the running program: the main database's pool, the Linux file system and the
// registered file-state worker.
std::shared_ptr<coordinator::ScanWalker> make_ledger_walker(platform::Shell& app);

}  // namespace tessaro_lib::coordinator
