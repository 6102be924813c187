// The numeric pairing's transport over the web service's channels: which request comes next
// (list, fetch, send) and how each answer moves the channels and the pending pairing. The network
// request itself is made by the caller between next_request and apply_response, without the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mobile_trust/numeric/service.h"
#include "mobile_trust/numeric/window.h"

namespace tessaro_lib::mobile_trust::numeric {

inline constexpr std::string_view kTransportCancelled = "MOBILE_PAIRING_EXPIRED|numeric transport cancelled";
inline constexpr std::uint64_t kMaxTransportRequests = 640;
inline constexpr std::size_t kMaxSeenChannels = 8;

struct TransportHandle {
  NumericContext context;
  std::string connection_id;
  support::Clock::Instant deadline{};
  std::uint64_t identity_generation = 0;
  std::uint64_t cancel_generation = 0;
};

struct ListRequest {};
struct FetchRequest {
  std::string channel_id;
};
struct SendRequest {
  std::string channel_id;
  std::string payload;
  std::uint64_t seq = 0;
};
using NumericRequest = std::variant<ListRequest, FetchRequest, SendRequest>;
using NumericReply = std::variant<std::vector<records::Relay>, records::Relay, records::Stored>;

// All with np.mu() held.
support::Result<TransportHandle> open_transport(NumericPairing& np, support::sqlite::Connection& conn,
                                                const NumericContext& ctx, const std::string& connection_id);
support::Result<NumericRequest> next_request(NumericPairing& np);
support::Status apply_response(NumericPairing& np, support::sqlite::Connection& conn, const TransportHandle& handle,
                               const NumericRequest& request, const support::Result<NumericReply>& reply);
support::Status check_transport_current(NumericPairing& np, const TransportHandle& handle);
support::Status close_transport(NumericPairing& np, support::sqlite::Connection& conn);

}  // namespace tessaro_lib::mobile_trust::numeric
