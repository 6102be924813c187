/*
 * Turns I/O errors into incomplete-range records: an errno value is sorted into a kind, the kind
 * picks the reason code, and a failure without an error object gets the general I/O reason for its
 * whole subtree.
 */
#include "scanner/scan_error.h"

#include <cerrno>
#include <cstring>

#include "support/log.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner {

IoError IoError::from_errno(int e) {
  IoError out;
  out.os_code = e;
  out.message = std::strerror(e);
  // ENOTDIR means a parent in the path is no directory, so nothing can exist there. Other values,
  // such as EIO, keep Kind::Other and end as SCAN_IO_UNAVAILABLE.
  if (e == ENOENT || e == ENOTDIR)
    out.kind = Kind::NotFound;
  else if (e == EACCES || e == EPERM)
    out.kind = Kind::PermissionDenied;
  return out;
}

IncompleteRangeFailure scan::io_error_range_reason(std::string_view path, std::string_view scope_kind,
                                                   std::string_view stage, const IoError& error) {
  constexpr const char* kTarget = "tessaro_lib::scanner::scan::recovery";
  VX_DEBUG(kTarget, "[SCOPED_RECOVERY] stage={} path={}: {}", stage, path, error.message);
  IncompleteRangeFailure f;
  f.path = std::string(path);
  // Searching from position 0 matches only at the start: \\?\C:\data is stored as C:\data.
  if (f.path.rfind("\\\\?\\", 0) == 0) f.path.erase(0, 4);  // verbatim prefix of Windows-style text
  f.scope_kind = std::string(scope_kind);
  f.failure_stage = std::string(stage);
  f.reason_code = error.kind == IoError::Kind::NotFound           ? "SCAN_PATH_UNAVAILABLE"
                  : error.kind == IoError::Kind::PermissionDenied ? "SCAN_ACCESS_DENIED"
                                                                  : "SCAN_IO_UNAVAILABLE";
  f.os_error_code = error.os_code;
  return f;
}

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::scan_error {

scanner::IncompleteRangeFailure io_unavailable_range(std::string_view path, std::string_view stage) {
  // Filled by position: reordering the struct's string fields would still compile but mix them up.
  return {std::string(path), "subtree", std::string(stage), "SCAN_IO_UNAVAILABLE", std::nullopt};
}

}  // namespace tessaro_lib::scan_error
