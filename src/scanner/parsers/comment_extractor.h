// Comment text of source files: a one-pass lexer that knows strings, line and block comments
// of five comment families.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::scanner::comment_extractor {

enum class CommentStyle { CLike, Hash, Ruby, Markup, Sql, None };
// The extension without its dot, compared byte for byte (upper case does not match).
CommentStyle comment_style_for_extension(std::string_view ext);

std::optional<std::string> extract_comments(std::string_view text, std::string_view ext);

}  // namespace tessaro_lib::scanner::comment_extractor
