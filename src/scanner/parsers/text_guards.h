// Guards between an extractor and the index: refusal of garbled text, blanking of long
// machine runs and cutting of low-density machine-generated texts.
#pragma once

#include <string>
#include <string_view>

namespace tessaro_lib::scanner::parsers {
// True to keep the text; looks at the first 4,096 characters only.
bool block_garbled_text(std::string_view text, std::string_view path);
}  // namespace tessaro_lib::scanner::parsers

namespace tessaro_lib::scanner::lidd {
enum class LiddProfile { Structured, Prose, Generic };
LiddProfile profile_for_ext(std::string_view ext);
std::string truncate_lidd(std::string text, std::string_view path);
}  // namespace tessaro_lib::scanner::lidd
