// The phone-access commands of this computer's side: the status the front end shows.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::mobile_access_cmds {

support::Status bind_mobile_access_commands();

}  // namespace tessaro_lib::commands::mobile_access_cmds
