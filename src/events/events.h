// The one way back-end services send a named event to the front end. Failures come back as text
// for the caller to log; nothing here stops the caller.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::events {

// Letters and numerics of any script, '-', '/', ':' and '_'; the empty name is valid.
bool is_valid_event_name(std::string_view name);

// Sends JSON null.
support::Status emit_app_event(platform::Shell& app, std::string_view name);
// Sends the payload's JSON form (records convert through their to_json).
support::Status emit_app_event_with_payload(platform::Shell& app, std::string_view name, const nlohmann::json& payload);

}  // namespace tessaro_lib::events
