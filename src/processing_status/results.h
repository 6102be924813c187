// Result listings of the processing view that read only the database: managed directories by
// outcome and the page of scoped scan retries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "processing_status/processing.h"
#include "records/answers.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::processing_status {

// Defines `directory_outcomes`: one row per enabled managed directory with `id`, `path`,
// `last_scan_at`, `status` and `outcome` ('complete', 'partial', 'failed' or 'pending'). A
// SELECT follows it.
extern const char* const DIRECTORY_OUTCOMES_SQL;

// Ids of the enabled managed directories whose outcome is `outcome`, ascending.
support::Result<std::vector<std::int64_t>> directory_ids_by_outcome(support::sqlite::Connection& conn,
                                                                     ResultOutcome outcome);

inline constexpr const char* kScanRetryPageInvalid = "SCAN_RETRY_PAGE_INVALID";
// One page (counted from 0) of the pending scoped retries of enabled directories, in job id
// order, with their total; a page size outside 1..100 is refused before anything is read.
support::Result<records::ScanRetryPage> list_retry_page(support::sqlite::Connection& conn, std::uint32_t page,
                                                         std::uint32_t page_size);
// The number of pending scoped retries of enabled directories (the page's total).
support::Result<std::int64_t> count_pending_retries(support::sqlite::Connection& conn);
inline constexpr const char* kScanRetryNotAvailable = "SCAN_RETRY_NOT_AVAILABLE";
// Makes a pending scoped retry of an enabled directory due at once and raises its
// retry_generation; "SCAN_RETRY_NOT_AVAILABLE" for any other job.
support::Status retry_now(support::sqlite::Connection& conn, std::int64_t job_id);
// The reason code the processing view shows for a retry's stored reason text.
std::string retry_display_code(std::string_view reason);

}  // namespace tessaro_lib::processing_status
