// The account client: the request core every service call of the account goes through, the saved
// sign-in (one row, refresh token and e-mail sealed at rest, the access token only in memory),
// the identity of this computer, the credential lock and the session refresh.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/envelope.h"
#include "platform/data_protection.h"
#include "platform/http_client.h"
#include "records/account.h"
#include "records/feedback.h"
#include "support/json.h"
#include "support/result.h"
#include "support/sqlite.h"
#include "support/watch.h"

namespace tessaro_lib::platform {
class Shell;
}
namespace tessaro_lib::records {
struct Grant;
}

namespace tessaro_lib::auth {

inline constexpr const char* kLogTarget = "tessaro_lib::auth";
// Answers larger than this are refused whatever the caller asked (no request reads unbounded).
inline constexpr std::uint64_t kMaxAnswerBytes = 32ull << 20;
inline constexpr std::uint64_t kPhoneAnswerBytes = 4ull << 20;
inline constexpr std::string_view kUnreadableSignIn = "UNAUTHORIZED|saved sign-in unreadable";

// The access token of the signed-in session with what it was issued for (memory only).
struct CachedAccessToken {
  std::string server_base_url;
  std::string user_id;
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
  bool operator==(const CachedAccessToken&) const = default;
};
using AuthCredentials = CachedAccessToken;

struct AuthSession {
  std::string account_status;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> device_id;
  std::string server_base_url;
  std::optional<std::int64_t> access_token_expires_at;
  std::optional<std::int64_t> last_login_at;
  std::optional<std::int64_t> last_sync_at;
  bool same_identity(const AuthSession& o) const {
    return account_status == o.account_status && user_id == o.user_id && device_id == o.device_id &&
           server_base_url == o.server_base_url;
  }
};
// The front-end form: accountStatus, userId, email, deviceId, serverBaseUrl, accessTokenExpiresAt,
// lastLoginAt, lastSyncAt (absent values null).
const support::json::RecordSpec<AuthSession>& json_record(const AuthSession*);

struct ComputerName {
  std::string name;
  std::string default_name;
  std::optional<std::string> custom_name;
};
// {"name","defaultName","customName"}.
const support::json::RecordSpec<ComputerName>& json_record(const ComputerName*);

// The wake-up of the daily activity report: one pending wake-up, and what changed.
class ActivitySignal {
 public:
  void notify_signed_out(std::string base_url);
  void notify_identity_changed();
  // Waits for a wake-up (true) or the time-out (false).
  bool wait_for(std::chrono::milliseconds timeout);
  std::optional<std::string> take_signed_out_base_url();
  bool take_identity_changed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::optional<std::string> signed_out_base_url_;
  bool identity_changed_ = false;
};

// One API request as the caller prepares it; the core adds the request id and background marker.
struct ApiRequest {
  std::string method = "GET";
  std::string url;
  std::string diagnostic_path;
  std::optional<std::string> bearer;
  std::optional<std::string> json_body;
  std::optional<CachedAccessToken> token_owner;  // lets a 401 drop that token
  std::optional<std::uint64_t> byte_cap;
};

// The one pending device login of the process (device_login.cpp), behind its own mutex; taken
// after the credential lock and before the token slot.
struct PendingDeviceLogin;
struct DeviceLoginState {
  DeviceLoginState();
  ~DeviceLoginState();
  std::mutex mu;
  std::unique_ptr<PendingDeviceLogin> pending;
};

// What the account's own operations ask of phone access. The phone-access service implements it
// and is attached at set-up; without one there is no grant to act on.
class PhoneAccessControl {
 public:
  virtual ~PhoneAccessControl() = default;
  // Sign-in, registration and sign-out switch phone access off.
  virtual support::Status disable() = 0;
  // A background account request failed with `failure`.
  virtual support::Status failed_request(const std::string& failure) = 0;
  // The grant a phone session opened under still authorises it.
  virtual support::Result<bool> grant_still_authorised(const records::Grant& grant) = 0;
};

class Account {
 public:
  static constexpr const char* kManagedKind = "auth_account";
  Account(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<platform::DataProtector> protector,
          platform::Shell* app);

  platform::HttpClient& http() { return *http_; }
  platform::DataProtector& protector() { return *protector_; }

  // The access-token slot.
  std::optional<CachedAccessToken> cached_token();
  void set_cached_token(std::optional<CachedAccessToken> t);
  // Empties the slot when it still holds the refused token (a 401 on an authenticated request).
  void invalidate_on_unauthorized(const std::optional<CachedAccessToken>& used, int status);

  // One credential operation at a time; then the account switch lock. The holder never waits for
  // a command thread, so blocked waiters cannot starve it.
  std::mutex& credential_lock() { return credential_mu_; }
  std::mutex& account_switch_lock() { return switch_mu_; }

  ActivitySignal& activity() { return activity_; }
  const std::shared_ptr<DeviceLoginState>& device_login() { return device_login_; }

  // Phone trust identity generation: one counter in a watch cell (waiters wake on every change).
  // Advancing it takes the send lock, then the identity-change lock; a numeric commit holds the
  // identity-change lock so that no advance falls between its check and its write.
  std::uint64_t bump_identity_generation();
  std::uint64_t identity_generation();
  support::Watch<std::uint64_t>& identity_generation_cell() { return generation_; }
  std::mutex& identity_change_lock() { return identity_mu_; }
  std::mutex& peer_send_lock() { return send_mu_; }

  void notify_frontend(std::string_view event);

  void attach_phone_access(std::weak_ptr<PhoneAccessControl> control);
  std::shared_ptr<PhoneAccessControl> phone_access();

 private:
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<platform::DataProtector> protector_;
  platform::Shell* app_;
  std::mutex slot_mu_;
  std::optional<CachedAccessToken> slot_;
  std::mutex credential_mu_;
  std::mutex switch_mu_;
  ActivitySignal activity_;
  std::shared_ptr<DeviceLoginState> device_login_ = std::make_shared<DeviceLoginState>();
  std::mutex send_mu_;
  std::mutex identity_mu_;
  support::Watch<std::uint64_t> generation_{0};
  std::mutex phone_mu_;
  std::weak_ptr<PhoneAccessControl> phone_;
};

// ---- request core ----
// Sends once; the answer's `data` text (read by `read_data` when given) or an error text.
support::Result<std::string> send_api_request(Account& acc, ApiRequest req, Payload payload,
                                              const std::function<support::Status(std::string_view)>& read_data);
// POST of a JSON body to base + path, no bearer; the answer's data as JSON text.
support::Result<std::string> post_json(Account& acc, const std::string& base_url, const std::string& path,
                                       const std::string& body_json);
support::Result<std::string> logout_request(Account& acc, const std::string& base_url, const std::string& refresh_token);
// POST to /v1/auth/login, /register or /refresh read as an AuthResponse.
support::Result<records::AuthResponse> post_sign_in_request(Account& acc, const std::string& base_url,
                                                            const std::string& path, const std::string& body_json);

// ---- session store ----
support::Result<std::optional<AuthSession>> read_session_row(Account& acc, support::sqlite::Connection& conn);
support::Result<std::optional<AuthSession>> load_session(Account& acc);
support::Result<AuthSession> persist_session(Account& acc, const std::string& base_url,
                                             const records::AuthResponse& answer);
support::Status clear_session(Account& acc);
// (refresh token unsealed, saved address unresolved); none when nobody is signed in.
support::Result<std::optional<std::pair<std::string, std::string>>> load_refresh_credentials(Account& acc);
std::string service_base_url(Account& acc);
support::Result<std::optional<std::string>> current_user_id(Account& acc);
support::Result<std::string> device_fingerprint();
std::string default_computer_name();
support::Result<ComputerName> custom_computer_name(support::sqlite::Connection& conn, std::string default_name);
support::Result<ComputerName> computer_name();
// {"app_version","display_name","fingerprint","platform"} as compact JSON text.
support::Result<std::string> device_descriptor();
CachedAccessToken access_token_from_answer(const std::string& base_url, const records::AuthResponse& a,
                                           std::int64_t now);
std::int64_t unix_now();
// Start-up: a saved sign-in that can no longer be unsealed is cleared.
void check_saved_sign_in(Account& acc);

// ---- refresh and credential operations ----
std::string clear_session_if_unauthorized(Account& acc, std::string error);
support::Result<records::AuthResponse> refresh_session_request(Account& acc, const std::string& base_url,
                                                               const std::string& refresh_token);
support::Result<AuthSession> save_session_after_sign_in(Account& acc, const std::string& base_url,
                                                        const records::AuthResponse& answer);
// Current credentials under the credential lock, none when signed out.
support::Result<std::optional<CachedAccessToken>> run_credential_operation(Account& acc);
// The same with the lock already held by the caller.
support::Result<std::optional<CachedAccessToken>> run_credential_operation_locked(Account& acc);
// `auth_refresh`: always renews, saves, wakes the activity report.
support::Result<std::optional<AuthSession>> refresh_session_now(Account& acc);

// ---- account commands ----
support::Status logout_operation(Account& acc, bool local_only);
support::Result<std::string> list_account_devices(Account& acc, const std::string& base_url,
                                                  const std::optional<std::string>& access_token,
                                                  std::vector<records::AccountDeviceDto>* out);
support::Result<std::string> delete_account_device(Account& acc, const std::string& base_url, const std::string& id,
                                                   const std::optional<std::string>& access_token);
std::string percent_encode_segment(std::string_view s);

// ---- sign-in, devices, computer name ----
struct SignInInput {
  std::string email;
  std::string password;
  records::AuthCaptchaInput captcha;
  records::AuthHoneypotInput honeypot;
  std::optional<std::string> server_base_url;
};
struct RegisterInput {
  std::string email;
  std::string password;
  std::string email_code;
  std::optional<std::string> server_base_url;
};
support::Result<AuthSession> login_operation(Account& acc, const SignInInput& in);
support::Result<AuthSession> register_operation(Account& acc, const RegisterInput& in);
// {"captcha","device","email","honeypot"} plus `extra` members, keys in byte order.
support::Result<std::string> captcha_protected_body(const std::string& email, const records::AuthCaptchaInput& captcha,
                                                    const records::AuthHoneypotInput& honeypot,
                                                    const std::vector<std::pair<std::string, std::string>>& extra = {});
// The device list after renewing the session, as the front end gets it; `remove_id` removes
// that device first.
support::Result<std::string> account_devices(Account& acc, const std::optional<std::string>& remove_id);
// The rename: the answer's ComputerName.
support::Result<ComputerName> set_computer_name(Account& acc, const std::optional<std::string>& name,
                                                const std::string& expected_user_id);

// ---- device login ----
// Each answers the front end's DeviceLoginOutcome as JSON text.
support::Result<std::string> prepare_login(Account& acc, const SignInInput& in);
// action "status", "continue" or "cancel" (cancel answers "null").
support::Result<std::string> device_login_action(Account& acc, const std::string& action,
                                                 const std::string& operation_id,
                                                 const std::vector<std::string>& selected);
// Ends a pending device login (sign-in, registration, sign-out).
void clear_pending_device_login(Account& acc);

// ---- phone access (through the attached control) ----
support::Status disable_mobile_access(Account& acc);
// A replacement failure text, or none.
std::optional<std::string> disable_on_unauthorized(Account& acc, const std::string& failure);

}  // namespace tessaro_lib::auth
