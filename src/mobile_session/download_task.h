// The task of one accepted phone download: the transfer raced against an authorization change,
// the phone's or the session's cancellation and a 10-minute limit; then the file channel closed
// (an unconfirmed close ends the whole peer connection), one summary line, and the failure's
// public code told to the phone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mobile_access/download.h"
#include "mobile_session/codes.h"
#include "mobile_session/connection_state.h"
#include "mobile_session/download_transfer.h"
#include "mobile_session/workers.h"
#include "support/watch.h"

namespace tessaro_lib::mobile_session {

inline constexpr auto kDownloadTimeLimit = std::chrono::seconds(600);
inline constexpr auto kFileChannelCloseWait = std::chrono::seconds(10);

struct DownloadTask {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> message_channel;
  records::Grant grant;
  SessionContext session;
  // Opens the admitted file again for the transfer (the download checks).
  std::shared_ptr<platform::FileIdentitySource> fs;
  std::string transfer_id;
  AdmittedDownload<mobile_download::DownloadSource> file;
  // Written by the session loop; closed when the loop is gone.
  std::shared_ptr<support::Watch<DownloadControl>> control;
  std::chrono::seconds time_limit = kDownloadTimeLimit;
  // The identity generation the session was admitted under: any later one is a change.
  std::uint64_t authorization_generation = 0;
  ConnectionStateReceiver connection;
};

// Blocks until the download has ended and everything it held is given back; the session runs it
// on a thread of its own and only asks whether it has finished.
void run_download_task(DownloadTask task);

}  // namespace tessaro_lib::mobile_session
