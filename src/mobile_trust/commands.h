// The front end's trust and phone-access commands: list and revoke trusted phones, list browser
// profiles, switch phone access on or off. Each body runs with the credential lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mobile_trust/peers.h"

namespace tessaro_lib::mobile_access {
class PhoneAccess;
}

namespace tessaro_lib::mobile_trust::commands {

support::Result<std::vector<TrustedPeer>> list_mobile_trusted_peers(auth::Account& acc, const std::string& expected_user_id);
support::Result<std::vector<BrowserProfile>> list_mobile_browser_bindings(auth::Account& acc,
                                                                          const std::string& expected_user_id);
support::Result<bool> revoke_mobile_trusted_peer(auth::Account& acc, const std::string& expected_user_id,
                                                 const std::string& key_id);

struct SetMobileAccess {
  bool enabled = false;
  std::vector<std::int64_t> directory_ids;
  std::string expected_user_id;
  std::optional<bool> allow_server_relay;
};
support::Status set_mobile_access(mobile_access::PhoneAccess& pa, const SetMobileAccess& in);

}  // namespace tessaro_lib::mobile_trust::commands
