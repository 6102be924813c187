/*
 * Judges a failure by its text alone; some codes count wherever they appear, others only at the
 * start.
 */
#include "scanner/scan/retryable_errors.h"

#include <string>

#include "database/pool.h"
#include "scanner/sqlite_retry.h"

namespace tessaro_lib::scanner::scan {

bool is_retryable_scan_error(std::string_view e) {
  if (sqlite_retry::is_busy_error_text(e)) return true;
  if (database::is_pool_timeout(e)) return true;
  if (e.rfind("GITIGNORE_UNAVAILABLE", 0) == 0) return true;
  // Searched for anywhere, so a code wrapped in a longer message still matches.
  for (std::string_view s : {"ERROR_SYSTEM_BUSY", "ACTIVE_SCAN_JOB", "SCAN_BARRIER", "SCOPED_SCAN_BARRIER",
                             "SCAN_DIRECTORY_NOT_FOUND_OR_BUSY"})
    if (e.find(s) != std::string_view::npos) return true;
  // rfind from position 0 can match only at the start.
  return e.rfind("WINDOWS_FILE_IDENTITY_RETRY", 0) == 0 || e.rfind("PROCESSING_DELETE_IN_FLIGHT", 0) == 0;
}

}  // namespace tessaro_lib::scanner::scan
