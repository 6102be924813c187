#include "database/path_rules.h"

#include <cstdint>

#include "db_ops/directories.h"
#include "utils/path_utils.h"

namespace tessaro_lib::database::path_rules {

namespace {

bool is_ws(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point starting at byte i; returns its length (1 for invalid bytes).
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = c;
    return 1;
  }
  cp = c & (0xff >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return len;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }


std::string drop_verbatim(std::string_view t) {
  if (starts_with(t, "\\\\?\\UNC\\")) return "\\\\" + std::string(t.substr(8));
  if (starts_with(t, "\\\\?\\")) return std::string(t.substr(4));
  return std::string(t);
}




}  // namespace

std::string trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t cp;
    std::size_t n = decode(s, begin, cp);
    if (!is_ws(cp)) break;
    begin += n;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t n = decode(s, i, cp);
    i += n;
    if (!is_ws(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> pattern_components(std::string_view text) {
  auto c = utils::path_utils::pattern_components(text);
  return c ? *c : std::vector<std::string>{};
}

std::string normalize_path_pattern(std::string_view text) { return utils::path_utils::normalize_path_pattern(text); }

bool same_path_components(std::string_view a, std::string_view b) { return utils::path_utils::same_path_components(a, b); }

std::string path_key(std::string_view path) { return db_ops::normalize_path_key(path); }

std::optional<std::string> strip_verbatim_and_trim(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string s = drop_verbatim(path);
  s = trim_unicode_ws(s);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> normalize_windows_path(std::string_view path) {
  std::string s = drop_verbatim(path);
  for (auto& ch : s)
    if (ch == '/') ch = '\\';
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    char d = s[0];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    return std::string(1, d) + ":\\";
  }
  return std::nullopt;
}

}  // namespace tessaro_lib::database::path_rules
