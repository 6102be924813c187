// The reads and clears behind the small catalogue commands: file count, AI results, the
// extension registry and the category tags with their active-file counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

using support::Result;
using support::Status;

// The files of the library (rows on their way out are not counted, as in the processing status).
Result<std::int64_t> count_files(support::sqlite::Connection& conn);

// Two autocommit statements in this order: summaries go first, the task queue second.
Status clear_ai_results(support::sqlite::Connection& conn);

// (semantic tag, extension) rows of the registry in table order. A row that cannot be read is
// left out; a failing step ends the list with what was read.
std::vector<std::pair<std::string, std::string>> extension_registry_rows(support::sqlite::Connection& conn);

struct CategoryTag {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> parent_id;
  std::optional<std::string> i18n_key;
};

// File-type and time-filter tags, highest priority first; a row that cannot be read is skipped.
Result<std::vector<CategoryTag>> category_tags(support::sqlite::Connection& conn);
// (tag id, number of active files carrying it).
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> active_file_counts_by_tag(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::db_ops
