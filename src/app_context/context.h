// The application context the shell is built from: identity, the content security policy, the
// front end the bridge serves and the plugin commands the main window may call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_context/assets.h"
#include "platform/shell.h"

namespace tessaro_lib::app_context {

inline constexpr std::string_view kIdentifier = "com.vornix.desktop";
inline constexpr std::string_view kProductName = "Vornix";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval' blob:; img-src 'self' "
    "asset: http://asset.localhost blob: data:; media-src 'self' asset: http://asset.localhost blob: data:; "
    "connect-src 'self' asset: http://asset.localhost blob: ws: wss: http: https:;";

// Every plugin command the main window is granted ("plugin:<name>|<cmd>"), sorted.
const std::vector<std::string>& main_window_plugin_commands();

// `assets` null: no front end is served (a build without one).
platform::ShellContext build_application_context(const EmbeddedAssets* assets);

}  // namespace tessaro_lib::app_context
