// How much of the own process's memory is resident.
#pragma once

#include <cstdint>
#include <optional>

namespace tessaro_lib::platform {

// Resident pages of file mappings and shared memory, in bytes; none when the system cannot say.
std::optional<std::uint64_t> resident_shared_bytes();

}  // namespace tessaro_lib::platform
