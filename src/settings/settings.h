// The settings table: one text value per key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/sqlite.h"

namespace tessaro_lib::settings {

// INSERT OR REPLACE of one row; returns the changed-row count.
support::sqlite::SqlResult<std::int64_t> set_value(support::sqlite::Connection& c, std::string_view key,
                                                   std::string_view value);
// The stored text, none when the row is missing; a non-text value is an error.
support::sqlite::SqlResult<std::optional<std::string>> get_value(support::sqlite::Connection& c, std::string_view key);

}  // namespace tessaro_lib::settings
