// The re-index pass: each queued dictionary change becomes a short list of outdated files (those
// under its directory, or the search hits of its alias) whose full-text tasks go back to
// pending; then other outdated files top the pass up to its budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}
namespace tessaro_lib::fts_engine {
class FtsEngineHandle;
}

namespace tessaro_lib::miner::reindex {

inline constexpr std::size_t kTasksPerPass = 5;
inline constexpr std::int64_t kFilesPerTask = 100;

// The number of full-text tasks set back to pending; `engine` may be null (no searches).
support::Result<std::uint64_t> process_tasks(const fts_engine::FtsEngineHandle* engine, std::uint64_t budget);
support::Status set_task_status(support::sqlite::Connection& conn, std::int64_t task_id, std::string_view status,
                                const std::optional<std::string>& error);
// Rows of file_fts_tasks moved from 'done' to 'pending'.
support::Result<std::int64_t> mark_files_pending(support::sqlite::Connection& conn, const std::vector<std::int64_t>& ids);

// Content hits for the alias segmented into words (a phrase for several) / as one exact term.
std::vector<std::uint32_t> search_related(const fts_engine::FtsEngineHandle* engine, std::string_view text,
                                          std::size_t limit);
std::vector<std::uint32_t> search_exact_term(const fts_engine::FtsEngineHandle* engine, std::string_view text,
                                             std::size_t limit);
// The ids of `ids` whose files are done and indexed under an older dictionary than `version`.
std::vector<std::int64_t> keep_outdated(support::sqlite::Connection& conn, const std::vector<std::uint32_t>& ids,
                                        std::int64_t version);

}  // namespace tessaro_lib::miner::reindex
