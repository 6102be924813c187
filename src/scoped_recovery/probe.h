// Before a queued scoped job runs, its scope is looked at on disk with no database connection
// held; the decision is written only if the job row is unchanged since it was read.
#pragma once

#include <cstdint>

#include "support/result.h"

namespace tessaro_lib::database {
class DbPool;
}
namespace tessaro_lib::platform {
class FileSystem;
}

namespace tessaro_lib::scoped_recovery {

struct ScopedProbeOutcome {
  enum class Kind { Ready, Deferred, NotPending } kind = Kind::Ready;
  bool state_written = false;
  uint64_t retry_after_secs = 0;
};

support::Result<ScopedProbeOutcome> probe_range(database::DbPool& pool, platform::FileSystem& fs, int64_t job_id);

}  // namespace tessaro_lib::scoped_recovery
