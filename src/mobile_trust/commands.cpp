/*
 * Ties each request from the front end to the account it was made for before stored trust is read
 * or changed. The list and revoke commands share one frame, which resolves the signed-in context,
 * opens the database and hands both to a store operation. Switching phone access takes its own
 * path: it checks the session, builds a complete new grant from the session, the request and the
 * previous grant, saves it, and only then updates what depends on it.
 */
#include "mobile_trust/commands.h"

#include <algorithm>

#include "auth/account.h"
#include "auth/diagnostics.h"
#include "database/database.h"
#include "db_ops/directories.h"
#include "mobile_access/grant.h"

namespace tessaro_lib::mobile_trust::commands {

namespace {

// The frame of the three trust commands: the signed-in context, a pooled connection with the
// trust tables, then the store operation; all under the credential lock.
template <class F>
auto with_trust_store(auth::Account& acc, const std::string& expected_user_id, F&& op)
    -> decltype(op(std::declval<support::sqlite::Connection&>(), std::declval<const NumericContext&>())) {
  // Taken before the context is read and held until op returns, so the account check and the store
  // operation fall under one hold of the lock.
  std::lock_guard credentials(acc.credential_lock());
  VX_TRY_ASSIGN(auto ctx, signed_in_context(acc, expected_user_id));
  auto conn = database::get_connection();
  if (!conn) return trust_storage_error(conn.error());
  // Must precede op, whose statements need the trust tables on this same connection.
  VX_TRY(ensure_schema(conn->get()));
  return op(conn->get(), ctx);
}

}  // namespace

support::Result<std::vector<TrustedPeer>> list_mobile_trusted_peers(auth::Account& acc,
                                                                    const std::string& expected_user_id) {
  return with_trust_store(acc, expected_user_id, [](support::sqlite::Connection& c, const NumericContext& ctx) {
    return list_trusted_peers(c, ctx);
  });
}

support::Result<std::vector<BrowserProfile>> list_mobile_browser_bindings(auth::Account& acc,
                                                                          const std::string& expected_user_id) {
  return with_trust_store(acc, expected_user_id, [](support::sqlite::Connection& c, const NumericContext& ctx) {
    return list_browser_profiles(c, ctx);
  });
}

support::Result<bool> revoke_mobile_trusted_peer(auth::Account& acc, const std::string& expected_user_id,
                                                 const std::string& key_id) {
  return with_trust_store(acc, expected_user_id, [&](support::sqlite::Connection& c, const NumericContext& ctx) {
    return revoke_trusted_peer(acc, c, ctx, key_id);
  });
}

support::Status set_mobile_access(mobile_access::PhoneAccess& pa, const SetMobileAccess& in) {
  auth::Account& acc = pa.account();
  std::lock_guard credentials(acc.credential_lock());
  VX_TRY_ASSIGN(auto session, auth::load_session(acc));
  if (!session || !session->user_id) return support::err("UNAUTHORIZED|sign in required");
  if (*session->user_id != in.expected_user_id) return support::err("UNAUTHORIZED|account changed");
  if (!session->device_id) return support::err("UNAUTHORIZED|device missing");
  // An unreadable stored grant is no previous choice; the save below replaces it.
  VX_TRY_ASSIGN(auto stored, mobile_access::load_grant_or_none());
  // The old grant counts only if user, device and server all match, so a relay choice made under
  // another account is not carried over.
  std::optional<records::Grant> previous;
  if (stored && stored->user_id == *session->user_id && stored->device_id == *session->device_id &&
      stored->server_base_url == session->server_base_url)
    previous = std::move(stored);

  records::Grant grant;
  grant.user_id = *session->user_id;
  grant.device_id = *session->device_id;
  grant.server_base_url = session->server_base_url;
  grant.enabled = in.enabled;
  // The request wins, then the previous grant, then true: with no value sent and a stored false,
  // the result is false.
  grant.allow_server_relay = in.allow_server_relay.value_or(previous ? previous->allow_server_relay : true);

  // Sorting serves both unique, which drops only adjacent repeats, and the binary search below:
  // {7, 3, 7} becomes {3, 7}.
  std::vector<std::int64_t> ids = in.directory_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  VX_TRY_ASSIGN(auto managed, db_ops::list_scan_directories());
  // Switching off skips this check, so an empty or outdated selection cannot block it.
  if (in.enabled) {
    const bool all_active = std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) {
      return std::any_of(managed.begin(), managed.end(), [&](const auto& d) { return d.id == id && d.enabled; });
    });
    if (ids.empty() || !all_active) return support::err("MOBILE_SCOPE_REQUIRED|select active managed directories");
  }
  // Paths come from the managed list, never from the request; an id that is not managed drops out
  // here.
  for (const auto& d : managed)
    if (std::binary_search(ids.begin(), ids.end(), d.id)) grant.directories.push_back({d.id, d.path});

  // A failed save returns here, before any status or discovery step runs.
  VX_TRY(mobile_access::save_grant(pa, grant));
  if (!in.enabled) auth_diagnostics::flush_background_summaries();
  mobile_access::refresh_status(pa);
  pa.discovery_wake().notify();
  mobile_access::emit_status(pa);
  return {};
}

}  // namespace tessaro_lib::mobile_trust::commands
