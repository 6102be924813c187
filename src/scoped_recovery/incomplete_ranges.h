// Unreadable parts of a finished scan: the absence of a file there proves nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scoped_recovery {

// True when the path's key has a range of the job, or one of its ancestor directories has a
// "subtree" range.
support::Result<bool> path_in_incomplete_range(support::sqlite::Connection& c, int64_t job_id, std::string_view path);

}  // namespace tessaro_lib::scoped_recovery
