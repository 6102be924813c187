// Queues the full-text rebuild of managed directories: every active file gets a task again.
#pragma once

#include <cstdint>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::scan {

struct RebuildCounts {
  uint32_t marked = 0;
  uint32_t errors = 0;
  uint64_t pending_fts = 0;  // the directory's pending tasks afterwards
};
struct DirectoryRebuild {
  int64_t dir_id = 0;
  RebuildCounts counts;
  bool failed = false;  // the directory's rebuild stopped with an error (logged)
};

// One directory's active files, paged, each page in one IMMEDIATE transaction (source
// 'manual_rebuild').
support::Result<RebuildCounts> queue_directory_rebuild(support::sqlite::Connection& conn, int64_t dir_id);
// Every managed directory in id order; a directory that fails is logged and counts zero.
support::Result<std::vector<DirectoryRebuild>> rebuild_all_directory_indexes(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::scanner::scan
