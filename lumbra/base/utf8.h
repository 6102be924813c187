#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lumbra {

// Strict UTF-8 check (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace lumbra
