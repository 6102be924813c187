#include "mobile_access/pending.h"

#include "auth/diagnostics.h"
#include "db_ops/directories.h"
#include "support/thread.h"

namespace tessaro_lib::mobile_access {

support::Result<std::optional<std::pair<records::Grant, std::string>>> usable_registration(PhoneAccess& pa) {
  using Out = std::optional<std::pair<records::Grant, std::string>>;
  std::lock_guard registration(pa.registration_lock());
  std::lock_guard credential(pa.account().credential_lock());
  const Registration& reg = pa.registration();
  if (!reg.grant) return Out();
  VX_TRY_ASSIGN(auto session, auth::load_session(pa.account()));
  if (!reg.grant->enabled) return Out();
  VX_TRY_ASSIGN(auto stored, load_grant());
  if (!grant_still_current(*reg.grant, stored, session)) return Out();
  VX_TRY_ASSIGN(auto dirs, db_ops::list_scan_directories());
  if (!granted_directories_enabled(reg.grant->directories, dirs)) return Out();
  return Out(std::make_pair(*reg.grant, reg.connection_id));
}

}  // namespace tessaro_lib::mobile_access

namespace tessaro_lib::mobile_runtime {

namespace ad = auth_diagnostics;

support::Status poll_pending_sessions(mobile_access::PhoneAccess& pa, SessionTasks& tasks, ActiveSessions& active) {
  const std::uint64_t generation = pa.account().identity_generation();
  VX_TRY_ASSIGN(auto usable, mobile_access::usable_registration(pa));
  if (!usable) return {};
  const auto& [grant, connection_id] = *usable;
  std::vector<Session> pending;
  VX_TRY(fetch_access_session(pa.account(), grant, "GET",
                              "/v1/mobile/access-sessions/pending?connection_id=" + auth::percent_encode_segment(connection_id),
                              std::nullopt, [&](std::string_view text) -> support::Status {
                                VX_TRY_ASSIGN(pending, read_mobile_session_list(text));
                                return {};
                              }));
  for (auto& s : pending) {
    if (active.count(s.id) || !s.offer_sdp.empty()) continue;
    if (active.size() >= kLocalPeerLimit) return support::err("MOBILE_SESSION_BUSY|local peer limit reached");
    if (s.user_id != grant.user_id || s.computer_id != grant.device_id || s.connection_id != connection_id)
      return support::err("UNAUTHORIZED|signaling identity mismatch");
    std::string id = s.id;
    active.emplace(std::move(id), tasks.start(grant, std::move(s), generation));
  }
  return {};
}

void run_mobile_search_task(mobile_access::PhoneAccess& pa, SessionTasks& tasks,
                            const std::optional<support::CancellationToken>& stop) {
  ActiveSessions active;
  while (!(stop && stop->is_cancelled())) {
    std::erase_if(active, [](const auto& e) { return !e.second || e.second->finished(); });
    (void)ad::run_in_task_scope<bool>("mobile-search", true, [&]() -> support::Result<bool> {
      VX_TRY(poll_pending_sessions(pa, tasks, active));
      return true;
    });
    // A stop ends the pause: shutdown waits for the pass under way, not for the pause after it.
    if (!stop) pa.clock().sleep_for(kPendingPause);
    else if (pa.clock().pause_for(kPendingPause, *stop)) break;
  }
}

MobileSearchTask::~MobileSearchTask() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

support::Result<std::shared_ptr<MobileSearchTask>> start_mobile_search_task(
    const std::shared_ptr<mobile_access::PhoneAccess>& pa, const std::shared_ptr<SessionTasks>& tasks) {
  support::CancellationToken stop;
  VX_TRY_ASSIGN(auto thread, support::thread::spawn("mobile-search", [pa, tasks, stop] {
                  run_mobile_search_task(*pa, *tasks, stop);
                }));
  return std::make_shared<MobileSearchTask>(std::move(stop), std::move(thread));
}

}  // namespace tessaro_lib::mobile_runtime
