// The phone-access grant (one settings value), the checks every phone operation makes against it,
// the last access error the background work met, the status the front end shows and the wake-up
// of the discovery task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.h"
#include "records/mobile_access.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::db_ops {
struct ScanDirectory;
}

namespace tessaro_lib::mobile_access {

inline constexpr const char* kLogTarget = "tessaro_lib::mobile_access";
inline constexpr std::string_view kStatusEvent = "mobile-access-status-changed";
inline constexpr std::string_view kBrowserProfileEvent = "mobile-browser-profile-changed";

struct MobileAccessStatus {
  bool enabled = false;
  bool available = false;
  bool allow_server_relay = true;
  std::vector<std::int64_t> directory_ids;
  std::optional<std::string> error_code;
  bool warning = false;
};
// {"enabled","available","allowServerRelay","directoryIds","errorCode","warning"}, errorCode null
// when absent.
std::string write_status(const MobileAccessStatus& status);

// One stored wake-up: a signal given while nobody waits ends the next wait at once; more signals
// add nothing.
class Wake {
 public:
  void notify();
  // Until the signal (true, taken) or `deadline` on `clock` (false).
  bool wait_until(support::Clock& clock, support::Clock::Instant deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The registration with the web service: the grant this computer is registered under and its
// connection id. The lock comes before the account's credential lock.
struct Registration {
  std::optional<records::Grant> grant;
  std::string connection_id;
};

// The process's phone-access state, held in the managed state and handed to whoever needs it.
class PhoneAccess : public auth::PhoneAccessControl, public std::enable_shared_from_this<PhoneAccess> {
 public:
  static constexpr const char* kManagedKind = "mobile_access";
  using Emitter = std::function<support::Status(std::string_view event)>;

  // `emit` sends the front-end events; without one, status events are skipped.
  PhoneAccess(std::shared_ptr<auth::Account> account, std::shared_ptr<support::Clock> clock, Emitter emit = {});
  // Makes the service and attaches it to the account.
  static std::shared_ptr<PhoneAccess> create(std::shared_ptr<auth::Account> account,
                                             std::shared_ptr<support::Clock> clock = support::Clock::real(),
                                             Emitter emit = {});

  auth::Account& account() { return *account_; }
  const std::shared_ptr<auth::Account>& account_ptr() { return account_; }
  support::Clock& clock() { return *clock_; }
  Wake& discovery_wake() { return wake_; }

  // The front-end event emitter, if the service was given one.
  std::optional<Emitter> emitter() const;

  // The last access error.
  struct LastError {
    records::Grant grant;
    std::string code;
  };
  std::optional<LastError> last_error();
  // Replaces it; true when it changed.
  bool replace_last_error(std::optional<LastError> next);

  std::mutex& registration_lock() { return registration_mu_; }
  // Read and written with the registration lock held.
  Registration& registration() { return registration_; }

  // auth::PhoneAccessControl
  support::Status disable() override;
  support::Status failed_request(const std::string& failure) override;
  support::Result<bool> grant_still_authorised(const records::Grant& grant) override;

 private:
  std::shared_ptr<auth::Account> account_;
  std::shared_ptr<support::Clock> clock_;
  Wake wake_;
  const Emitter emit_;
  std::mutex error_mu_;
  std::optional<LastError> last_error_;
  std::mutex registration_mu_;
  Registration registration_;
};

// ---- the stored grant ----
support::Result<std::optional<records::Grant>> load_grant();
// The same, with a stored value that does not read as a grant as none (access off); failures of
// the database still fail.
support::Result<std::optional<records::Grant>> load_grant_or_none();
// Writes the grant; advances the identity generation only when it differs from the stored one.
// An unreadable stored value is replaced (it counts as a change).
support::Status save_grant(PhoneAccess& pa, const records::Grant& grant);

// The grant with access off and no directories (its identity kept).
records::Grant switched_off(records::Grant grant);
// The grant's user, device and service are the saved sign-in's.
bool grant_matches_session(const records::Grant& grant, const auth::AuthSession& session);
bool grant_still_current(const records::Grant& expected, const std::optional<records::Grant>& stored,
                         const std::optional<auth::AuthSession>& session);
bool granted_directories_enabled(const std::vector<records::AuthorizedDirectory>& granted,
                                 const std::vector<db_ops::ScanDirectory>& managed);
// The grant of the signed-in `expected_user_id`, enabled over enabled managed directories.
support::Result<records::Grant> require_grant(PhoneAccess& pa, const std::string& expected_user_id);
// Under the credential lock: the expected grant still authorises phone access.
support::Result<bool> check_current_grant(PhoneAccess& pa, const records::Grant& expected);
inline support::Result<bool> grant_still_authorised(PhoneAccess& pa, const records::Grant& expected) {
  return check_current_grant(pa, expected);
}

// Switches phone access off (directories emptied), wakes discovery, tells the front end.
support::Status disable_mobile_access(PhoneAccess& pa);
// Records the failure's code for the grant of the signed-in account; "UNAUTHORIZED|" switches
// the grant off.
support::Status disable_on_unauthorized(PhoneAccess& pa, const std::string& failure);

// ---- last access error and status ----
void record_status_error(PhoneAccess& pa, const records::Grant& grant, const std::string& code);
void refresh_status(PhoneAccess& pa);
void emit_status(PhoneAccess& pa);
bool status_error_applies(const records::Grant& recorded, const std::optional<records::Grant>& stored,
                          const std::optional<auth::AuthSession>& session);
// The status of the stored grant (off when it is unreadable), the saved sign-in and the
// applicable last error.
support::Result<MobileAccessStatus> current_status(PhoneAccess& pa);
support::Status emit_browser_profile_changed(PhoneAccess& pa);

}  // namespace tessaro_lib::mobile_access
