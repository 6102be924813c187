// The phone-access grant (settings key mobile_access.config.v1) and the message kind tag of the
// phone data channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct AuthorizedDirectory {
  std::int64_t id = 0;
  std::string path;
  bool operator==(const AuthorizedDirectory&) const = default;
};
const json::RecordSpec<AuthorizedDirectory>& json_record(const AuthorizedDirectory*);

struct Grant {
  std::string user_id;
  std::string device_id;
  std::string server_base_url;
  bool enabled = false;
  bool allow_server_relay = true;
  std::vector<AuthorizedDirectory> directories;
  bool operator==(const Grant&) const = default;
};
const json::RecordSpec<Grant>& json_record(const Grant*);
inline constexpr std::string_view kGrantSettingsKey = "mobile_access.config.v1";

// ---- records read from the web service's phone endpoints ----

// The answer to a connect: this computer's connection id at the service.
struct Connection {
  std::string connection_id;
  bool operator==(const Connection&) const = default;
};
const json::RecordSpec<Connection>& json_record(const Connection*);

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};
const json::RecordSpec<IceServer>& json_record(const IceServer*);

// The ICE configuration of "/v1/mobile/ice"; any number of servers, none included.
struct Ice {
  std::vector<IceServer> ice_servers;
  bool operator==(const Ice&) const = default;
};
const json::RecordSpec<Ice>& json_record(const Ice*);

// One message a numeric-pairing relay keeps.
struct RelayMessage {
  std::string sender;
  std::uint8_t index = 0;
  std::string wire;
  bool operator==(const RelayMessage&) const = default;
};
const json::RecordSpec<RelayMessage>& json_record(const RelayMessage*);

// A numeric-pairing relay; `expires_at` in seconds since the epoch (any UTC offset accepted).
struct Relay {
  std::string id;
  std::string computer_id;
  std::string connection_id;
  std::string mode;
  std::int64_t expires_at = 0;
  std::optional<std::vector<RelayMessage>> messages;  // none for a missing key and for null
  bool operator==(const Relay&) const = default;
};
const json::RecordSpec<Relay>& json_record(const Relay*);

struct Stored {
  bool stored = false;
  bool operator==(const Stored&) const = default;
};
const json::RecordSpec<Stored>& json_record(const Stored*);

// The `error` of a numeric-pairing envelope: other keys are refused there.
struct RelayApiError {
  std::string code;
  std::string message;
  bool operator==(const RelayApiError&) const = default;
};
const json::RecordSpec<RelayApiError>& json_record(const RelayApiError*);

inline constexpr std::size_t kMaxRelays = 4;
inline constexpr std::size_t kMaxRelayMessages = 11;

// The readers of those records from one JSON value's text; lists stop with "numeric item limit"
// once the element past the limit has been read.
support::Result<Ice> read_ice(std::string_view text);
support::Result<Relay> read_relay(std::string_view text);
support::Result<std::vector<Relay>> read_relay_list(std::string_view text);
support::Result<Stored> read_stored_relay(std::string_view text);
support::Result<RelayApiError> read_api_error(std::string_view text);

// An RFC 3339 date and time with its offset, as seconds since the epoch in UTC.
support::Result<std::int64_t> read_utc_date_time(const json::Ctx& ctx, const json::Node& n);

// Reads the elements of an array one by one; once `limit` are held, a further element (read
// first) fails the list with `too_many`.
template <class T>
support::Status read_bounded_list(const json::Ctx& ctx, const json::Node& n, std::size_t limit,
                                  std::string_view too_many, std::vector<T>& out,
                                  std::string_view expecting = "a sequence") {
  if (n.kind != json::Node::Kind::Array) return json::invalid_type(ctx, n, expecting);
  std::vector<T> items;
  for (const auto& item : n.items) {
    T v{};
    VX_TRY(json::Codec<T>::read(ctx, item, v));
    if (items.size() >= limit) return ctx.at(std::string(too_many), item.end);
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

enum class MessageKind {
  DisplayProfile, Hello, HelloV2, Search, Download, DownloadReady, DownloadCancel, DownloadComplete, ReadText
};
const json::EnumSpec<MessageKind>& json_enum(const MessageKind*);

}  // namespace tessaro_lib::records
