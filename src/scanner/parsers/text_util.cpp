/*
 * Character classes, trimming, cutting and case-insensitive matching for UTF-8 text, without
 * shared state. ASCII is answered directly and ICU is asked only beyond it; case folding covers A
 * to Z alone.
 */
#include "scanner/parsers/text_util.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "support/text.h"

namespace tessaro_lib::scanner::parsers::text {

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto t = u_charType(UChar32(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The result is a view into s and lives no longer than its buffer.
std::string_view ascii_trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// The result can be shorter than limit when the cut falls inside a character.
void truncate_to_boundary(std::string& s, std::size_t limit) {
  if (s.size() > limit) s.resize(support::text::floor_char_boundary(s, limit));
}

bool iequals(std::string_view a, std::string_view b) {
  return support::text::ascii_iequals(a, b);
}

bool icontains(std::string_view hay, std::string_view needle) {
  // An empty needle matches any text, and must return here because needle[0] is read below.
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  const char first = low(needle[0]);
  // Comparing the folded first byte spares a full comparison at most offsets.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (low(hay[i]) == first && iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// substr clamps to the length of s, so a shorter s simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace tessaro_lib::scanner::parsers::text
