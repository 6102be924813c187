// The named character references of HTML, for pages and for the XHTML of e-books.
#pragma once

#include <optional>
#include <string_view>

namespace tessaro_lib::scanner::parsers {

// The character a name stands for ("eacute" is é), or nothing for a name HTML does not define.
std::optional<char32_t> html_named_character(std::string_view name);

}  // namespace tessaro_lib::scanner::parsers
