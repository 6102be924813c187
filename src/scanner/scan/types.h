// Records shared by the walk, the batch commit, the admission and the scan runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory_enum.h"
#include "records/scan.h"
#include "scoped_recovery/types.h"
#include "utils/path_utils.h"

namespace tessaro_lib::database {
class DbPool;
}

namespace tessaro_lib::scanner::scan {

using ScanStats = records::ScanStats;

// What a scan run needs from the rest of the program, handed in by its caller.
struct ScanServices {
  std::shared_ptr<database::DbPool> pool;
  std::shared_ptr<platform::FileSystem> fs;
};

// One scanned file waiting in a batch.
struct ScanBatchEntry {
  std::string path;
  utils::path_utils::FileTimes times;
  // Identity of the file as the walk saw it; lets a renamed file keep its row.
  std::optional<std::pair<uint64_t, uint64_t>> device_inode;
  // Since when the entry waits for the index to commit the removal of the row it would revive.
  std::optional<std::chrono::steady_clock::time_point> held_since{};
};

// How long an entry waits for such a removal before it is admitted as a new row.
inline constexpr std::chrono::seconds kRemovalSettleWait{5};

struct BatchAdmission {
  std::chrono::nanoseconds lookup_pool_wait{0};
  std::chrono::nanoseconds lookup_elapsed{0};
  std::chrono::nanoseconds seen_write_elapsed{0};
  uint32_t new_files = 0;
  uint32_t modified_files = 0;
  uint32_t unchanged_files = 0;
  // Entries left out (by index) because the row they would revive is still being removed.
  std::vector<size_t> held;
  // The connection's data version under the write lock, the batch's path keys (sorted), and
  // whether it moved or folded rows: what a look-up read ahead of the next batch relies on.
  int64_t locked_version = 0;
  std::vector<std::string> keys;
  bool moved_rows = false;
};

// A part of the tree that could not be read or judged.
using RangeFailure = scoped_recovery::IncompleteRange;

// Files per write transaction. With a hundred, what each commit costs once (the look-ups, the log
// frames of every page it touched) made an unchanged rescan of a million files 22 % and a cold
// scan about 15 % slower. A name index takes its keys in random order, so a commit of a thousand
// rewrote most of its leaves (815 log pages per thousand files at 160,000); four thousand write 87,000
// pages instead of 131,000 for that scan. With a second process reading every 50 ms the log's
// largest size stayed 78 MB at 160,000 files and 110 MB at 800,000.
inline constexpr size_t kScanBatchLimit = 4000;
inline constexpr size_t kRangeFlushThreshold = 128;
inline constexpr const char* kLogTarget = "tessaro_lib::scanner::scan";

uint32_t saturating_add(uint32_t a, uint32_t b);

}  // namespace tessaro_lib::scanner::scan
