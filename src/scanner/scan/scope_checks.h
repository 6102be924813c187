// What a scoped job may touch: its scope must stay inside the managed root without "." or ".."
// and without a symbolic link on the way, its single file must pass the path rules, and the
// cleanup of what the walk did not see uses the same rules, built once per job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exclusion/gitignore.h"
#include "records/scan.h"
#include "scanner/scan/types.h"
#include "scoped_recovery/cleanup.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::platform {
class FileSystem;
}

namespace tessaro_lib::scanner::scan {

// The job's ignore rules: built for the directory of the first call that needs them, then reused.
struct ScopedWalkContext {
  std::optional<gitignore::GitignoreContext> rules;
  const gitignore::GitignoreContext& ensure_rules(const std::string& dir);
};

// "SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|root=...|scope=..." when the scope leaves the root in text
// or when it, or a directory between the root and it, is a symbolic link. A part that does not
// exist (the scope was deleted) ends the check: there is nothing to follow.
support::Status check_scope_path(platform::FileSystem& fs, std::string_view root, std::string_view scope);

// Whether the job scans one file: its scope is "file" or its payload says "scan_as_file".
support::Result<bool> scoped_job_scans_file(support::sqlite::Connection& c, int64_t job_id);

// The parent directory of a path ("/" for a top-level entry); none when it has no parent.
std::optional<std::string> parent_directory(std::string_view path);

struct ScopedFileItem {
  std::string path;
};
// The one walk item of a single-file job: the file, nothing (refused by the rules), or a "file" /
// "rules" range when the rules cannot be read. "SCAN_FILE_PARENT_MISSING" without a parent.
using ScopedFileCheck = std::variant<std::monostate, ScopedFileItem, RangeFailure>;
support::Result<ScopedFileCheck> check_scoped_file(ScopedWalkContext& ctx, const std::string& path);

// The cleanup of rows under the scope that the walk did not see, with the rules of the scope (or,
// for a single-file job, of its parent directory).
support::Status cleanup_scoped_missing(ScopedWalkContext& ctx, support::sqlite::Connection& c,
                                       platform::FileSystem& fs, const scoped_recovery::ScopedJobLease& lease,
                                       const scoped_recovery::ScopedCleanupScope& job, records::Checkpoint& cp);

struct RunningScopedJob {
  int64_t job_id = 0;
  std::string scope;  // the normalized path the job covers
};
// The directory's running scoped subtree jobs, by id.
support::Result<std::vector<RunningScopedJob>> running_scoped_jobs_for_dir(support::sqlite::Connection& c,
                                                                           int64_t dir_id);
// The first of them whose scope is the path or holds it.
std::optional<int64_t> scoped_job_covering(const std::vector<RunningScopedJob>& jobs, std::string_view path);

}  // namespace tessaro_lib::scanner::scan
