#include "mobile_trust/numeric/service.h"

#include "mobile_trust/numeric/protocol.h"
#include "support/json.h"

namespace tessaro_lib::mobile_trust::numeric {

namespace json = support::json;

namespace {

// {ok, data, error} (or its array of three) with nothing but white space after it; `read_data`
// reads the text of a data value that is not null.
template <class T, class Read>
support::Result<Envelope<T>> parse_envelope(std::string_view body, Read&& read_data) {
  VX_TRY_ASSIGN(auto root, json::parse_node(body));
  VX_TRY(json::check_trailing(json::Ctx(body), root.end));
  const json::Node* fields[3] = {nullptr, nullptr, nullptr};
  static const char* kKeys[3] = {"ok", "data", "error"};
  if (root.kind == json::Node::Kind::Object) {
    for (std::size_t k = 0; k < root.keys.size(); ++k) {
      int idx = -1;
      for (int f = 0; f < 3; ++f)
        if (root.keys[k] == kKeys[f]) idx = f;
      if (idx < 0) return support::err("unknown field `" + root.keys[k] + "`");
      if (fields[idx]) return support::err("duplicate field `" + root.keys[k] + "`");
      fields[idx] = &root.items[k];
    }
  } else if (root.kind == json::Node::Kind::Array && root.items.size() == 3) {
    for (int f = 0; f < 3; ++f) fields[f] = &root.items[f];
  } else {
    return support::err("invalid type, expected struct Envelope");
  }
  if (!fields[0] || fields[0]->kind != json::Node::Kind::Bool) return support::err("missing or invalid field `ok`");
  Envelope<T> out;
  out.ok = fields[0]->b;
  const auto text_of_node = [&](const json::Node& n) { return body.substr(n.begin, n.end - n.begin); };
  if (fields[1] && fields[1]->kind != json::Node::Kind::Null) {
    VX_TRY_ASSIGN(auto data, read_data(text_of_node(*fields[1])));
    out.data = std::move(data);
  }
  if (fields[2] && fields[2]->kind != json::Node::Kind::Null) {
    VX_TRY_ASSIGN(auto error, records::read_api_error(text_of_node(*fields[2])));
    out.error = std::move(error);
  }
  return out;
}

}  // namespace

support::Error invalid_transport() { return support::err(std::string(kInvalidTransport)); }

support::Result<Envelope<std::vector<records::Relay>>> parse_relay_list_envelope(std::string_view body) {
  return parse_envelope<std::vector<records::Relay>>(body, records::read_relay_list);
}
support::Result<Envelope<records::Relay>> parse_relay_envelope(std::string_view body) {
  return parse_envelope<records::Relay>(body, records::read_relay);
}
support::Result<Envelope<records::Stored>> parse_stored_envelope(std::string_view body) {
  return parse_envelope<records::Stored>(body, records::read_stored_relay);
}

bool valid_channel_id(std::string_view id) { return is_lower_uuid(id); }

support::Status validate_relay(const records::Relay& relay, std::string_view computer_id,
                               std::string_view connection_id, bool with_messages) {
  if (!valid_channel_id(relay.id) || relay.computer_id != computer_id || relay.connection_id != connection_id)
    return invalid_transport();
  const bool recovery = relay.mode == "recovery";
  if (!recovery && relay.mode != "handshake") return invalid_transport();
  if (relay.messages.has_value() != with_messages) return invalid_transport();
  if (!relay.messages) return {};
  unsigned viewer = 0, desktop = 0;
  for (const auto& m : *relay.messages) {
    const bool from_viewer = m.sender == "viewer";
    if (!from_viewer && m.sender != "desktop") return invalid_transport();
    unsigned& counter = from_viewer ? viewer : desktop;
    ++counter;
    if (m.index != counter) return invalid_transport();
    if (counter > (recovery ? 1u : from_viewer ? 6u : 5u)) return invalid_transport();
    if (m.wire.size() > kMaxFrameText - 1) return invalid_transport();
    if (!recovery) {
      VX_TRY_ASSIGN(auto frame, decode_frame(m.wire));
      const Json& seq = frame["core"]["seq"];
      const std::uint64_t want = from_viewer ? 2 * counter - 1 : 2 * counter;
      if (!seq.is_number_unsigned() || seq.get<std::uint64_t>() != want) return invalid_transport();
    }
  }
  if (viewer == 0) return invalid_transport();
  return {};
}

}  // namespace tessaro_lib::mobile_trust::numeric
