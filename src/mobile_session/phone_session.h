// One phone session over its peer connection: the message channel, the offer and answer through
// the service, the four signed tokens that bind both descriptions, the DTLS certificate and the
// trusted phone key to the access session, then the loop that serves the phone's requests. It
// never ends well: its result is always the text that ended it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "auth/access_session.h"
#include "mobile_access/messages.h"
#include "mobile_session/codes.h"
#include "mobile_session/connection_state.h"
#include "mobile_session/download_task.h"
#include "mobile_session/download_transfer.h"
#include "mobile_session/security.h"
#include "mobile_session/workers.h"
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
inline constexpr const char* kSessionLog = "tessaro_lib::mobile_runtime::windows";

// The work a session hands off: the search and text workers, the periodic access check and the
// download task. The workers and the task run on threads of their own, given copies only.
struct SessionWork {
  std::function<WorkerResult(const SessionContext&, records::Grant, mobile_runtime::Search, PermitGate::Permit)>
      search = run_search_worker;
  std::function<WorkerResult(const SessionContext&, records::Grant, mobile_text::TextSource, mobile_runtime::ReadText,
                             PermitGate::Permit)>
      text = run_text_worker;
  std::function<support::Status(const records::Grant&, const SessionContext&)> access_check = run_access_check;
  // Sends its own terminal status and logs its end.
  std::function<void(DownloadTask)> download = run_download_task;
};

// What every session of the program shares.
struct SessionEnvironment {
  std::shared_ptr<mobile_access::PhoneAccess> phone;
  std::shared_ptr<rtc::Stack> stack;
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<support::Runtime> runtime;
  std::shared_ptr<const PhoneBackends> backends;
  std::shared_ptr<platform::FileIdentitySource> files;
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

// What the workers, the download task and the access checks of this run read.
SessionContext session_context(const SessionRun& run);

// The handshake, then the request loop, until something ends the session; ends
// "MOBILE_CHANNEL_CLOSED|session ended" once `run.stop` is cancelled.
support::Status run_phone_session(SessionRun& run);

}  // namespace tessaro_lib::mobile_session
