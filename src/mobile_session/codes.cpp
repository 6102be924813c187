#include "mobile_session/codes.h"

#include <algorithm>
#include <array>

namespace tessaro_lib::mobile_session {

namespace {

constexpr std::array<std::string_view, 26> kDownloadCodes = {
    "DOWNLOAD_BUSY", "DOWNLOAD_TIMEOUT", "DOWNLOAD_NOT_FILE", "DOWNLOAD_FILE_BUSY", "DOWNLOAD_TOO_LARGE",
    "DOWNLOAD_IO_FAILED", "DOWNLOAD_CANCELLED", "DOWNLOAD_REF_EXPIRED", "DOWNLOAD_UNSUPPORTED",
    "DOWNLOAD_FILE_CHANGED", "DOWNLOAD_FILE_MISSING", "DOWNLOAD_ACCESS_DENIED", "DOWNLOAD_OUTSIDE_SCOPE",
    "DOWNLOAD_HASH_MISMATCH", "DOWNLOAD_FILENAME_INVALID", "DOWNLOAD_PROTOCOL_INVALID",
    "DOWNLOAD_IDENTITY_UNAVAILABLE", "MOBILE_TRUST_REQUIRED", "MOBILE_PAIRING_EXPIRED", "MOBILE_IDENTITY_CHANGED",
    "MOBILE_ACCESS_UNVERIFIED", "MOBILE_KEY_STORAGE_FAILED", "MOBILE_AUTH_BINDING_FAILED",
    "MOBILE_ACCESS_CHECK_FAILED", "MOBILE_PROTOCOL_UNSUPPORTED", "MOBILE_AUTHORIZATION_CHANGED",
};

constexpr std::array<std::string_view, 26> kSessionCodes = {
    "NOT_FOUND", "UNAUTHORIZED", "MOBILE_TIMEOUT", "MOBILE_TEXT_EMPTY", "MOBILE_TEXT_FAILED",
    "MOBILE_QUERY_INVALID", "MOBILE_TEXT_PENDING", "MOBILE_TEXT_CHANGED", "MOBILE_TEXT_TOO_LARGE",
    "MOBILE_TRUST_REQUIRED", "MOBILE_CONNECT_FAILED", "MOBILE_ACCESS_DISABLED", "MOBILE_PAIRING_EXPIRED",
    "MOBILE_TEXT_REF_EXPIRED", "MOBILE_IDENTITY_CHANGED", "MOBILE_PROTOCOL_INVALID", "SEARCH_INDEX_UNAVAILABLE",
    "MOBILE_ACCESS_UNVERIFIED", "MOBILE_TEXT_OUTSIDE_SCOPE", "MOBILE_KEY_STORAGE_FAILED",
    "MOBILE_AUTH_BINDING_FAILED", "MOBILE_ACCESS_CHECK_FAILED", "MOBILE_PROTOCOL_UNSUPPORTED",
    "MOBILE_AUTHORIZATION_CHANGED", "MOBILE_TEXT_EXTRACTION_FAILED", "MOBILE_CONNECTION_INTERRUPTED",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

std::string_view failure_code(std::string_view text) { return text.substr(0, text.find('|')); }

std::string public_download_code(std::string_view text) {
  auto code = failure_code(text);
  return std::string(listed(kDownloadCodes, code) ? code : "DOWNLOAD_INTERRUPTED");
}

std::string public_session_code(std::string_view text) {
  auto code = failure_code(text);
  if (listed(kSessionCodes, code)) return std::string(code);
  if (code == "MOBILE_CHANNEL_CLOSED") return "MOBILE_CONNECTION_CLOSED";
  return "MOBILE_SEARCH_FAILED";
}

void PermitGate::Permit::release() {
  if (gate_) gate_->free_.fetch_add(1);
  gate_ = nullptr;
}

std::optional<PermitGate::Permit> PermitGate::try_acquire() {
  int n = free_.load();
  while (n > 0)
    if (free_.compare_exchange_weak(n, n - 1)) return Permit(this);
  return std::nullopt;
}

PermitGate& phone_download_gate() {
  static PermitGate gate(2);
  return gate;
}

PermitGate& phone_request_gate() {
  static PermitGate gate(2);
  return gate;
}

support::Status require_authenticated_peer(auth::Account& acc, mobile_runtime::PeerAuthentication& peer) {
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard<std::mutex> g(peer.mu);
    if (peer.authenticated) generation = peer.trust_generation;
  }
  if (!generation) return support::err("MOBILE_TRUST_REQUIRED|peer not authenticated");
  return mobile_trust::require_local_trust(acc, *generation);
}

}  // namespace tessaro_lib::mobile_session
