#include "auth/access_session.h"

#include "auth/ids.h"

namespace tessaro_lib::mobile_runtime {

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

}  // namespace tessaro_lib::mobile_runtime
