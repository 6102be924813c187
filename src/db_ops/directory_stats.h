// How many indexed files each managed directory holds, and how they spread over the immediate
// subfolders of one directory. Read on direct read-only connections, never the pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

struct DirectoryCount {
  std::string path;
  uint32_t count = 0;
  bool operator==(const DirectoryCount&) const = default;
};
using DrilldownEntry = DirectoryCount;  // path "<LOOSE_FILES>" for files directly inside

// Cached per data_version of the database.
support::Result<std::vector<DirectoryCount>> directory_file_counts();
support::Result<std::vector<DrilldownEntry>> directory_drilldown_stats(std::string_view parent_path);

// The same on a given connection (no cache).
support::Result<std::vector<DirectoryCount>> count_directory_files(support::sqlite::Connection& conn);
support::Result<std::vector<DrilldownEntry>> drilldown_on(support::sqlite::Connection& conn,
                                                          std::string_view parent_path);
// Drops the cached connection and result (tests, data reset).
void reset_directory_counts_cache();

}  // namespace tessaro_lib::db_ops
