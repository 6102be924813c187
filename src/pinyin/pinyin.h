// Pinyin form of names and paths: each Chinese character becomes its plain reading (no tone),
// everything else stays; the result is lower-cased. File lists sort by this form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::scanner {

std::string to_pinyin_text(std::string_view text);

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::pinyin {

// The primary plain reading of one code point, or none.
std::optional<std::string_view> plain_reading(uint32_t code_point);

}  // namespace tessaro_lib::pinyin
