// The account commands: the saved sign-in and computer name, sign-out, refresh, password reset,
// registration e-mail code and captcha.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::account_cmds {

support::Status bind_account_commands();

}  // namespace tessaro_lib::commands::account_cmds
