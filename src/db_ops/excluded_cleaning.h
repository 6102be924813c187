// Marks active files that the current rules exclude as deleted ("excluded"), which also queues
// their removal from the full-text index; for the whole library or one subtree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exclusion/gitignore.h"
#include "support/clock.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

struct ExclusionCandidate {
  std::string path;
  std::string status;
  int64_t file_id = 0;
  int64_t state_version = 0;
};

support::Result<int64_t> clean_excluded_files(support::sqlite::Connection& conn);
support::Result<int64_t> clean_excluded_files_in_scope(support::sqlite::Connection& conn, int64_t dir_id,
                                                       std::string_view scope_path,
                                                       const scanner::gitignore::GitignoreContext& filter);
support::Result<int64_t> block_excluded_files(support::sqlite::Connection& conn,
                                              const std::vector<ExclusionCandidate>& candidates,
                                              const std::optional<std::string>& carried_error,
                                              const support::Clock& clock = *support::Clock::real());

}  // namespace tessaro_lib::db_ops

namespace tessaro_lib::scanner::scan {

struct ScopeFileRow {
  int64_t id = 0;
  std::string path;
  std::string status;
  int64_t state_version = 0;
};
// Pages (500 rows) through a directory's active files whose path key is the scope's key or lies
// in its key range, after filling missing keys.
support::Status visit_scope_files(support::sqlite::Connection& conn, int64_t dir_id, std::string_view scope_path,
                                  const std::function<support::Status(const std::vector<ScopeFileRow>&)>& visitor);
// The active files whose path key is the key of one of `paths` (each key once), paged the same way.
support::Status visit_path_files(support::sqlite::Connection& conn, int64_t dir_id, const std::vector<std::string>& paths,
                                 const std::function<support::Status(const std::vector<ScopeFileRow>&)>& visitor);

}  // namespace tessaro_lib::scanner::scan
