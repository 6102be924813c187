// The transfer of one phone download: the offer on the message channel, the phone's ready, a file
// channel of its own, the file in binary chunks of at most 16 KiB hashed on the way, the end with
// its SHA-256, and the phone's confirmation of the same digest. Trust, path and connection are
// confirmed again before every chunk; the file is confirmed unchanged at the end.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mobile_session/connection_state.h"
#include "platform/webrtc.h"
#include "support/clock.h"
#include "support/result.h"
#include "support/runtime.h"
#include "support/watch.h"

namespace tessaro_lib::mobile_session {

inline constexpr std::size_t kDownloadChunk = 16384;
inline constexpr auto kDownloadWait = std::chrono::seconds(30);
inline constexpr std::string_view kFileChannelPrefix = "vornix-file-v2:";

// What the session's request loop tells the transfer of the phone's answers. The loop writes it;
// closing the cell says the loop (the session) is gone.
struct DownloadControl {
  enum class State : std::uint8_t { Offered, Ready, Cancelled, Completed };
  State state = State::Offered;
  std::string sha256;  // Completed: the digest the phone reported
};

// An open file the download checks admitted (read only, inside the granted scope).
class TransferFile {
 public:
  virtual ~TransferFile() = default;
  virtual std::string display_filename() const = 0;
  virtual std::string mime_type() const = 0;
  virtual std::uint64_t size() const = 0;
  // One read of at most `capacity` bytes; 0 at the end. Failures are the download codes.
  virtual support::Result<std::size_t> read_chunk(char* buffer, std::size_t capacity) = 0;
  // The file is still the one offered, inside the scope.
  virtual support::Status verify_after_transfer() = 0;
};

// The session's checks and services the transfer calls, handed in by the download task.
struct TransferChecks {
  std::function<support::Status()> recheck_authorization;
  std::function<support::Status()> require_peer_still_trusted;
  std::function<support::Status()> require_authenticated_peer;
  // The download checks' preparation of the file (run on the blocking pool).
  std::function<support::Result<std::unique_ptr<TransferFile>>()> open_for_transfer;
  // The offer's fields (transfer id, display name, size, content type) as the records write them.
  std::function<support::Result<nlohmann::json>(const TransferFile&)> offer_fields;
  // A protocol message to the authenticated peer on the message channel.
  std::function<support::Status(const nlohmann::json&)> send_to_peer;
};

struct TransferContext {
  rtc::PeerConnection& pc;
  bool relay_allowed = false;
  std::string transfer_id;
  support::Watch<DownloadControl>& control;
  ConnectionStateReceiver& connection;
  support::Runtime& runtime;
  support::Clock& clock;
  // The file channel, once made, for the task to close whatever the outcome.
  std::mutex& slot_mu;
  std::shared_ptr<rtc::DataChannel>& file_channel;
};

// Success only when the phone confirmed the digest of every byte sent; otherwise the first
// failure's text (nothing is sent to the phone here on failure).
support::Status serve_download(TransferContext& ctx, const TransferChecks& checks);

}  // namespace tessaro_lib::mobile_session
