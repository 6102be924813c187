// The access supervisor of a phone session: it ends the session when the connection has ended or
// stayed away past its deadline, and re-runs the access check in a task of its own every 5 s and
// at once when a dropped connection comes back. A drop is forgiven only by a check made after
// the return that succeeds before the deadline.
#pragma once

#include <functional>

#include "mobile_session/connection_state.h"
#include "support/cancel.h"
#include "support/result.h"
#include "support/runtime.h"

namespace tessaro_lib::mobile_session {

inline constexpr auto kAccessCheckPeriod = std::chrono::seconds(5);

// Ends only with an error text; "MOBILE_CHANNEL_CLOSED|session ended" once `stop` is cancelled.
// `access_check` runs on the runtime's blocking pool, one at a time.
support::Status supervise_access(const ConnectionStateWriter& signal, const std::function<support::Status()>& access_check,
                                 support::Runtime& runtime, const support::CancellationToken& stop);

}  // namespace tessaro_lib::mobile_session
