// The check of the optional GPU runtime library shipped beside the executable: exactly the pinned
// AMD64 build, then the system's Direct3D 12. The checks of the file are plain code; the system
// steps exist only on Windows, so on Linux the preflight always ends at the system directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::ocr::acceleration {

// The SHA-256 of the one DirectML.dll build the program accepts; set by the release that ships it.
inline constexpr std::string_view kPinnedDirectMlSha256 = "";

// Steps over "DirectML.dll" beside `exe`: readable, an AMD64 PE, the pinned digest; then the
// system library, which Linux does not have.
support::Status check_directml_package(const std::filesystem::path& exe, std::string_view pinned_sha256);

// Once per process; every call returns the first outcome.
support::Status directml_preflight();

}  // namespace tessaro_lib::ocr::acceleration
