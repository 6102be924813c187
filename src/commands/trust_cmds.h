// The trust and phone-access commands of the front end (bodies in mobile_trust).
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::trust_cmds {

support::Status bind_trust_commands();

}  // namespace tessaro_lib::commands::trust_cmds
