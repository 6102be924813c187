/*
 * Converts a text with its tokens to and from JSON, using one field table per type for both
 * directions. The outer table reaches the token table through the element type of its list, so a
 * changed key in either one changes what is written and what is accepted.
 */
#include "records/pretokenized.h"

namespace tessaro_lib::records {

const json::RecordSpec<Token>& json_record(const Token*) {
  using R = Token;
  static const auto spec = json::record<R>("Token")
                               .req("offset_from", &R::offset_from)
                               .req("offset_to", &R::offset_to)
                               .req("position", &R::position)
                               .req("text", &R::text)
                               .req("position_length", &R::position_length)
                               .build();
  return spec;
}

const json::RecordSpec<PreTokenizedString>& json_record(const PreTokenizedString*) {
  using R = PreTokenizedString;
  static const auto spec =
      json::record<R>("PreTokenizedString").req("text", &R::text).req("tokens", &R::tokens).build();
  return spec;
}

// Malformed JSON comes back as an error in the result, not as an empty value.
support::Result<PreTokenizedString> read_pretokenized(std::string_view text) {
  return json::read<PreTokenizedString>(text);
}

std::string write_pretokenized(const PreTokenizedString& v) { return json::write(v); }

}  // namespace tessaro_lib::records
