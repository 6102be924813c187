#include "scoped_recovery/types.h"

#include <cerrno>

#include "support/clock.h"

namespace tessaro_lib::scoped_recovery {

const char* reason_for_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR: return "SCAN_PATH_UNAVAILABLE";
    case EACCES:
    case EPERM: return "SCAN_ACCESS_DENIED";
    default: return "SCAN_IO_UNAVAILABLE";
  }
}

IncompleteRange io_error_range(const std::string& path, const std::string& scope_kind, const std::string& stage,
                               int code) {
  IncompleteRange r{path, scope_kind, stage, reason_for_errno(code), std::nullopt};
  if (code != 0) r.os_error_code = code;
  return r;
}

int64_t now_secs() { return support::Clock::real()->unix_time_secs(); }

int64_t retry_backoff_secs(int64_t retry_count) {
  switch (retry_count) {
    case 0:
    case 1: return 60;
    case 2: return 300;
    case 3: return 900;
    default: return 1800;
  }
}

}  // namespace tessaro_lib::scoped_recovery
