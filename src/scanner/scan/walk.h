// The subtree walk (a depth-first pull stream of events over one root) and the directory count
// that plans its progress. Both read directories through the platform layer and agree on which
// directories exist: links, mount points and special files are never entered or admitted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exclusion/gitignore.h"
#include "platform/directory_enum.h"
#include "scanner/scan/types.h"

namespace tessaro_lib::scanner::scan {

// Whether a path passes the run's filter (exclusion rules, switches, ignore files).
using WalkFilter = std::function<utils::path_utils::ScanPathDecision(std::string_view path, gitignore::IsDir)>;
WalkFilter filter_of(const gitignore::GitignoreContext& snapshot);

struct DirectoryVisited {};
struct FileFound {
  std::string path;
  // Read relative to its open directory as it was listed.
  std::variant<platform::EntryStat, platform::OsError> stat;
};
struct Incomplete {
  RangeFailure range;
};
// Names that are not valid UTF-8 name no file as text; they are skipped and counted.
struct InvalidNames {
  std::string directory;
  uint32_t count = 0;
};
using WalkEvent = std::variant<DirectoryVisited, FileFound, Incomplete, InvalidNames>;

struct DirectoryProgressPlan {
  uint32_t total_dirs = 1;
  bool complete = true;
  bool operator==(const DirectoryProgressPlan&) const = default;
};

// "subtree" ranges of the walk; the reason follows the errno.
RangeFailure io_error_range_reason(const std::string& path, const std::string& scope_kind, const std::string& stage,
                                   const platform::OsError& error);
RangeFailure io_unavailable_range(const std::string& path, const std::string& stage);

class SubtreeWalk {
 public:
  SubtreeWalk(std::shared_ptr<platform::FileSystem> fs, WalkFilter filter, std::string root);
  // The next event, or none once the walk is exhausted (and on every later call).
  std::optional<WalkEvent> next();

  // A folder to read: deep ones keep their parent open and are opened from it.
  struct Folder {
    std::string path;
    std::shared_ptr<platform::DirectoryListing> parent;
    std::string name;
  };

 private:
  void read_directory(Folder folder);
  std::shared_ptr<platform::FileSystem> fs_;
  WalkFilter filter_;
  std::deque<WalkEvent> pending_;
  std::vector<Folder> stack_;
  std::optional<Folder> current_;
  size_t held_parents_ = 0;  // folders on the stack that hold their parent open
};

std::optional<WalkEvent> traverse_subtree(SubtreeWalk& walk);

// Counts the root and its enterable subdirectories on `workers` threads (at least 1).
DirectoryProgressPlan count_directories_parallel(const std::shared_ptr<platform::FileSystem>& fs,
                                                 const WalkFilter& filter, const std::string& root,
                                                 unsigned workers);
// min(logical processors, 8); 4 when the system reports none.
unsigned counting_workers(unsigned reported);

std::string join_path(const std::string& dir, const std::string& name);

}  // namespace tessaro_lib::scanner::scan
