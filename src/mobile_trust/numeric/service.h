// What the numeric pairing reads from the web service: the answer envelopes of the channel
// endpoints (strict, nothing after the record) and the checks every channel record must pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/mobile_access.h"
#include "support/result.h"

namespace tessaro_lib::mobile_trust::numeric {

inline constexpr std::string_view kInvalidTransport = "MOBILE_AUTH_BINDING_FAILED|invalid numeric transport";

support::Error invalid_transport();

template <class T>
struct Envelope {
  bool ok = false;
  std::optional<T> data;
  std::optional<records::RelayApiError> error;
};

// The three kinds: the channel list, one channel, the stored answer of a post.
support::Result<Envelope<std::vector<records::Relay>>> parse_relay_list_envelope(std::string_view body);
support::Result<Envelope<records::Relay>> parse_relay_envelope(std::string_view body);
support::Result<Envelope<records::Stored>> parse_stored_envelope(std::string_view body);

// A channel id of the service: 36 characters, lower-case hexadecimal with '-' at 8, 13, 18 and 23,
// not the nil id. Connection ids have the same form.
bool valid_channel_id(std::string_view id);

// The checks of one channel record; `with_messages` for a fetched channel (a listed one has none).
support::Status validate_relay(const records::Relay& relay, std::string_view computer_id,
                               std::string_view connection_id, bool with_messages);

}  // namespace tessaro_lib::mobile_trust::numeric
