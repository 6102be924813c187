// The admission of one file the live watcher saw created or changed: its row in `files` and its
// full-text task, written in one short transaction, refused while a scan owns the directory or
// the path. Another stored written form of the same file (proven by identities) is updated in
// place instead of gaining a second row, and a file moved here takes over the row it had.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/directory_enum.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::watcher_hot_path {

struct WatchedFileAdmission {
  std::optional<int64_t> source_generation;  // the directory's generation as the caller saw it
  std::string path;
  int64_t managed_dir_id = 0;
  int64_t size = 0;
  int64_t created_at = 0;
  int64_t modified_at = 0;
  int64_t accessed_at = 0;
  bool can_analyze = false;
  bool content_changed = true;
  // The file's (device, inode), stored with its row; a row of the directory with the same
  // identity whose path no longer leads to it is the file moved here and keeps its id.
  std::optional<std::pair<uint64_t, uint64_t>> identity;
  // The other side of a rename the watcher paired: that path's row is the one to take over.
  std::optional<std::string> moved_from;
};

struct WatchedFileAdmitted {
  int64_t file_id = 0;
  bool inserted = false;
  std::optional<std::string> moved_from;  // the stored path the row left for this one
  bool operator==(const WatchedFileAdmitted&) const = default;
};

struct WatchedDirectory {
  std::string path;
  int64_t current_generation = 0;
  std::optional<int64_t> active_scan_job_id;
};

// The enabled directory: "WATCHER_MANAGED_DIRECTORY_NOT_FOUND" when there is none.
support::Result<WatchedDirectory> load_watched_directory(support::sqlite::Connection& conn, int64_t dir_id);

// Outside any transaction; owns its own. `retries_changed` runs after a commit that made range
// retries covering the path due (the processing status is published from there).
support::Result<WatchedFileAdmitted> admit_watched_file(support::sqlite::Connection& conn, platform::FileSystem& fs,
                                                        const WatchedFileAdmission& admission,
                                                        const std::function<void()>& retries_changed = {});

// The writing step, inside the admission's transaction.
support::Result<WatchedFileAdmitted> write_watched_file_row(support::sqlite::Connection& conn,
                                                            const WatchedFileAdmission& admission,
                                                            const std::string& expected_root);

}  // namespace tessaro_lib::scanner::watcher_hot_path
