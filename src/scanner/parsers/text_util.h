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
using support::text::ascii_lower;
using support::text::char_count;
using support::text::truncate_utf8;

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
std::string_view ascii_trim(std::string_view s);  // space, tab, CR, LF
void truncate_to_boundary(std::string& s, std::size_t limit);
bool iequals(std::string_view a, std::string_view b);
bool icontains(std::string_view hay, std::string_view needle);
bool starts_with(std::string_view s, std::string_view p);

}  // namespace tessaro_lib::scanner::parsers::text
