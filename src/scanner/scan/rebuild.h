// Queues the full-text rebuild of managed directories: every active file gets a task again.
#pragma once

#include <cstdint>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::scan {

struct RebuildCounts {
  uint32_t marked = 0;       // files whose task was written
  uint32_t errors = 0;       // always 0: any failure rolls the directory back
  uint64_t pending_fts = 0;  // of those, queued 'pending' for content; the rest 'done' (name and path only)
};
struct DirectoryRebuild {
  int64_t dir_id = 0;
  RebuildCounts counts;
  bool failed = false;  // the directory's rebuild stopped with an error (logged)
};

// Every active file inside the directory gets its task again ('manual_rebuild', or
// 'manual_rebuild_retry' after a task in flight or an extraction panic), missing pinyin filled,
// in one transaction; tasks being deleted are left alone.
support::Result<RebuildCounts> queue_directory_rebuild(support::sqlite::Connection& conn, int64_t dir_id);
// Every managed directory in id order; a directory that fails is logged and counts zero.
support::Result<std::vector<DirectoryRebuild>> rebuild_all_directory_indexes(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::scanner::scan
