// The credential lock and what runs under it: the session refresh, the credential operation (in
// a thread of its own, so a caller's end never cuts a refresh off before its save), sign-out.
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/account.h"
#include "auth/diagnostics.h"
#include "auth/ids.h"
#include "database/database.h"
#include "events/events.h"
#include "records/mobile_access.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::auth {

namespace ad = auth_diagnostics;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Times a local step and records it as one event of the current scope.
template <class F>
auto timed_stage(std::string_view stage, F&& f) {
  const auto start = ad::steady_now_ns();
  auto r = f();
  ad::record_operation_event(stage, "", "", "", std::nullopt,
                             r.ok() ? std::nullopt : std::optional<std::string>(r.error()), ad::elapsed_ms_since(start));
  return r;
}

// The saved sign-in's refresh credentials for a holder of the credential lock: a sign-in that can
// no longer be unsealed is cleared.
support::Result<std::optional<std::pair<std::string, std::string>>> holder_credentials(Account& acc) {
  auto creds = load_refresh_credentials(acc);
  if (!creds && creds.error() == kUnreadableSignIn) {
    if (auto st = clear_session(acc); !st) return std::move(st).take_error();
  }
  return creds;
}

}  // namespace

// ---- Account ----

Account::Account(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<platform::DataProtector> protector,
                 platform::Shell* app)
    : http_(std::move(http)), protector_(std::move(protector)), app_(app) {}

std::optional<CachedAccessToken> Account::cached_token() {
  std::lock_guard lk(slot_mu_);
  return slot_;
}

void Account::set_cached_token(std::optional<CachedAccessToken> t) {
  std::lock_guard lk(slot_mu_);
  slot_ = std::move(t);
}

void Account::invalidate_on_unauthorized(const std::optional<CachedAccessToken>& used, int status) {
  if (!used || status != 401) return;
  std::lock_guard lk(slot_mu_);
  if (slot_ && slot_->server_base_url == used->server_base_url && slot_->user_id == used->user_id &&
      slot_->access_token == used->access_token)
    slot_.reset();
}

std::uint64_t Account::bump_identity_generation() {
  std::lock_guard send(send_mu_);
  std::lock_guard identity(identity_mu_);
  std::uint64_t n = 0;
  generation_.modify([&](std::uint64_t& g) {
    n = ++g;
    return true;
  });
  VX_INFO("tessaro_lib::mobile_trust", "[TRUST] identity generation advanced to {}", n);
  return n;
}

std::uint64_t Account::identity_generation() { return generation_.get(); }

void Account::notify_frontend(std::string_view event) {
  if (!app_) return;
  if (auto st = events::emit_app_event(*app_, event); !st)
    VX_WARN(kLogTarget, "[AUTH] {} notification failed: {}", event, st.error());
}

void ActivitySignal::notify_signed_out(std::string base_url) {
  {
    std::lock_guard lk(mu_);
    signed_out_base_url_ = std::move(base_url);
    pending_ = true;
  }
  cv_.notify_one();
}

void ActivitySignal::notify_identity_changed() {
  {
    std::lock_guard lk(mu_);
    identity_changed_ = true;
    pending_ = true;
  }
  cv_.notify_one();
}

bool ActivitySignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const bool woken = cv_.wait_for(lk, timeout, [&] { return pending_; });
  pending_ = false;
  return woken;
}

std::optional<std::string> ActivitySignal::take_signed_out_base_url() {
  std::lock_guard lk(mu_);
  return std::exchange(signed_out_base_url_, std::nullopt);
}

bool ActivitySignal::take_identity_changed() {
  std::lock_guard lk(mu_);
  return std::exchange(identity_changed_, false);
}

// ---- refresh ----

std::string clear_session_if_unauthorized(Account& acc, std::string error) {
  if (!starts_with(error, "UNAUTHORIZED|")) return error;
  auto st = timed_stage("clear_invalid_session", [&] { return clear_session(acc); });
  return st ? error : st.error();
}

support::Result<records::AuthResponse> refresh_session_request(Account& acc, const std::string& base_url,
                                                               const std::string& refresh_token) {
  auto r = post_sign_in_request(acc, base_url, "/v1/auth/refresh",
                                nlohmann::json{{"refresh_token", refresh_token}}.dump());
  if (!r) return support::err(clear_session_if_unauthorized(acc, r.error()));
  return r;
}

support::Result<AuthSession> save_session_after_sign_in(Account& acc, const std::string& base_url,
                                                        const records::AuthResponse& answer) {
  return timed_stage("save_session", [&] { return persist_session(acc, base_url, answer); });
}

support::Result<std::optional<CachedAccessToken>> run_credential_operation(Account& acc) {
  std::lock_guard lk(acc.credential_lock());
  return run_credential_operation_locked(acc);
}

support::Result<std::optional<CachedAccessToken>> run_credential_operation_locked(Account& acc) {
  using Outcome = support::Result<std::optional<CachedAccessToken>>;
  auto caller_scope = ad::current_scope();
  std::promise<Outcome> done;
  auto result = done.get_future();
  std::thread([&acc, caller_scope, done = std::move(done)]() mutable {
    std::optional<CachedAccessToken> snapshot = acc.cached_token();
    const std::int64_t now = unix_now();
    std::function<Outcome()> steps = [&]() -> Outcome {
      VX_TRY_ASSIGN(auto creds, holder_credentials(acc));
      if (!creds || creds->first.empty()) {
        snapshot.reset();
        return std::optional<CachedAccessToken>();
      }
      const std::string base = server_base_url(creds->second);
      if (snapshot && snapshot->refresh_token == creds->first && snapshot->server_base_url == base &&
          snapshot->expires_at > now + 30)
        return snapshot;
      snapshot.reset();
      VX_TRY_ASSIGN(auto answer, refresh_session_request(acc, base, creds->first));
      VX_TRY(save_session_after_sign_in(acc, base, answer));
      snapshot = access_token_from_answer(base, answer, now);
      return snapshot;
    };
    Outcome r = support::err("");
    if (caller_scope) {
      ad::ScopeBinding bind(caller_scope);
      r = steps();
    } else {
      r = ad::run_in_task_scope<std::optional<CachedAccessToken>>("session-refresh", true, steps);
    }
    acc.set_cached_token(snapshot);
    if (!r)
      if (auto replaced = disable_on_unauthorized(acc, r.error())) r = support::err(*replaced);
    done.set_value(std::move(r));
  }).detach();
  return result.get();
}

support::Result<std::optional<AuthSession>> refresh_session_now(Account& acc) {
  std::lock_guard lk(acc.credential_lock());
  VX_TRY_ASSIGN(auto creds, holder_credentials(acc));
  if (!creds || creds->first.empty()) return std::optional<AuthSession>();
  const std::string base = server_base_url(creds->second);
  VX_TRY_ASSIGN(auto answer, refresh_session_request(acc, base, creds->first));
  VX_TRY_ASSIGN(auto saved, save_session_after_sign_in(acc, base, answer));
  acc.activity().notify_identity_changed();
  return std::optional<AuthSession>(std::move(saved));
}

// ---- sign-out ----

support::Status logout_operation(Account& acc, bool local_only) {
  std::lock_guard credential(acc.credential_lock());
  std::lock_guard account_switch(acc.account_switch_lock());
  clear_pending_device_login(acc);
  VX_TRY(timed_stage("disable_mobile_access", [&] { return disable_mobile_access(acc); }));
  const std::string base = server_base_url(service_base_url(acc));
  if (!local_only) {
    auto creds = load_refresh_credentials(acc);
    // A sign-in that cannot be unsealed has no token to end remotely: it is only cleared.
    if (!creds && creds.error() != kUnreadableSignIn) return std::move(creds).take_error();
    if (creds && *creds && !(*creds)->first.empty()) {
      auto r = timed_stage("remote_logout", [&] {
        return logout_request(acc, server_base_url((*creds)->second), (*creds)->first);
      });
      if (!r) return support::err("LOGOUT_REMOTE_FAILED|" + r.error());
    }
  }
  auto cleared = timed_stage("clear_session", [&] { return clear_session(acc); });
  if (!cleared) return support::err("LOGOUT_CLEAR_FAILED|" + cleared.error());
  acc.activity().notify_signed_out(base);
  return {};
}

// ---- phone access ----

void Account::attach_phone_access(std::weak_ptr<PhoneAccessControl> control) {
  std::lock_guard lk(phone_mu_);
  phone_ = std::move(control);
}

std::shared_ptr<PhoneAccessControl> Account::phone_access() {
  std::lock_guard lk(phone_mu_);
  return phone_.lock();
}

support::Status disable_mobile_access(Account& acc) {
  auto control = acc.phone_access();
  if (!control) return {};
  return control->disable();
}

std::optional<std::string> disable_on_unauthorized(Account& acc, const std::string& failure) {
  auto control = acc.phone_access();
  if (!control) return std::nullopt;
  if (auto st = control->failed_request(failure); !st) return st.error();
  return std::nullopt;
}

}  // namespace tessaro_lib::auth

// ---- sign-in and registration ----

namespace tessaro_lib::auth {

namespace {

// The shared road of sign-in and registration: under the credential lock and the account switch
// lock, send, save, end phone access, wake the activity report.
support::Result<AuthSession> sign_in_with(Account& acc, const std::string& base, const std::string& path,
                                          const std::function<support::Result<std::string>()>& body) {
  std::lock_guard credential(acc.credential_lock());
  std::lock_guard account_switch(acc.account_switch_lock());
  clear_pending_device_login(acc);  // a password sign-in ends any device-login dialogue
  VX_TRY_ASSIGN(auto text, body());
  VX_TRY_ASSIGN(auto answer, post_sign_in_request(acc, base, path, text));
  VX_TRY_ASSIGN(auto saved, save_session_after_sign_in(acc, base, answer));
  VX_TRY(timed_stage("disable_mobile_access", [&] { return disable_mobile_access(acc); }));
  acc.activity().notify_identity_changed();
  return saved;
}

}  // namespace

support::Result<std::string> captcha_protected_body(const std::string& email, const records::AuthCaptchaInput& k,
                                                    const records::AuthHoneypotInput& honeypot,
                                                    const std::vector<std::pair<std::string, std::string>>& extra) {
  VX_TRY_ASSIGN(auto device, device_descriptor());
  // Floating point on the wire: 12 goes out as 12.0. A JSON map keeps the keys in byte order.
  nlohmann::json body = {
      {"captcha", {{"token", k.token}, {"x", k.x}, {"y", k.y}, {"width", k.width}, {"height", k.height}}},
      {"device", nlohmann::json::parse(device)},
      {"email", email},
      {"honeypot", {{"name", honeypot.name}, {"value", honeypot.value}}}};
  for (const auto& [key, value] : extra) body[key] = value;
  return body.dump();
}

support::Result<AuthSession> login_operation(Account& acc, const SignInInput& in) {
  const std::string base = server_base_url(in.server_base_url);
  return sign_in_with(acc, base, "/v1/auth/login", [&] {
    return captcha_protected_body(in.email, in.captcha, in.honeypot, {{"password", in.password}});
  });
}

support::Result<AuthSession> register_operation(Account& acc, const RegisterInput& in) {
  const std::string base = server_base_url(in.server_base_url);
  return sign_in_with(acc, base, "/v1/auth/register", [&]() -> support::Result<std::string> {
    VX_TRY_ASSIGN(auto device, device_descriptor());
    return nlohmann::json{{"device", nlohmann::json::parse(device)},
                          {"email", in.email},
                          {"email_code", in.email_code},
                          {"password", in.password}}
        .dump();
  });
}

// ---- account devices ----

support::Result<std::string> account_devices(Account& acc, const std::optional<std::string>& remove_id) {
  std::lock_guard credential(acc.credential_lock());
  VX_TRY_ASSIGN(auto creds, holder_credentials(acc));
  if (!creds || creds->first.empty()) return support::err("UNAUTHORIZED|not signed in");
  const std::string base = server_base_url(creds->second);
  VX_TRY_ASSIGN(auto answer, refresh_session_request(acc, base, creds->first));
  VX_TRY_ASSIGN(auto saved, persist_session(acc, base, answer));
  if (remove_id) {
    if (saved.device_id && *saved.device_id == *remove_id)
      return support::err("CURRENT_DEVICE_REMOVAL_DENIED|current device must sign out instead");
    VX_TRY(delete_account_device(acc, base, *remove_id, answer.access_token));
  }
  std::vector<records::AccountDeviceDto> list;
  VX_TRY(list_account_devices(acc, base, answer.access_token, &list));
  return records::write_account_devices_for_front_end(list);
}

// ---- computer name ----

support::Result<ComputerName> set_computer_name(Account& acc, const std::optional<std::string>& name,
                                                const std::string& expected_user_id) {
  std::optional<std::string> custom;
  if (name) custom = std::string(support::text::trim(*name));
  const std::string effective = custom.value_or(default_computer_name());
  if (support::text::trim(effective).empty()) return support::err("COMPUTER_NAME_REQUIRED");
  std::lock_guard credential(acc.credential_lock());
  VX_TRY_ASSIGN(auto creds, run_credential_operation_locked(acc));
  if (!creds) return support::err("UNAUTHORIZED|sign in required");
  if (creds->user_id != expected_user_id) return support::err("UNAUTHORIZED|account changed");
  ApiRequest r;
  r.method = "POST";
  r.url = creds->server_base_url + "/v1/devices/self/name";
  r.diagnostic_path = "/v1/devices/self/name";
  r.bearer = creds->access_token;
  r.token_owner = *creds;
  r.json_body = nlohmann::json{{"display_name", effective}}.dump();
  std::optional<records::RenamedComputer> renamed;
  VX_TRY(send_api_request(acc, std::move(r), Payload::Record, [&](std::string_view text) -> support::Status {
    VX_TRY_ASSIGN(auto v, support::json::read<records::RenamedComputer>(text));
    renamed = std::move(v);
    return {};
  }));
  auto conn = database::get_connection();
  if (!conn) return support::err("COMPUTER_NAME_LOCAL_SAVE_FAILED|" + conn.error());
  support::Status saved;
  if (custom) {
    auto w = settings::set_value(conn->get(), "device.computer_name", renamed->display_name);
    if (!w) saved = std::move(w).take_error();
  } else {
    auto d = conn->get().execute("DELETE FROM settings WHERE key=?1", {"device.computer_name"});
    if (!d) saved = std::move(d).take_error();
  }
  if (!saved) return support::err("COMPUTER_NAME_LOCAL_SAVE_FAILED|" + saved.error());
  acc.notify_frontend("computer-name-changed");
  return custom_computer_name(conn->get(), default_computer_name());
}

}  // namespace tessaro_lib::auth
