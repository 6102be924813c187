/*
 * Keeps the phone access grant in the settings and decides whether it still holds. A grant counts
 * only while it is enabled, belongs to the signed-in user, device and server, and lists
 * directories that are still managed and enabled. PhoneAccess carries the shared state: the
 * account, the event emitter and the last error. Storing a different grant bumps the account's
 * identity generation, and the status functions turn grant, session and last error into what the
 * application shows.
 */
#include "mobile_access/grant.h"

#include <algorithm>

#include "auth/diagnostics.h"
#include "database/database.h"
#include "db_ops/directories.h"
#include "settings/settings.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaro_lib::mobile_access {

namespace json = support::json;
namespace ad = auth_diagnostics;
using records::Grant;

// ---- wake ----

void Wake::notify() {
  {
    // Set under the mutex so that a waiter cannot miss it between testing the flag and going to
    // sleep.
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  // Called after the lock is released, so a woken thread does not run straight into a held mutex.
  cv_.notify_all();
}

// Returns true for a notification and false at the deadline. The flag outlives the call that set
// it, so a notify before the wait returns at once, and several notifies merge into one.
bool Wake::wait_until(support::Clock& clock, support::Clock::Instant deadline) {
  // A test's manual clock is not one a condition variable can wait on: the wait looks at it
  // again every 50 ms. The real clock is waited on directly.
  const bool real = dynamic_cast<support::RealClock*>(&clock) != nullptr;
  std::unique_lock lk(mu_);
  for (;;) {
    if (pending_) {
      // Taking the flag down consumes the notification: of several waiters woken together, one
      // returns true and the others go on waiting.
      pending_ = false;
      return true;
    }
    const auto now = clock.now();
    if (now >= deadline) return false;
    const auto left = deadline - now;
    // With a manual clock and 5 s left this sleeps 50 ms; with 30 ms left, 30 ms. An early or
    // spurious wake-up only leads to another round of the loop.
    cv_.wait_for(lk, real ? left : std::min<support::Clock::Duration>(left, std::chrono::milliseconds(50)));
  }
}

// ---- the service ----

PhoneAccess::PhoneAccess(std::shared_ptr<auth::Account> account, std::shared_ptr<support::Clock> clock, Emitter emit)
    : account_(std::move(account)), clock_(std::move(clock)), emit_(std::move(emit)) {}

std::shared_ptr<PhoneAccess> PhoneAccess::create(std::shared_ptr<auth::Account> account,
                                                 std::shared_ptr<support::Clock> clock, Emitter emit) {
  // The account is copied, not moved, because the next line still uses it.
  auto pa = std::make_shared<PhoneAccess>(account, std::move(clock), std::move(emit));
  account->attach_phone_access(pa);
  return pa;
}

std::optional<PhoneAccess::Emitter> PhoneAccess::emitter() const {
  if (!emit_) return std::nullopt;
  return emit_;
}

std::optional<PhoneAccess::LastError> PhoneAccess::last_error() {
  std::lock_guard lk(error_mu_);
  return last_error_;
}

// Tells whether the error differs from the one held, which lets callers emit an event only on a
// change. Two absent errors count as equal, and so do two with the same grant and code.
bool PhoneAccess::replace_last_error(std::optional<LastError> next) {
  std::lock_guard lk(error_mu_);
  const bool same = last_error_.has_value() == next.has_value() &&
                    (!next || (last_error_->grant == next->grant && last_error_->code == next->code));
  // Must follow the comparison, which still reads both the old value and `next`.
  last_error_ = std::move(next);
  return !same;
}

support::Status PhoneAccess::disable() { return disable_mobile_access(*this); }
support::Status PhoneAccess::failed_request(const std::string& failure) { return disable_on_unauthorized(*this, failure); }
support::Result<bool> PhoneAccess::grant_still_authorised(const Grant& grant) { return check_current_grant(*this, grant); }

// ---- the stored grant ----

namespace {

// Keeps three outcomes apart: no stored value is an empty optional, text that does not parse is an
// error, and so is a database failure. grant_or_none relies on this.
support::Result<std::optional<Grant>> read_grant(support::sqlite::Connection& conn) {
  VX_TRY_ASSIGN(auto text, settings::get_value(conn, records::kGrantSettingsKey));
  if (!text) return std::optional<Grant>();
  VX_TRY_ASSIGN(auto grant, json::read<Grant>(*text));
  return std::optional<Grant>(std::move(grant));
}

// A stored value that does not read as a grant (damaged, or written by another version) as none;
// `then` says in the log what becomes of it. Failures of the database itself still fail.
support::Result<std::optional<Grant>> grant_or_none(support::Result<std::optional<Grant>> stored, const char* then) {
  if (stored.ok() || stored.error_info().is_db()) return stored;
  if (then) VX_WARN(kLogTarget, "[MOBILE_ACCESS] stored grant unreadable; {}: {}", then, stored.error());
  return std::optional<Grant>();
}

}  // namespace

// User, device and server stay in place, so the stored grant still matches its session and the
// status can still be tied to it.
Grant switched_off(Grant g) {
  g.enabled = false;
  g.directories.clear();
  return g;
}

support::Result<std::optional<Grant>> load_grant() {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  return read_grant(conn.get());
}

support::Result<std::optional<Grant>> load_grant_or_none() { return grant_or_none(load_grant(), nullptr); }

support::Status save_grant(PhoneAccess& pa, const Grant& grant) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto stored, grant_or_none(read_grant(conn.get()), "replaced"));
  // An unreadable stored value was turned into none above, so replacing it counts as a change.
  const bool changed = !stored || !(*stored == grant);
  VX_TRY(settings::set_value(conn.get(), records::kGrantSettingsKey, json::write(grant)));
  // Comes after the write, so a failed save leaves the generation alone; saving an identical grant
  // does not bump it either.
  if (changed) pa.account().bump_identity_generation();
  return {};
}

// A session without a user id or device id matches no grant.
bool grant_matches_session(const Grant& grant, const auth::AuthSession& session) {
  return session.user_id && *session.user_id == grant.user_id && session.device_id &&
         *session.device_id == grant.device_id && session.server_base_url == grant.server_base_url;
}

// Compares the whole grant, so a change to its directories alone is enough to make an earlier copy
// outdated.
bool grant_still_current(const Grant& expected, const std::optional<Grant>& stored,
                         const std::optional<auth::AuthSession>& session) {
  return stored && *stored == expected && session && grant_matches_session(expected, *session);
}

bool granted_directories_enabled(const std::vector<records::AuthorizedDirectory>& granted,
                                 const std::vector<db_ops::ScanDirectory>& managed) {
  // Without this test an empty grant would pass, since all_of is true for an empty range.
  if (granted.empty() || managed.empty()) return false;
  // One lost directory fails the whole grant: with 1 and 2 granted and 2 disabled, the result is
  // false. A directory whose id is kept but whose path has changed counts as lost too.
  return std::all_of(granted.begin(), granted.end(), [&](const records::AuthorizedDirectory& g) {
    return std::any_of(managed.begin(), managed.end(),
                       [&](const db_ops::ScanDirectory& d) { return d.enabled && d.id == g.id && d.path == g.path; });
  });
}

// Checks go from sign-in to account to grant, so the error names the first step the user has to
// put right.
support::Result<Grant> require_grant(PhoneAccess& pa, const std::string& expected_user_id) {
  VX_TRY_ASSIGN(auto session, auth::load_session(pa.account()));
  if (!session) return support::err("UNAUTHORIZED|sign in required");
  if (!session->user_id || *session->user_id != expected_user_id) return support::err("UNAUTHORIZED|account changed");
  VX_TRY_ASSIGN(auto grant, load_grant());
  if (!grant) return support::err("MOBILE_TRUST_REQUIRED|enable phone access first");
  // A disabled grant, one from another session and one with a lost directory all fall through to
  // the same final error.
  if (grant->enabled && grant_matches_session(*grant, *session)) {
    VX_TRY_ASSIGN(auto dirs, db_ops::list_scan_directories());
    if (granted_directories_enabled(grant->directories, dirs)) return std::move(*grant);
  }
  return support::err("MOBILE_TRUST_REQUIRED|phone access scope unavailable");
}

// False means the grant no longer holds; an error means that could not be determined. The
// credential lock is held across the loads, so code that takes the same lock cannot change grant
// or session between them.
support::Result<bool> check_current_grant(PhoneAccess& pa, const Grant& expected) {
  std::lock_guard lk(pa.account().credential_lock());
  // Equality with the stored grant is not enough, since both copies may be switched off.
  if (!expected.enabled) return false;
  VX_TRY_ASSIGN(auto stored, load_grant());
  VX_TRY_ASSIGN(auto session, auth::load_session(pa.account()));
  if (!grant_still_current(expected, stored, session)) return false;
  VX_TRY_ASSIGN(auto dirs, db_ops::list_scan_directories());
  return granted_directories_enabled(expected.directories, dirs);
}

support::Status disable_mobile_access(PhoneAccess& pa) {
  // The switch-off leaves a damaged value as it is: it already fails every check, so phone
  // access is off, and sign-in and sign-out must not be kept from going on by it. Only a grant
  // the user chooses replaces it.
  VX_TRY_ASSIGN(auto loaded, grant_or_none(load_grant(), "left as it is"));
  // With no readable grant nothing is saved or woken, but the last error is still cleared and the
  // status sent.
  if (loaded) {
    VX_TRY(save_grant(pa, switched_off(*loaded)));
    pa.discovery_wake().notify();
  }
  ad::flush_background_summaries();
  refresh_status(pa);
  // refresh_status emits only if it cleared an error, so this call reports the switch-off in the
  // other cases.
  emit_status(pa);
  return {};
}

support::Status disable_on_unauthorized(PhoneAccess& pa, const std::string& failure) {
  VX_TRY_ASSIGN(auto grant, load_grant());
  if (!grant) return {};
  VX_TRY_ASSIGN(auto session, auth::load_session(pa.account()));
  // A failure is ignored when signed out, when access is already off, or when the grant belongs to
  // another session.
  if (!session || !grant->enabled || !grant_matches_session(*grant, *session)) return {};
  // Recorded with the grant as it was before the switch-off. The error still applies afterwards,
  // because status_error_applies compares only user, device and server.
  record_status_error(pa, *grant, ad::known_error_code(failure));
  // A prefix test: "UNAUTHORIZED|account changed" switches access off, while other failures are
  // only recorded.
  if (failure.rfind("UNAUTHORIZED|", 0) == 0) {
    VX_TRY(save_grant(pa, switched_off(*grant)));
    VX_INFO(kLogTarget, "[MOBILE_ACCESS] access switched off: UNAUTHORIZED");
    emit_status(pa);
  }
  return {};
}

// ---- last access error and status ----

void emit_status(PhoneAccess& pa) {
  auto emit = pa.emitter();
  if (!emit) return;
  // A failed event is logged and goes no further, so the caller's own work still counts as done.
  if (auto st = (*emit)(kStatusEvent); !st) VX_WARN(kLogTarget, "[MOBILE_ACCESS] status_event_failed");
}

void record_status_error(PhoneAccess& pa, const Grant& grant, const std::string& code) {
  if (pa.replace_last_error(PhoneAccess::LastError{grant, code})) emit_status(pa);
}

void refresh_status(PhoneAccess& pa) {
  if (pa.replace_last_error(std::nullopt)) emit_status(pa);
}

bool status_error_applies(const Grant& recorded, const std::optional<Grant>& stored,
                          const std::optional<auth::AuthSession>& session) {
  if (!stored || stored->user_id != recorded.user_id || stored->device_id != recorded.device_id ||
      stored->server_base_url != recorded.server_base_url)
    return false;
  // When signed out, the error stays visible as long as the stored grant names the same user,
  // device and server.
  return !session || grant_matches_session(recorded, *session);
}

support::Result<MobileAccessStatus> current_status(PhoneAccess& pa) {
  // Shown as off, so that the settings page can switch access on again.
  VX_TRY_ASSIGN(auto stored, grant_or_none(load_grant(), "shown as off"));
  VX_TRY_ASSIGN(auto session, auth::load_session(pa.account()));
  MobileAccessStatus st;
  if (auto last = pa.last_error(); last && status_error_applies(last->grant, stored, session)) {
    st.error_code = last->code;
    st.warning = true;
  }
  st.available = session && session->account_status == "authenticated" && session->user_id.has_value();
  // A grant of another account or device is not shown: the fields below keep their initial values.
  if (stored && session && grant_matches_session(*stored, *session)) {
    st.enabled = stored->enabled;
    st.allow_server_relay = stored->allow_server_relay;
    for (const auto& d : stored->directories) st.directory_ids.push_back(d.id);
  }
  return st;
}

std::string write_status(const MobileAccessStatus& s) {
  std::string out = "{\"enabled\":";
  out += s.enabled ? "true" : "false";
  out += ",\"available\":";
  out += s.available ? "true" : "false";
  out += ",\"allowServerRelay\":";
  out += s.allow_server_relay ? "true" : "false";
  out += ",\"directoryIds\":";
  out += json::write(s.directory_ids);
  out += ",\"errorCode\":";
  // Goes through the JSON writer for quoting; without an error the key is still written, as null.
  if (s.error_code) json::write_string(out, *s.error_code);
  else out += "null";
  out += ",\"warning\":";
  out += s.warning ? "true" : "false";
  out += '}';
  return out;
}

// Unlike emit_status, a missing emitter or a failed event is returned to the caller as an error.
support::Status emit_browser_profile_changed(PhoneAccess& pa) {
  auto emit = pa.emitter();
  if (!emit) return support::err("MOBILE_DISPLAY_PROFILE_FAILED|application events unavailable");
  if (auto st = (*emit)(kBrowserProfileEvent); !st) return support::err("MOBILE_DISPLAY_PROFILE_FAILED|" + st.error());
  return {};
}

}  // namespace tessaro_lib::mobile_access
