// The workers that serve a phone session's searches and text reads. The session never does
// database or file work itself: a worker checks that the peer may still be served, runs the back
// end on the blocking pool within 15 s, and checks the peer again before its answer may leave.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "auth/access_session.h"
#include "mobile_access/search.h"
#include "mobile_access/text.h"
#include "mobile_session/codes.h"
#include "mobile_session/transport.h"
#include "support/clock.h"
#include "support/result.h"
#include "support/runtime.h"

namespace tessaro_lib::mobile_session {

inline constexpr auto kWorkerTimeout = std::chrono::seconds(15);

// The back ends a worker runs on the blocking pool, each with the worker's own grant copy. A job
// may outlive its worker, so whatever they capture must be owned by them.
struct PhoneBackends {
  std::function<support::Result<mobile_search::SearchResponse>(const records::Grant&, const mobile_runtime::Search&)>
      search;
  std::function<support::Result<records::TextReadPage>(const records::Grant&, const mobile_text::TextSource&,
                                                       const mobile_runtime::ReadText&)>
      read_text;
};
// The phone search and text reads over the file checks and the full-text index.
PhoneBackends phone_backends(std::shared_ptr<platform::FileIdentitySource> fs, mobile_search::SearchBackend backend);

// What the workers and the download task read of their session: the account, the access session
// the channel was opened under (its peer slot shared with the handshake), the trust store's check
// of the proved peer, and the session's services.
struct SessionContext {
  std::shared_ptr<auth::Account> account;
  mobile_runtime::Session session;
  PeerTrustCheck still_trusted;
  std::shared_ptr<const PhoneBackends> backends;
  std::shared_ptr<support::Runtime> runtime;
  std::shared_ptr<support::Clock> clock;
};

// A worker's answer for the request it served: the page of results or of text, or the error text
// (the session turns it into the phone's public code).
using WorkerAnswer = std::variant<mobile_search::SearchResponse, records::TextReadPage>;
struct WorkerResult {
  std::string request_id;
  support::Result<WorkerAnswer> answer = support::err("");
};

// The peer proved its identity and is still trusted, the access session is unchanged at the
// service, and the peer again (its standing may have changed during the fetch).
support::Status check_peer_trust(const records::Grant& grant, const SessionContext& ctx);
// The supervision's periodic check: before the proof only the access session is fetched again.
support::Status run_access_check(const records::Grant& grant, const SessionContext& ctx);

// Both block until their answer; the permit goes back when the back end returns (or at once when
// the first check fails), never earlier, even after the worker gave up waiting.
WorkerResult run_search_worker(const SessionContext& ctx, records::Grant grant, mobile_runtime::Search request,
                               PermitGate::Permit permit);
WorkerResult run_text_worker(const SessionContext& ctx, records::Grant grant, mobile_text::TextSource source,
                             mobile_runtime::ReadText request, PermitGate::Permit permit);

}  // namespace tessaro_lib::mobile_session
