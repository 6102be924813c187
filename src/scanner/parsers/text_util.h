// Small UTF-8 helpers shared by the extractors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/text.h"

namespace tessaro_lib::scanner::parsers::text {

using support::text::is_white_space;
using support::text::next_char;
using support::text::trim;
using support::text::trim_end;
using support::text::trim_start;

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
std::string_view ascii_trim(std::string_view s);  // space, tab, CR, LF
// Cuts to at most `n` bytes, backing off to a character boundary.
std::string_view cut_to_fit(std::string_view s, std::size_t n);
void truncate_to_boundary(std::string& s, std::size_t limit);
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool icontains(std::string_view hay, std::string_view needle);
std::size_t count_chars(std::string_view s);
bool starts_with(std::string_view s, std::string_view p);

}  // namespace tessaro_lib::scanner::parsers::text
