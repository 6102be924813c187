/*
 * Decodes raw registry and adapter bytes and formats platform error codes, without calling the
 * platform itself, so the functions depend on their arguments alone.
 */
#include "records/platform_values.h"

#include <unicode/unistr.h>

#include <cstdio>
#include <vector>

namespace tessaro_lib::records {

std::optional<std::string> decode_registry_text(std::uint32_t value_type, std::string_view data) {
  if (value_type != kRegSz && value_type != kRegExpandSz && value_type != kRegMultiSz) return std::nullopt;
  std::vector<char16_t> units;
  units.reserve(data.size() / 2);
  // Joins byte pairs, low byte first; an odd last byte is ignored, so five bytes give two units.
  // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into the high
  // half.
  for (std::size_t k = 0; k + 1 < data.size(); k += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[k]) |
                                          (static_cast<unsigned char>(data[k + 1]) << 8)));
  while (!units.empty() && units.back() == 0) units.pop_back();
  // Runs after the trailing zeros are dropped, so "a\0b\0\0" becomes "a\nb" with no line feeds at
  // the end.
  if (value_type == kRegMultiSz)
    for (char16_t& u : units)
      if (u == 0) u = u'\n';
  icu::UnicodeString s(units.data(), static_cast<int32_t>(units.size()));
  std::string out;
  s.toUTF8String(out);  // unpaired surrogates become U+FFFD
  return out;
}

std::uint64_t luid_from_bytes(const unsigned char bytes[8]) {
  std::uint64_t v = 0;
  // Starts at the highest byte, so the result does not depend on the machine's byte order: 01 00
  // 00 00 02 00 00 00 gives 0x0000000200000001.
  for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[k];
  return v;
}

std::string platform_error_text(std::string_view description, std::uint32_t hresult) {
  while (!description.empty() && (description.back() == ' ' || description.back() == '\t' ||
                                  description.back() == '\r' || description.back() == '\n'))
    description.remove_suffix(1);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", hresult);
  if (description.empty()) return code;
  return std::string(description) + " (" + code + ")";
}

std::string dxcore_property_error(std::uint32_t property, std::string_view description, std::uint32_t hresult) {
  return "DXCore property " + std::to_string(property) + ": " + platform_error_text(description, hresult);
}

}  // namespace tessaro_lib::records
