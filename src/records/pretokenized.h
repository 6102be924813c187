// Text with its own tokens, as the engine's document store keeps it (JSON text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

// One token of the text, with its own copy of the token's characters beside the offsets, so the
// two can differ.
struct Token {
  std::uint64_t offset_from = 0;
  std::uint64_t offset_to = 0;
  std::uint64_t position = 0;
  std::string text;
  std::uint64_t position_length = 0;
  // Compares all five fields: equal texts at different offsets are different tokens.
  bool operator==(const Token&) const = default;
};
const json::RecordSpec<Token>& json_record(const Token*);

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;
  // Token order counts, since vectors compare element by element.
  bool operator==(const PreTokenizedString&) const = default;
};
const json::RecordSpec<PreTokenizedString>& json_record(const PreTokenizedString*);

// The result must be checked before its value is used.
support::Result<PreTokenizedString> read_pretokenized(std::string_view text);
std::string write_pretokenized(const PreTokenizedString& v);

}  // namespace tessaro_lib::records
