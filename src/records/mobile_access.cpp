/*
 * Maps the phone-access and relay records to JSON and back through per-type specs, and adds the
 * readers that a plain field list cannot express. The text readers at the end parse one value and
 * let the json_record overload of the wanted type drive the decoding, nested records included.
 * Relay needs hand-written hooks for its expiry and its messages, and the relay list is walked by
 * hand so that its length limit applies. Failures come back as results that carry the position in
 * the text.
 */
#include "records/mobile_access.h"

#include "support/rfc3339.h"

namespace tessaro_lib::records {

const json::RecordSpec<AuthorizedDirectory>& json_record(const AuthorizedDirectory*) {
  using R = AuthorizedDirectory;
  // Built on the first call and shared from then on, so the returned reference stays valid. The
  // pointer parameter is unnamed and unread; it serves to select the overload by type.
  static const auto spec = json::record<R>("AuthorizedDirectory").req("id", &R::id).req("path", &R::path).build();
  return spec;
}

const json::RecordSpec<Grant>& json_record(const Grant*) {
  using R = Grant;
  // The keys are camel case here, unlike the snake case of the service records below.
  // allowServerRelay is the one optional key; the true passed with it matches the member's own
  // initializer, and the two should change together.
  static const auto spec = json::record<R>("Grant")
                               .req("userId", &R::user_id)
                               .req("deviceId", &R::device_id)
                               .req("serverBaseUrl", &R::server_base_url)
                               .req("enabled", &R::enabled)
                               .opt("allowServerRelay", &R::allow_server_relay, true)
                               .req("directories", &R::directories)
                               .build();
  return spec;
}

const json::RecordSpec<Connection>& json_record(const Connection*) {
  static const auto spec = json::record<Connection>("Connection").req("connection_id", &Connection::connection_id).build();
  return spec;
}

const json::RecordSpec<IceServer>& json_record(const IceServer*) {
  using R = IceServer;
  // A server entry may consist of urls alone; username and credential are optional.
  static const auto spec = json::record<R>("IceServer")
                               .req("urls", &R::urls)
                               .opt("username", &R::username)
                               .opt("credential", &R::credential)
                               .build();
  return spec;
}

const json::RecordSpec<Ice>& json_record(const Ice*) {
  static const auto spec = json::record<Ice>("Ice").req("ice_servers", &Ice::ice_servers).build();
  return spec;
}

// deny_unknown makes an extra key an error here, whereas the connection and ICE records above do
// not ask for that.
const json::RecordSpec<RelayMessage>& json_record(const RelayMessage*) {
  using R = RelayMessage;
  // Named as the service's own record.
  static const auto spec = json::record<R>("Message")
                               .req("sender", &R::sender)
                               .req("index", &R::index)
                               .req("wire", &R::wire)
                               .deny_unknown()
                               .build();
  return spec;
}

namespace {

support::Status read_expiry(const json::Ctx& ctx, const json::Node& n, Relay& r) {
  VX_TRY_ASSIGN(r.expires_at, read_utc_date_time(ctx, n));
  return {};
}

void write_expiry(std::string& out, const Relay& r) {
  // Written from whole seconds, so the offset and any fraction of the text originally read are not
  // reproduced.
  json::write_string(out, support::rfc3339::format_local({r.expires_at, 0}));
}

support::Status read_messages(const json::Ctx& ctx, const json::Node& n, Relay& r) {
  // Null clears the list, while an empty array goes on below and gives a present but empty list.
  if (n.kind == json::Node::Kind::Null) {
    r.messages.reset();
    return {};
  }
  // Filled apart from the record, so a failing element leaves r.messages as it was. With 11
  // messages held, a twelfth is still decoded first: if it is malformed, its own error is reported
  // instead of the limit.
  std::vector<RelayMessage> list;
  VX_TRY(read_bounded_list(ctx, n, kMaxRelayMessages, "numeric item limit", list));
  r.messages = std::move(list);
  return {};
}

void write_messages(std::string& out, const Relay& r) {
  // None is written as null, which read_messages turns back into none; an empty list stays an
  // array, so the two states survive a round trip.
  if (r.messages) json::Codec<std::vector<RelayMessage>>::write(out, *r.messages);
  else out += "null";
}

}  // namespace

support::Result<std::int64_t> read_utc_date_time(const json::Ctx& ctx, const json::Node& n) {
  if (n.kind != json::Node::Kind::String)
    return json::invalid_type(ctx, n, "an RFC 3339 formatted date and time string");
  // The offset is folded into the seconds: 01:00:00+01:00 and 00:00:00Z on the same day give the
  // same number. A text that does not parse is reported at the end of its node.
  auto at = support::rfc3339::parse(n.s);
  if (!at) return ctx.at("input is not an RFC 3339 date and time", n.end);
  return at->secs;
}

const json::RecordSpec<Relay>& json_record(const Relay*) {
  using R = Relay;
  // The extra lambda on messages covers the missing key by resetting the list; expires_at is given
  // no such fallback.
  static const auto spec = json::record<R>("Relay")
                               .req("id", &R::id)
                               .req("computer_id", &R::computer_id)
                               .req("connection_id", &R::connection_id)
                               .req("mode", &R::mode)
                               .custom("expires_at", read_expiry, write_expiry)
                               .custom("messages", read_messages, write_messages, [](R& r) { r.messages.reset(); })
                               .deny_unknown()
                               .build();
  return spec;
}

const json::RecordSpec<Stored>& json_record(const Stored*) {
  static const auto spec = json::record<Stored>("Stored").req("stored", &Stored::stored).deny_unknown().build();
  return spec;
}

const json::RecordSpec<RelayApiError>& json_record(const RelayApiError*) {
  using R = RelayApiError;
  static const auto spec =
      json::record<R>("ApiError").req("code", &R::code).req("message", &R::message).deny_unknown().build();
  return spec;
}

support::Result<Ice> read_ice(std::string_view text) { return json::read<Ice>(text); }
support::Result<Relay> read_relay(std::string_view text) { return json::read<Relay>(text); }
support::Result<Stored> read_stored_relay(std::string_view text) { return json::read<Stored>(text); }
support::Result<RelayApiError> read_api_error(std::string_view text) { return json::read<RelayApiError>(text); }

support::Result<std::vector<Relay>> read_relay_list(std::string_view text) {
  // Parsed to a node first because read_bounded_list works on nodes. The context is made from the
  // same text, so node positions and error positions agree.
  VX_TRY_ASSIGN(auto root, json::parse_node(text));
  json::Ctx ctx(text);
  std::vector<Relay> out;
  VX_TRY(read_bounded_list(ctx, root, kMaxRelays, "numeric item limit", out));
  // Comes after the list, so a bad element or a fifth relay is reported ahead of text that follows
  // the array.
  VX_TRY(json::check_trailing(ctx, root.end));
  return out;
}

const json::EnumSpec<MessageKind>& json_enum(const MessageKind*) {
  using E = MessageKind;
  // These texts are the wire form of the kinds; hello and hello_v2 are separate kinds, not
  // spellings of one.
  static const json::EnumSpec<E> spec{"MessageKind",
                                      {{E::DisplayProfile, "display_profile"},
                                       {E::Hello, "hello"},
                                       {E::HelloV2, "hello_v2"},
                                       {E::Search, "search"},
                                       {E::Download, "download"},
                                       {E::DownloadReady, "download_ready"},
                                       {E::DownloadCancel, "download_cancel"},
                                       {E::DownloadComplete, "download_complete"},
                                       {E::ReadText, "read_text"}}};
  return spec;
}

}  // namespace tessaro_lib::records
