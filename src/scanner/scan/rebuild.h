// Queues the full-text rebuild of managed directories: every active file gets a task again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::scan {

struct RebuildCounts {
  uint32_t marked = 0;       // files whose task was written
  uint32_t errors = 0;       // always 0: a failure ends the directory's rebuild with its error
  uint64_t pending_fts = 0;  // of those, queued 'pending' for content; the rest 'done' (name and path only)
};
struct DirectoryRebuild {
  int64_t dir_id = 0;
  RebuildCounts counts;
  bool failed = false;  // the directory's rebuild stopped with an error (logged)
};

// Files a transaction of the rebuild writes.
inline constexpr std::size_t kRebuildBatch = 50000;
// The error of a rebuild that `stopping` ended between two batches.
inline constexpr const char* kRebuildStopped = "INDEX_REBUILD_STOPPED";

// Every active file inside the directory gets its task again ('manual_rebuild', or
// 'manual_rebuild_retry' after a task in flight or an extraction panic), missing pinyin filled;
// tasks being deleted are left alone. The files are written in batches of kRebuildBatch, each in
// a transaction of its own, so that other writers get the lock between them. A failing batch is
// rolled back and ends the rebuild with its error; the batches before it stay queued, which only
// means those files are indexed again. `stopping`, asked before each batch, ends it the same way.
support::Result<RebuildCounts> queue_directory_rebuild(support::sqlite::Connection& conn, int64_t dir_id,
                                                      const std::function<bool()>& stopping = {});
// Every managed directory in id order; a directory that fails is logged and counts zero. A stop
// ends the whole call with kRebuildStopped.
support::Result<std::vector<DirectoryRebuild>> rebuild_all_directory_indexes(
    support::sqlite::Connection& conn, const std::function<bool()>& stopping = {});

}  // namespace tessaro_lib::scanner::scan
