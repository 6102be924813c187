// The pending access sessions of this computer's connection and their admission: every 2 s the
// "mobile-search" task lists them and starts one session task per new one, at most four running.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "auth/access_session.h"
#include "mobile_access/grant.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::mobile_runtime {

inline constexpr std::size_t kLocalPeerLimit = 4;
inline constexpr auto kPendingPause = std::chrono::seconds(2);

// Runs the task of one accepted access session (the peer-to-peer session implements it).
class SessionTasks {
 public:
  static constexpr const char* kManagedKind = "mobile_session_tasks";
  class Task {
   public:
    virtual ~Task() = default;
    virtual bool finished() const = 0;
  };
  virtual ~SessionTasks() = default;
  // `authorization_generation` is the identity generation when the pass began: a later change
  // counts as a change for this session.
  virtual std::unique_ptr<Task> start(records::Grant grant, Session session, std::uint64_t authorization_generation) = 0;
};

// Access session id -> its running task.
using ActiveSessions = std::map<std::string, std::unique_ptr<SessionTasks::Task>>;

support::Status poll_pending_sessions(mobile_access::PhoneAccess& pa, SessionTasks& tasks, ActiveSessions& active);
// Sweeps finished tasks, runs a pass in the "mobile-search" scope, pauses 2 s on the service's
// clock; until `stop` is cancelled.
void run_mobile_search_task(mobile_access::PhoneAccess& pa, SessionTasks& tasks,
                            const std::optional<support::CancellationToken>& stop = std::nullopt);

// The running "mobile-search" thread, a service of the shell: released at shutdown, it is
// stopped and joined while what a pass uses (the pool, the crypto library, the log) still exists.
class MobileSearchTask {
 public:
  static constexpr const char* kManagedKind = "mobile_search_task";
  MobileSearchTask(support::CancellationToken stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  MobileSearchTask(const MobileSearchTask&) = delete;
  MobileSearchTask& operator=(const MobileSearchTask&) = delete;
  // Waits for the pass under way; the pause after it ends at the stop.
  ~MobileSearchTask();

 private:
  support::CancellationToken stop_;
  std::thread thread_;
};

support::Result<std::shared_ptr<MobileSearchTask>> start_mobile_search_task(
    const std::shared_ptr<mobile_access::PhoneAccess>& pa, const std::shared_ptr<SessionTasks>& tasks);

}  // namespace tessaro_lib::mobile_runtime

namespace tessaro_lib::mobile_access {

// The registered grant and its connection id while phone access is usable now; none otherwise.
support::Result<std::optional<std::pair<records::Grant, std::string>>> usable_registration(PhoneAccess& pa);

}  // namespace tessaro_lib::mobile_access
