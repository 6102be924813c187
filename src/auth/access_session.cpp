#include "auth/access_session.h"

#include <algorithm>
#include <cctype>

#include "auth/ids.h"
#include "database/database.h"
#include "db_ops/directories.h"
#include "settings/settings.h"
#include "support/hash.h"

namespace tessaro_lib::mobile_runtime {

namespace json = support::json;

const json::RecordSpec<Session>& json_record(const Session*) {
  using R = Session;
  static const auto spec = json::record<R>("Session")
                               .req("id", &R::id)
                               .req("user_id", &R::user_id)
                               .req("viewer_device_id", &R::viewer_device_id)
                               .req("computer_id", &R::computer_id)
                               .req("connection_id", &R::connection_id)
                               .opt("proof_hash", &R::proof_hash)
                               .opt("offer_sdp", &R::offer_sdp)
                               .opt("answer_sdp", &R::answer_sdp)
                               .opt("security_protocol", &R::security_protocol)
                               .opt("viewer_public_key", &R::viewer_public_key)
                               .opt("pairing_id", &R::pairing_id)
                               .opt("offer_auth", &R::offer_auth)
                               .opt("answer_auth", &R::answer_auth)
                               .build();
  return spec;
}

support::Result<Session> read_access_session(std::string_view text) { return json::read<Session>(text); }

support::Result<std::vector<Session>> read_mobile_session_list(std::string_view text) {
  VX_TRY_ASSIGN(auto root, json::parse_node(text));
  json::Ctx ctx(text);
  std::vector<Session> out;
  VX_TRY(records::read_bounded_list(ctx, root, kMaxPendingSessions, "too many mobile sessions", out,
                                    "at most " + std::to_string(kMaxPendingSessions) + " mobile sessions"));
  VX_TRY(json::check_trailing(ctx, root.end));
  return out;
}

std::string peer_binding_of(const Session& s) {
  const auto part = [](const std::string& a, const std::string& b) {
    return support::hash::sha256_hex(a + "\n" + b);
  };
  return part(s.offer_sdp, s.offer_auth) + ":" + part(s.answer_sdp, s.answer_auth);
}

support::Status verify_peer_binding(const std::string& binding, const Session& fetched) {
  if (binding != peer_binding_of(fetched)) return support::err("MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");
  return {};
}

std::string read_access_session_response(const std::string& error) {
  const std::string code = error.substr(0, error.find('|'));
  bool passing = code == "TIMEOUT" || code == "NETWORK_ERROR" || code == "INTERNAL_ERROR" || code == "RESPONSE_READ_ERROR";
  if (code.rfind("HTTP_", 0) == 0) {
    // The status as an unsigned 16-bit number: a leading "+" and leading zeros read, no sign, no
    // other character, no overflow.
    std::string_view n = std::string_view(code).substr(5);
    if (!n.empty() && n[0] == '+') n.remove_prefix(1);
    std::uint32_t status = 0;
    bool number = !n.empty();
    for (char c : n) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || (status = status * 10 + (c - '0')) > 65535) {
        number = false;
        break;
      }
    }
    passing = number && status >= 500 && status <= 599;
  }
  if (passing) return "MOBILE_ACCESS_UNVERIFIED|" + error;
  if (code == "INVALID_RESPONSE" || code == "EMPTY_RESPONSE") return "MOBILE_ACCESS_CHECK_FAILED|" + error;
  return error;
}

support::Result<bool> session_matches_current(auth::Account& acc, const auth::CachedAccessToken& used) {
  VX_TRY_ASSIGN(auto creds, auth::load_refresh_credentials(acc));
  return creds && creds->first == used.refresh_token && auth::server_base_url(creds->second) == used.server_base_url;
}

support::Result<std::string> fetch_access_session(auth::Account& acc, const records::Grant& grant,
                                                  const std::string& method, const std::string& path,
                                                  const std::optional<std::string>& body_json,
                                                  const std::function<support::Status(std::string_view)>& read_data) {
  for (int attempt = 0;; ++attempt) {
    VX_TRY_ASSIGN(auto creds, auth::run_credential_operation(acc));
    if (!creds) return support::err("UNAUTHORIZED|signed out");
    if (creds->user_id != grant.user_id || creds->server_base_url != grant.server_base_url)
      return support::err("UNAUTHORIZED|account changed");
    auth::ApiRequest r;
    r.method = method;
    r.url = creds->server_base_url + path;
    r.diagnostic_path = "/v1/mobile/access-sessions";
    r.bearer = creds->access_token;
    r.json_body = body_json;
    r.token_owner = *creds;
    r.byte_cap = auth::kPhoneAnswerBytes;
    auto out = auth::send_api_request(acc, std::move(r), auth::Payload::Record, read_data);
    if (out || attempt > 0 || out.error().rfind("UNAUTHORIZED|", 0) != 0) return out;
    support::Result<bool> same = support::err("");
    {
      std::lock_guard lk(acc.credential_lock());
      same = session_matches_current(acc, *creds);
    }
    if (!same) return std::move(same).take_error();
    if (*same) return out;  // refused with the saved sign-in itself: no second try
  }
}

support::Status recheck_access_session(auth::Account& acc, const records::Grant& grant, const Session& session) {
  VX_TRY_ASSIGN(auto current, mobile_access::load_current_grant(acc, grant));
  if (!current) return support::err("MOBILE_AUTHORIZATION_CHANGED|scope changed");
  Session fetched;
  auto r = fetch_access_session(acc, grant, "GET", "/v1/mobile/access-sessions/" + auth::percent_encode_segment(session.id),
                                std::nullopt, [&](std::string_view text) -> support::Status {
                                  VX_TRY_ASSIGN(fetched, json::read<Session>(text));
                                  return {};
                                });
  if (!r) return support::err(read_access_session_response(r.error()));
  if (fetched.user_id != grant.user_id || fetched.computer_id != grant.device_id ||
      fetched.connection_id != session.connection_id || fetched.viewer_device_id != session.viewer_device_id ||
      fetched.security_protocol != session.security_protocol || fetched.viewer_public_key != session.viewer_public_key ||
      fetched.pairing_id != session.pairing_id)
    return support::err("UNAUTHORIZED|access session changed");
  std::optional<std::string> binding;
  {
    std::lock_guard lk(session.peer->mu);
    if (session.peer->authenticated) binding = session.peer->binding;
  }
  if (binding) VX_TRY(verify_peer_binding(*binding, fetched));
  VX_TRY_ASSIGN(current, mobile_access::load_current_grant(acc, grant));
  if (!current) return support::err("MOBILE_AUTHORIZATION_CHANGED|scope changed");
  return {};
}

}  // namespace tessaro_lib::mobile_runtime

namespace tessaro_lib::mobile_access {

support::Result<bool> load_current_grant(auth::Account& acc, const records::Grant& grant) {
  auto control = acc.phone_access();
  if (!control) return false;
  return control->grant_still_authorised(grant);
}

}  // namespace tessaro_lib::mobile_access
