// After a scoped job walked its scope, the active rows under it that the walk did not see are
// marked deleted only with proof: the walk itself (same lease, same generation), a fresh probe
// that finds them gone, or the ignore rules that now refuse them. What cannot be proven becomes
// an incomplete range. Resumable page by page from the checkpoint's cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/scan.h"
#include "scoped_recovery/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::gitignore {
struct GitignoreContext;
}
namespace tessaro_lib::platform {
class FileSystem;
}

namespace tessaro_lib::scoped_recovery {

struct ScopedCleanupScope {
  std::string root_path;
  std::string scope_path;
  int64_t job_id = 0;
  int64_t dir_id = 0;
};

inline constexpr int64_t kCleanupPage = 500;
inline constexpr const char* kCleanupSource = "scoped_orphan_cleanup";

// On success the checkpoint is in phase "finalize" and saved.
support::Status cleanup_missing_under_scope(support::sqlite::Connection& c, platform::FileSystem& fs,
                                            const ScopedJobLease& lease, const ScopedCleanupScope& scope,
                                            records::Checkpoint& cp, const scanner::gitignore::GitignoreContext* rules);
// True while the directory is enabled, has the scope's root and (when asked) this generation;
// "SCAN_DIRECTORY_NOT_FOUND_OR_BUSY" when disabled or re-rooted.
support::Result<bool> check_directory_current(support::sqlite::Connection& c, int64_t dir_id,
                                              const std::string& root_path, bool compare_generation,
                                              int64_t generation);

}  // namespace tessaro_lib::scoped_recovery
