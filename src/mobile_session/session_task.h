// From an accepted access session to its end: the re-check and the protocol gate, the security
// context, the ICE servers and the peer connection, the supervised session (identity changes,
// the selected path, the access checks and the phone session side by side; the first to end
// decides), the close, one log line with the public code and the delete at the service.
#pragma once

#include <memory>

#include "mobile_access/pending.h"
#include "mobile_session/phone_session.h"

namespace tessaro_lib::mobile_session {

struct SupervisedOutcome {
  bool authorization_changed = false;
  support::Status status;
};

// The four branches of one session; the other three are told to stop once one has ended.
SupervisedOutcome supervise_session(const std::shared_ptr<SessionRun>& run);

support::Status run_access_session(const std::shared_ptr<SessionEnvironment>& env, const records::Grant& grant,
                                   const mobile_runtime::Session& session, std::uint64_t authorization_generation);

// Logs "[MOBILE_SEARCH] session ended code=…" for a failed session and deletes the access session.
void run_session_task(const std::shared_ptr<SessionEnvironment>& env, records::Grant grant,
                      mobile_runtime::Session session, std::uint64_t authorization_generation);

// The session tasks the pending-session pass starts, each on a thread of its own.
class SessionTaskRunner : public mobile_runtime::SessionTasks {
 public:
  explicit SessionTaskRunner(std::shared_ptr<SessionEnvironment> env) : env_(std::move(env)) {}
  std::unique_ptr<Task> start(records::Grant grant, mobile_runtime::Session session,
                              std::uint64_t authorization_generation) override;

 private:
  std::shared_ptr<SessionEnvironment> env_;
};

}  // namespace tessaro_lib::mobile_session
