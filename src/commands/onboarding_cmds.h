// The bodies of the first-run commands: get_system_environment, check_onboarding_status and
// get_recommended_directories.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::onboarding_cmds {

support::Status bind_onboarding_commands();

}  // namespace tessaro_lib::commands::onboarding_cmds
