// Unreadable parts of a job's walk: the absence of a file there proves nothing. A job has at most
// one range per path key; a subtree range swallows the ranges below it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "scoped_recovery/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scoped_recovery {

// File ranges: the database path key; subtree ranges: that key without trailing separators
// ("SCAN_SCOPE_EMPTY" when nothing is left).
support::Result<std::string> range_key(const IncompleteRange& r);

// Writes the ranges in the caller's transaction; returns the job's range count.
support::Result<uint32_t> replace_ranges_under_path(support::sqlite::Connection& c, int64_t job_id,
                                                    const std::vector<IncompleteRange>& ranges);
// Under the scoped job's lease, in its own IMMEDIATE transaction.
support::Result<uint32_t> record_scoped_ranges_tx(support::sqlite::Connection& c, const ScopedJobLease& lease,
                                                  const std::vector<IncompleteRange>& ranges);
// Under the directory job's claim, in its own IMMEDIATE transaction.
support::Result<uint32_t> record_incomplete_ranges_tx(support::sqlite::Connection& c, const DirectoryScanClaim& claim,
                                                      const std::vector<IncompleteRange>& ranges);
// Drops the directory job's ranges and its completed-walk marker, under its claim.
support::Status clear_walk_progress_tx(support::sqlite::Connection& c, const DirectoryScanClaim& claim);

// True when the key has a range of the job (any kind for a file, a subtree otherwise) or an
// ancestor key has a subtree range.
support::Result<bool> range_is_covered(support::sqlite::Connection& c, int64_t job_id, std::string_view key,
                                       bool is_file);
support::Result<bool> file_is_covered(support::sqlite::Connection& c, int64_t job_id, std::string_view path);
support::Result<uint32_t> count_job_ranges(support::sqlite::Connection& c, int64_t job_id);

}  // namespace tessaro_lib::scoped_recovery
