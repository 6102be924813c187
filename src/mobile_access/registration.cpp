#include "mobile_access/registration.h"

#include <algorithm>

#include "auth/access_session.h"
#include "auth/diagnostics.h"
#include "auth/ids.h"
#include "db_ops/directories.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::mobile_access {

namespace json = support::json;
namespace ad = auth_diagnostics;
using records::Grant;

namespace {

struct Outcome {
  support::Status sent;       // the request's failure, if any
  bool not_found = false;     // heartbeat answered NOT_FOUND: the service forgot this connection
  std::optional<std::string> new_connection_id;  // after a successful connect
};

Outcome send_registration(PhoneAccess& pa, const auth::CachedAccessToken& creds, const Grant& grant,
                          const std::optional<std::string>& connection_id) {
  auth::ApiRequest r;
  r.method = "POST";
  r.bearer = creds.access_token;
  r.token_owner = creds;
  // Small answers: the same cap as every phone answer of the service.
  r.byte_cap = auth::kPhoneAnswerBytes;
  Outcome out;
  if (connection_id) {
    r.url = creds.server_base_url + std::string(kHeartbeatPath);
    r.diagnostic_path = std::string(kHeartbeatPath);
    std::string body = "{\"connection_id\":";
    json::write_string(body, *connection_id);
    body += ",\"search_supported\":true}";
    r.json_body = std::move(body);
    auto answer = auth::send_api_request(pa.account(), std::move(r), auth::Payload::Value, {});
    // Any data, null or none included, is a renewal.
    if (!answer && answer.error() == "EMPTY_RESPONSE") return out;
    if (!answer && answer.error().rfind("NOT_FOUND|", 0) == 0) out.not_found = true;
    else if (!answer) out.sent = support::err(answer.error());
    return out;
  }
  r.url = creds.server_base_url + std::string(kConnectPath);
  r.diagnostic_path = std::string(kConnectPath);
  r.json_body = std::string("{\"enabled\":") + (grant.enabled ? "true" : "false") +
                ",\"search_supported\":true,\"numeric_protocol\":1}";
  std::optional<records::Connection> connection;
  auto answer = auth::send_api_request(pa.account(), std::move(r), auth::Payload::Record,
                                       [&](std::string_view text) -> support::Status {
                                         VX_TRY_ASSIGN(auto c, json::read<records::Connection>(text));
                                         connection = std::move(c);
                                         return {};
                                       });
  if (!answer) {
    out.sent = support::err(answer.error());
  } else if (!connection) {
    out.sent = support::err("EMPTY_RESPONSE");
  } else {
    out.new_connection_id = connection->connection_id;
    if (grant.enabled) VX_INFO(kLogTarget, "[MOBILE_ACCESS] connected");
  }
  return out;
}

}  // namespace

support::Status heartbeat_once(PhoneAccess& pa) {
  auth::Account& acc = pa.account();
  std::lock_guard registration_lock(pa.registration_lock());
  Registration& reg = pa.registration();
  std::unique_lock credential(acc.credential_lock());

  VX_TRY_ASSIGN(auto loaded, load_grant());
  if (!loaded) return {};
  Grant grant = std::move(*loaded);
  VX_TRY_ASSIGN(auto session, auth::load_session(acc));
  if (!session || !grant_matches_session(grant, *session)) {
    VX_TRY(save_grant(pa, switched_off(grant)));
    reg.grant.reset();
    return {};
  }
  if (grant.enabled) {
    VX_TRY_ASSIGN(auto managed, db_ops::list_scan_directories());
    std::vector<records::AuthorizedDirectory> kept;
    for (const auto& g : grant.directories)
      if (std::any_of(managed.begin(), managed.end(),
                      [&](const db_ops::ScanDirectory& d) { return d.enabled && d.id == g.id && d.path == g.path; }))
        kept.push_back(g);
    if (kept.size() != grant.directories.size()) {
      grant.directories = std::move(kept);
      if (grant.directories.empty()) grant.enabled = false;
      VX_TRY(save_grant(pa, grant));
      record_status_error(pa, grant, grant.directories.empty() ? "MOBILE_SCOPE_REQUIRED" : "MOBILE_SCOPE_REDUCED");
      emit_status(pa);
    }
  }
  // Off, and the service already told so: nothing to send.
  if (!grant.enabled && reg.grant && *reg.grant == grant) return {};

  VX_TRY_ASSIGN(auto creds, auth::run_credential_operation_locked(acc));
  credential.unlock();
  if (!creds) return support::err("UNAUTHORIZED|session expired");
  if (creds->user_id != grant.user_id || creds->server_base_url != grant.server_base_url) {
    reg.grant.reset();
    return support::err("UNAUTHORIZED|account changed");
  }

  const std::optional<std::string> connection_id =
      reg.grant && *reg.grant == grant ? std::optional<std::string>(reg.connection_id) : std::nullopt;
  Outcome out = send_registration(pa, *creds, grant, connection_id);

  credential.lock();
  VX_TRY_ASSIGN(auto stored, load_grant());
  VX_TRY_ASSIGN(session, auth::load_session(acc));
  if (!grant_still_current(grant, stored, session)) {
    // Changed while the request was out: the next round starts at once.
    pa.discovery_wake().notify();
    return {};
  }
  if (!out.sent || out.not_found) {
    VX_TRY_ASSIGN(auto same, mobile_runtime::session_matches_current(acc, *creds));
    if (!same) {
      pa.discovery_wake().notify();
      return {};
    }
  }
  if (!out.sent) {
    if (grant.enabled) VX_TRY(disable_on_unauthorized(pa, out.sent.error()));
    return out.sent;
  }
  if (out.not_found) {
    record_status_error(pa, grant, "MOBILE_CONNECTION_REPLACED");
    grant.enabled = false;  // the directories stay, for the user to switch on again
    VX_TRY(save_grant(pa, grant));
    reg.grant = grant;
    reg.connection_id = *connection_id;
    return support::err("MOBILE_CONNECTION_REPLACED|connection replaced");
  }
  if (out.new_connection_id) {
    reg.grant = grant;
    reg.connection_id = *out.new_connection_id;
  }
  if (grant.enabled) {
    auto last = pa.last_error();
    if (!last || last->code != "MOBILE_SCOPE_REDUCED") refresh_status(pa);
  }
  return {};
}

support::Status discovery_round(PhoneAccess& pa) {
  auto r = ad::run_in_task_scope<bool>("mobile-discovery", true, [&]() -> support::Result<bool> {
    VX_TRY(heartbeat_once(pa));
    return true;
  });
  if (!r) return support::err(r.error());
  return {};
}

void run_discovery_task(PhoneAccess& pa, const std::function<support::Status()>& round,
                        const std::optional<support::CancellationToken>& stop) {
  while (!(stop && stop->is_cancelled())) {
    (void)round();  // a failure is recorded by the round itself
    const auto deadline = pa.clock().now() + kDiscoveryPause;
    while (!pa.discovery_wake().wait_until(pa.clock(), std::min(deadline, pa.clock().now() + std::chrono::seconds(1)))) {
      if (pa.clock().now() >= deadline || (stop && stop->is_cancelled())) break;
    }
  }
}

support::Status start_discovery(const std::shared_ptr<PhoneAccess>& pa) {
  return support::thread::spawn_detached("mobile-discovery", [pa] {
    run_discovery_task(*pa, [&] { return discovery_round(*pa); });
  });
}

}  // namespace tessaro_lib::mobile_access
