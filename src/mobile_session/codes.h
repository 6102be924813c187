// What a phone may be told of a failure: only the code, and only one of a fixed public
// vocabulary. Also the two process-wide gates of phone work (two searches or text reads, two
// downloads at once) and the admission of a session's download.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/peer_send.h"
#include "support/result.h"

namespace tessaro_lib::mobile_session {

// The code of a failure text: what stands before the first "|".
std::string_view failure_code(std::string_view text);
// The code the phone gets for a failed download; "DOWNLOAD_INTERRUPTED" for any other.
std::string public_download_code(std::string_view text);
// The code the phone gets for a failed request or ended session; "MOBILE_CHANNEL_CLOSED" becomes
// "MOBILE_CONNECTION_CLOSED", any other unknown code "MOBILE_SEARCH_FAILED".
std::string public_session_code(std::string_view text);

// A counting gate that never waits: a permit is taken at once or not at all, and goes back when
// dropped.
class PermitGate {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      release();
      gate_ = std::exchange(o.gate_, nullptr);
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release();

   private:
    friend class PermitGate;
    explicit Permit(PermitGate* g) : gate_(g) {}
    PermitGate* gate_ = nullptr;
  };
  explicit PermitGate(int permits) : free_(permits) {}
  std::optional<Permit> try_acquire();
  int available() const { return free_.load(); }

 private:
  std::atomic<int> free_;
};

// The process's gates, made on first use.
PermitGate& phone_download_gate();
PermitGate& phone_request_gate();

// The session's current download: its record, and whether the task serving it has ended.
template <class Record>
struct DownloadSlot {
  std::optional<Record> record;
  std::function<bool()> finished;  // set when the serving task starts
};

template <class Record>
struct AdmittedDownload {
  Record record;
  PermitGate::Permit permit;
};

// One download per session and the gate's permits in the process. `lookup` resolves the
// reference at the current time: nullopt for an unknown or expired one, or its failure text.
template <class Record>
support::Result<AdmittedDownload<Record>> start_download(
    DownloadSlot<Record>& slot, const std::function<support::Result<std::optional<Record>>()>& lookup,
    PermitGate& gate = phone_download_gate()) {
  if (slot.record && !(slot.finished && slot.finished())) return support::err("DOWNLOAD_BUSY");
  slot.record.reset();
  slot.finished = nullptr;
  auto found = lookup();
  if (!found) return std::move(found).take_error();
  if (!*found) return support::err("DOWNLOAD_REF_EXPIRED");
  auto permit = gate.try_acquire();
  if (!permit) return support::err("DOWNLOAD_BUSY");
  return AdmittedDownload<Record>{std::move(**found), std::move(*permit)};
}

// The phone proved its identity and the local identity it proved against is still current.
support::Status require_authenticated_peer(auth::Account& acc, mobile_runtime::PeerAuthentication& peer);

}  // namespace tessaro_lib::mobile_session
