// Finishing a directory scan job that runs without a ledger lease: its final status and the
// release of its directory barrier in one transaction; after a success the superseded resyncs
// are cancelled and the unreadable ranges handed to scoped retries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "scanner/scan/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::scan {

struct DirectoryScanBarrier {
  int64_t job_id = 0;
  int64_t dir_id = 0;
  int64_t generation = 0;
};

struct DirectFinishSteps {
  // The ledger's hand-off of the job's ranges (inside the transaction); none leaves them with the job.
  std::function<support::Status(support::sqlite::Connection&, int64_t job_id, int64_t generation, int64_t dir_id)>
      hand_off_incomplete_ranges;
  std::function<void(int64_t job_id)> forget_active_job;
};

support::Status finish_directory_scan_job(database::DbPool& pool, const DirectoryScanBarrier& barrier,
                                          const std::optional<ScanStats>& stats,
                                          const std::optional<std::string>& error, const DirectFinishSteps& steps);

std::string join_sqlite_errors(const support::Error& first, support::Error second);
support::Result<int64_t> query_single_integer(support::sqlite::Connection& conn, const std::string& sql_text);

}  // namespace tessaro_lib::scanner::scan
