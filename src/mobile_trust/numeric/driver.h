// The numeric pairing driver: one request cycle every 500 ms while phone access is bound, the
// request sent through the web client with no lock held, its answer applied only when the binding
// it was made under still holds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mobile_trust/numeric/transport.h"

namespace tessaro_lib::platform {
class HttpClient;
}

namespace tessaro_lib::mobile_trust::numeric {

// A bare https origin (no path but "/", no user, query or fragment) as the transport's base.
support::Result<std::string> open_numeric_transport(std::string_view server_base_url);

// One request of the handle to the service at `origin`: 10 s at most, never past the handle's
// deadline, answers of at most 131072 bytes, envelopes judged. A reset of the channels while it
// is in flight ends it at once; so does a failure of `still_bound`, asked every 100 ms, whose text
// is then the result. An abandoned request is cancelled and its answer dropped.
support::Result<NumericReply> send_numeric_request(NumericPairing& np, platform::HttpClient& http,
                                                   const std::string& origin, const TransportHandle& handle,
                                                   const std::string& bearer, const NumericRequest& request,
                                                   const std::function<support::Status()>& still_bound = nullptr);

// One cycle; an error text ends only this cycle.
support::Status run_pairing_cycle(NumericPairing& np);

// Starts the driver once per process.
void start_phone_tasks(const std::shared_ptr<NumericPairing>& np);

}  // namespace tessaro_lib::mobile_trust::numeric
