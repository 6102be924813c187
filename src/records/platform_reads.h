// Two reads of platform facts through the platform layer: the install location that an
// installer registered for the program, and the instance identifier (LUID) of a graphics adapter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu_adapters.h"
#include "platform/user_registry.h"
#include "support/result.h"

namespace tessaro_lib::records {

// The `InstallLocation` text of one sub-key of the user's hive: nothing when the key or value is
// missing or the value is not a text type; trailing zero characters dropped. Never an error.
std::optional<std::string> read_install_location(platform::UserRegistry& registry, std::string_view sub_key);

// Names under which an installer may have registered the program, in lookup order.
inline constexpr std::array<std::string_view, 4> kUninstallEntryNames = {"Vornix", "Vornix Sorvel", "vornix",
                                                                         "com.vornix.desktop"};
// "Software\Microsoft\Windows\CurrentVersion\Uninstall\" followed by each name, in order.
std::vector<std::string> uninstall_sub_keys();
// The install locations that could be read, in the order of the names.
std::vector<std::string> read_uninstall_entry(platform::UserRegistry& registry);

// The adapter's instance LUID (8 bytes, little-endian: low part in the low 32 bits), or
// "DXCore property 0: {platform error text}".
support::Result<std::uint64_t> read_adapter_luid(platform::GpuAdapter& adapter);

}  // namespace tessaro_lib::records
