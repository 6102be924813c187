// How much of the own process's memory is resident.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tessaro_lib::platform {

// Resident pages of file mappings and shared memory, in bytes; none when the system cannot say.
std::optional<std::uint64_t> resident_shared_bytes();
// Resident bytes of the file mappings whose path `of` picks; none when the system cannot say.
std::optional<std::uint64_t> resident_mapped_bytes(const std::function<bool(std::string_view path)>& of);

}  // namespace tessaro_lib::platform
