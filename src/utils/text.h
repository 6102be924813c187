// Unicode helpers of the path code (lower-casing of keys, UTF-8 checks).
#pragma once

#include <string>
#include <string_view>

namespace tessaro_lib::utils {

// Full Unicode default lower-casing (root locale, final-sigma rule included).
std::string unicode_lower(std::string_view utf8);
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessaro_lib::utils
