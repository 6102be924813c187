// Pure text forms of two Windows platform reads: an InstallLocation registry value and a DXCore
// adapter property read. The platform layer supplies the raw values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::records {

// Registry value types that carry text.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegMultiSz = 7;

// Decodes registry data (UTF-16LE bytes) of a text value: trailing zero characters dropped, the
// remaining zeros of a REG_MULTI_SZ turned into line feeds, REG_EXPAND_SZ left unexpanded. Any
// other value type gives nothing; an empty REG_SZ gives "".
std::optional<std::string> decode_registry_text(std::uint32_t value_type, std::string_view data);

// The 8 bytes of a LUID read as one little-endian number (low part in the low 32 bits).
std::uint64_t luid_from_bytes(const unsigned char bytes[8]);
// "{description} (0x80004005)", or the code alone without a description; trailing white space
// of the description is removed.
std::string platform_error_text(std::string_view description, std::uint32_t hresult);
// "DXCore property {property}: {platform error text}"
std::string dxcore_property_error(std::uint32_t property, std::string_view description, std::uint32_t hresult);

}  // namespace tessaro_lib::records
