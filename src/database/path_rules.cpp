#include "database/path_rules.h"

#include <cstdint>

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

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

std::string drop_verbatim(std::string_view t) {
  if (starts_with(t, "\\\\?\\UNC\\")) return "\\\\" + std::string(t.substr(8));
  if (starts_with(t, "\\\\?\\")) return std::string(t.substr(4));
  return std::string(t);
}

std::vector<std::string> windows_components(std::string_view text) {
  std::string s = drop_verbatim(text);
  for (auto& ch : s)
    if (ch == '/') ch = '\\';
  std::vector<std::string> out;
  std::string_view rest = s;
  if (starts_with(rest, "\\\\")) {
    out.emplace_back("unc");
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[1] == ':') {
    char d = rest[0];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    out.push_back(std::string(1, d) + ":");
    rest.remove_prefix(2);
  }
  for (auto& p : split(rest, '\\')) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> slash_components(std::string_view s) {
  std::vector<std::string> out;
  if (starts_with(s, "/")) out.emplace_back("/");
  for (auto& p : split(s, '/')) out.push_back(std::move(p));
  return out;
}

std::string join(const std::vector<std::string>& v, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < v.size(); ++i) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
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
  std::string t = trim_unicode_ws(text);
  if (t.empty()) return {};
  std::string probe = drop_verbatim(t);
  if (probe.size() >= 2 && (starts_with(probe, "\\\\") || probe[1] == ':')) return windows_components(t);
  return slash_components(t);
}

std::string normalize_path_pattern(std::string_view text) {
  auto c = pattern_components(text);
  if (c.empty()) return {};
  const std::string& first = c[0];
  if (first == "unc" && c.size() >= 3) {
    std::string out = "\\\\" + c[1] + "\\" + c[2];
    if (c.size() > 3) out += "\\" + join(c, 3, "\\");
    return out;
  }
  if (!first.empty() && first.back() == ':') {
    if (c.size() == 1) return first + "\\";
    return first + "\\" + join(c, 1, "\\");
  }
  if (first == "/") {
    if (c.size() == 1) return "/";
    return "/" + join(c, 1, "/");
  }
  return join(c, 0, "/");
}

bool same_path_components(std::string_view a, std::string_view b) {
  auto ca = pattern_components(a);
  auto cb = pattern_components(b);
  return !ca.empty() && ca == cb;
}

std::string path_key(std::string_view path) {
  std::string out(path);
  for (auto& ch : out)
    if (ch == '\\') ch = '/';
  return out;
}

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
