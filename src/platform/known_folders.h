// The user's well-known folders. On Linux they come from the XDG base and user directories.
#pragma once

#include <filesystem>
#include <optional>

namespace tessaro_lib::platform {

enum class KnownFolder { LocalAppData, Downloads, Desktop, Documents };

// The folder, or nothing when it cannot be determined.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

}  // namespace tessaro_lib::platform
