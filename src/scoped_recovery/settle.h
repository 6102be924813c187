// The end of a running scoped job, under its lease: settlement once its cleanup reached
// "finalize" (ranges handed on, a follow-up when changes arrived meanwhile), or a return to the
// queue when its scope became unreachable while it ran.
#pragma once

#include <cstdint>
#include <string_view>

#include "scoped_recovery/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scoped_recovery {

struct ScopedFinishOutcome {
  enum class Kind { Settled = 0, RetryScheduled = 1, LeaseLost = 3 } kind = Kind::Settled;
  int64_t delay_secs = 0;
};

support::Result<ScopedFinishOutcome> settle_scoped_job(support::sqlite::Connection& c, const ScopedJobLease& lease);
// Queued again as 'unreachable', due in 5 s, retry_count + 1.
support::Result<ScopedFinishOutcome> mark_job_unreachable(support::sqlite::Connection& c, const ScopedJobLease& lease,
                                                          std::string_view reason_code);

}  // namespace tessaro_lib::scoped_recovery
