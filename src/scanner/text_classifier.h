// Turns the raw bytes of a text-like file and its extension into indexable content: binary
// test, encoding detection and decoding, a 10 MiB bound, then a transform chosen by extension
// (prose and tables as they are, logs dropped, markup to visible text, configuration files to
// keys and comments, source code to comments, .txt files by content heuristics).
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner/parsers/outcome.h"

namespace tessaro_lib::scanner::text_classifier {

inline constexpr std::size_t kTextBound = 10485760;

ExtractResult classify_text(std::string bytes, std::string_view ext);

// The decode stage alone: a text, the binary-like skip, or a decode error.
using DecodeResult = std::variant<std::string, ContentOutcome, ExtractError>;
DecodeResult decode_text(std::string_view bytes);

std::variant<std::string, ExtractError> decode_utf16(std::string_view bytes, bool little_endian);
// Whole input when valid; the valid prefix when only the end is incomplete; else the error text.
std::variant<std::string_view, std::string> decode_utf8_valid_prefix(std::string_view bytes);
std::variant<std::string, ExtractError> decode_legacy_text(std::string_view bytes);
std::optional<std::string> decode_with_encoding(std::string_view bytes, std::string_view encoding);

bool is_source_code_ext(std::string_view ext);
ContentOutcome code_comments_outcome(std::string_view text, std::string_view ext);

// Content heuristics for .txt files and the table test of csv/tsv.
ContentOutcome classify_plain_text(std::string text);
bool looks_like_table(std::string_view text, std::string_view ext);
bool has_log_level(std::string_view line);
bool has_timestamp(std::string_view line);
std::optional<std::vector<std::string>> split_fields(std::string_view line, char delimiter);
std::optional<std::string> config_key_if_indexable(std::string_view line);

// Visible text of an HTML page.
ContentOutcome strip_markup(std::string_view text);

// Keys and comments of configuration files.
ContentOutcome extract_config_keys(std::string_view text, std::string_view ext);
bool is_indexable_key(std::string_view candidate);
std::optional<std::string> config_line_key(std::string_view line, bool accept_empty_after_colon);
std::vector<std::string_view> sample_lines(std::string_view text);
// Parses `text` as one JSON value and adds its indexable object keys; false when it does not parse.
bool collect_json_keys_from_text(std::string_view text, std::set<std::string>& keys);

}  // namespace tessaro_lib::scanner::text_classifier
