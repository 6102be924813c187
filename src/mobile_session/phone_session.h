// One phone session over its peer connection: the message channel, the offer and answer through
// the service, the four signed tokens that bind both descriptions, the DTLS certificate and the
// trusted phone key to the access session, then the loop that serves the phone's requests. It
// never ends well: its result is always the text that ended it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "auth/access_session.h"
#include "mobile_access/download.h"
#include "mobile_access/messages.h"
#include "mobile_access/search.h"
#include "mobile_access/text.h"
#include "mobile_session/codes.h"
#include "mobile_session/connection_state.h"
#include "mobile_session/download_transfer.h"
#include "mobile_session/security.h"
#include "platform/webrtc.h"
#include "records/phone.h"
#include "support/cancel.h"
#include "support/clock.h"
#include "support/runtime.h"
#include "support/watch.h"

namespace tessaro_lib::mobile_session {

inline constexpr std::string_view kMessageChannel = "vornix-search-v2";
inline constexpr auto kGatherWait = std::chrono::seconds(20);
inline constexpr auto kAnswerWait = std::chrono::seconds(45);
inline constexpr auto kAnswerPause = std::chrono::seconds(1);
inline constexpr auto kIdentityWait = std::chrono::seconds(30);
inline constexpr auto kDownloadLimit = std::chrono::seconds(600);
inline constexpr const char* kSessionLog = "tessaro_lib::mobile_runtime::windows";

// What a worker reads of its session: its own copies, the peer slot shared through the session.
struct WorkerContext {
  records::Grant grant;
  mobile_runtime::Session session;
};
using WorkerAnswer = std::variant<mobile_search::SearchResponse, records::TextReadPage>;
struct WorkerResult {
  std::string request_id;
  support::Result<WorkerAnswer> answer = support::err("");
};

// One download the loop admitted, handed to the download task whole.
struct DownloadJob {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> channel;
  WorkerContext context;
  std::string transfer_id;
  mobile_download::DownloadSource source;
  PermitGate::Permit permit;
  std::shared_ptr<support::Watch<DownloadControl>> control;
  std::chrono::seconds time_limit = kDownloadLimit;
  std::uint64_t authorization_generation = 0;
  ConnectionStateReceiver connection;
};

// The work a session hands off: the search and text workers, the periodic access check and the
// download task. Each runs on a thread of its own, given copies only.
struct SessionWork {
  std::function<WorkerResult(const WorkerContext&, mobile_runtime::Search, PermitGate::Permit)> search;
  std::function<WorkerResult(const WorkerContext&, mobile_text::TextSource, mobile_runtime::ReadText,
                             PermitGate::Permit)>
      text;
  std::function<support::Status(const WorkerContext&)> access_check;
  // Sends its own terminal status and logs its end.
  std::function<void(DownloadJob)> download;
};

// What every session of the program shares.
struct SessionEnvironment {
  std::shared_ptr<mobile_access::PhoneAccess> phone;
  std::shared_ptr<rtc::Stack> stack;
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<support::Runtime> runtime;
  SessionWork work;
};

// The inputs of one run, shared with the branches of the supervision.
struct SessionRun {
  std::shared_ptr<SessionEnvironment> env;
  SessionSecurity security;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<support::Watch<bool>> gathered;
  ConnectionStateWriter state;
  std::uint64_t authorization_generation = 0;  // the identity generation this session may see
  records::Grant grant;
  mobile_runtime::Session session;
  support::CancellationToken stop;
};

// The handshake, then the request loop, until something ends the session; ends
// "MOBILE_CHANNEL_CLOSED|session ended" once `run.stop` is cancelled.
support::Status run_phone_session(SessionRun& run);

}  // namespace tessaro_lib::mobile_session
