// Strict reading of stored JSON texts: one value, nothing but white space after it, no repeated
// keys, nesting limited. Include only from .cpp files (it pulls in nlohmann/json).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::database {

support::Result<nlohmann::json> parse_strict_json(std::string_view text, int max_depth = 128);

}  // namespace tessaro_lib::database
