/*
 * Runs a phone session on a detached thread from the first re-check to the delete at the service.
 * SessionTaskRunner::start hands the grant and session to run_session_task, which calls
 * run_access_session for the connection and its supervision, then deletes the access session
 * whatever the result. While the session is up, three detached branch threads share the SessionRun
 * and report through Branches, and the session's own thread waits for the first report or an
 * identity change. Cancelling the stop token and closing the peer connection tell the remaining
 * branches to end; nothing joins them.
 */
#include "mobile_session/session_task.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "mobile_access/grant.h"
#include "mobile_session/path_policy.h"
#include "mobile_session/peer.h"
#include "mobile_session/supervision.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::mobile_session {

using support::err;

namespace {

// Results of the branches by their rank; the lowest rank that has ended wins.
struct Branches {
  std::mutex mu;
  std::condition_variable cv;
  // Indexed by rank, 1 to 3; slot 0 stays empty because the identity change that outranks them is
  // polled in supervise_session.
  std::optional<support::Status> ended[4];
  void finish(int rank, support::Status s) {
    {
      std::lock_guard g(mu);
      ended[rank] = std::move(s);
    }
    cv.notify_all();
  }
};

std::vector<rtc::IceServer> stack_servers(const std::vector<records::IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  for (const auto& s : servers) out.push_back({s.urls, s.username, s.credential});
  return out;
}

}  // namespace

SupervisedOutcome supervise_session(const std::shared_ptr<SessionRun>& run) {
  auto branches = std::make_shared<Branches>();
  auto start = [&](int rank, const char* name, std::function<support::Status()> body) {
    // The thread owns a share of branches, so a branch that ends after supervise_session has
    // returned still writes to live memory.
    auto st = support::thread::spawn_detached(name, [branches, rank, body = std::move(body)] {
      branches->finish(rank, body());
    });
    // A thread that could not start counts as an ended branch; otherwise the session would run on
    // without that branch's supervision.
    if (!st) branches->finish(rank, std::move(st));
  };
  // Each branch keeps the run alive for as long as it still looks at it.
  start(1, "phone-path", [run] {
    return monitor_selected_path(*run->pc, run->security.relay_allowed, run->state.subscribe(), run->stop);
  });
  start(2, "phone-access", [run] {
    auto check = [run, ctx = session_context(*run)] { return run->env->work.access_check(run->grant, ctx); };
    return supervise_access(run->state, check, *run->env->runtime, run->stop);
  });
  start(3, "phone-session", [run] { return run_phone_session(*run); });

  auth::Account& acc = run->env->phone->account();
  SupervisedOutcome out;
  std::unique_lock g(branches->mu);
  for (;;) {
    // A generation change does not notify cv, so it is polled about every 20 ms. It is tested
    // before the results, so a branch that failed because the account changed is still reported as
    // an authorization change.
    if (acc.identity_generation() != run->authorization_generation) {
      out.authorization_changed = true;
      break;
    }
    bool done = false;
    // If ranks 2 and 3 have both ended by this turn, the status of 2 is taken, so a phone session
    // ending at the same moment does not hide a failed access check.
    for (int rank = 1; rank < 4 && !done; ++rank)
      if (branches->ended[rank]) {
        out.status = *branches->ended[rank];
        done = true;
      }
    if (done) break;
    branches->cv.wait_for(g, std::chrono::milliseconds(20));
  }
  // Branches that end after the cancel take this same mutex in finish, so it is released before
  // they are told to stop.
  g.unlock();
  run->stop.cancel();
  return out;
}

support::Status run_access_session(const std::shared_ptr<SessionEnvironment>& env, const records::Grant& grant,
                                   const mobile_runtime::Session& session, std::uint64_t authorization_generation) {
  mobile_access::PhoneAccess& pa = *env->phone;
  auth::Account& acc = pa.account();
  VX_TRY(mobile_runtime::recheck_access_session(acc, grant, session));
  if (session.security_protocol != 2 || !session.pairing_id.empty())
    return err("MOBILE_PROTOCOL_UNSUPPORTED|v2 required");
  VX_TRY_ASSIGN(auto security, prepare_session_security(pa, grant, session));

  auto run = std::make_shared<SessionRun>();
  run->env = env;
  run->security = std::move(security);
  run->authorization_generation = authorization_generation;
  run->grant = grant;
  run->session = session;

  records::Ice ice;
  VX_TRY(mobile_runtime::fetch_access_session(acc, grant, "GET", "/v1/mobile/ice", std::nullopt,
                                              [&](std::string_view text) -> support::Status {
                                                VX_TRY_ASSIGN(ice, support::json::read<records::Ice>(text));
                                                return {};
                                              }));
  // Both signals must exist before the peer connection is built, since its handler is given them
  // and the branches later watch the same state.
  run->gathered = std::make_shared<support::Watch<bool>>(false);
  run->state = new_connection_state_signal(env->clock);
  VX_TRY_ASSIGN(auto servers, filter_ice_servers(stack_servers(ice.ice_servers), grant.allow_server_relay));
  VX_TRY_ASSIGN(run->pc, build_peer_connection(*env->stack, servers,
                                               std::make_shared<SessionPeerHandler>(run->gathered, run->state)));

  // There is no early return from here on: the peer connection exists and has to reach close()
  // whichever way supervision ended.
  SupervisedOutcome outcome = supervise_session(run);
  support::Status result = outcome.authorization_changed
                               ? support::Status(err("MOBILE_AUTHORIZATION_CHANGED|authorization changed"))
                               : outcome.status;
  // Closing ends the channels, so a branch still waiting on one sees its end.
  return close_outcome(result, run->pc->close());
}

void run_session_task(const std::shared_ptr<SessionEnvironment>& env, records::Grant grant,
                      mobile_runtime::Session session, std::uint64_t authorization_generation) {
  auto result = run_access_session(env, grant, session, authorization_generation);
  if (!result) VX_INFO(kSessionLog, "[MOBILE_SEARCH] session ended code={}", public_session_code(result.error()));
  // Reached after a failure as well as a success, so an access session refused at the first
  // re-check is deleted too.
  auto deleted = mobile_runtime::fetch_access_session(
      env->phone->account(), grant, "DELETE", "/v1/mobile/access-sessions/" + auth::percent_encode_segment(session.id),
      std::nullopt, {});
  // rfind with position 0 is a prefix test; these two codes from the delete are not logged.
  if (!deleted && deleted.error().rfind("NOT_FOUND|", 0) != 0 && deleted.error().rfind("UNAUTHORIZED|", 0) != 0)
    VX_WARN(kSessionLog, "[MOBILE_SEARCH] session cleanup failed code={}", public_session_code(deleted.error()));
}

namespace {
// The flag is shared with the thread, which may outlive this object if its owner drops it early.
class RunningTask : public mobile_runtime::SessionTasks::Task {
 public:
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  bool finished() const override { return done->load(); }
};
}  // namespace

std::unique_ptr<mobile_runtime::SessionTasks::Task> SessionTaskRunner::start(records::Grant grant,
                                                                             mobile_runtime::Session session,
                                                                             std::uint64_t authorization_generation) {
  auto task = std::make_unique<RunningTask>();
  auto started = support::thread::spawn_detached(
      "phone-session-task", [env = env_, grant = std::move(grant), session = std::move(session),
                             authorization_generation, done = task->done]() mutable {
        run_session_task(env, std::move(grant), std::move(session), authorization_generation);
        // Set after the delete request has returned, so finished() covers the clean-up as well.
        done->store(true);
      });
  if (!started) {
    VX_WARN(kSessionLog, "[MOBILE_SEARCH] session task not started: {}", started.error());
    // No thread will set the flag in this case, and finished() would stay false for good.
    task->done->store(true);
  }
  return task;
}

}  // namespace tessaro_lib::mobile_session
