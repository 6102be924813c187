// The authenticated requests under /v1/mobile/ made for a phone-access grant: refused unsent when
// the signed-in account is not the grant's, capped at 4 MiB, retried once only when the saved
// sign-in changed while a request was refused as unauthorized.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account.h"
#include "records/mobile_access.h"

namespace tessaro_lib::mobile_runtime {

// Whether the saved sign-in still has the refresh token and base address `used` was issued for.
support::Result<bool> session_matches_current(auth::Account& acc, const auth::CachedAccessToken& used);

// The answer's `data` text (read by `read_data` when given) or an error text.
support::Result<std::string> fetch_access_session(auth::Account& acc, const records::Grant& grant,
                                                  const std::string& method, const std::string& path,
                                                  const std::optional<std::string>& body_json,
                                                  const std::function<support::Status(std::string_view)>& read_data);

}  // namespace tessaro_lib::mobile_runtime
