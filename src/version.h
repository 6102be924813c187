#pragma once

namespace tessaro_lib {
// The application version, as the front end and the diagnostics show it.
inline constexpr const char* kAppVersion = "26.11.209";
}  // namespace tessaro_lib
