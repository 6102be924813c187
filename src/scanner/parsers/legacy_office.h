// Legacy Word and PowerPoint files (compound documents): the structured road through the
// streams, and a scan of the raw bytes when that fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::scanner::parsers {

std::optional<std::string> extract_doc_text(std::string_view bytes);
std::optional<std::string> doc_sweep_scan(std::string_view bytes);
std::uint32_t read_u32_le_at(std::string_view b, std::size_t off);
// The character of a byte of an 8-bit ("compressed") piece of a Word document, 0 for one that
// stands for none. Word writes those pieces in Windows-1252: 0x92 is the apostrophe of "don’t",
// 0x93 and 0x94 the quotation marks around a quote, not control characters.
char32_t compressed_piece_char(unsigned char c);
std::vector<std::uint16_t> utf16le_units(std::string_view b);

// Removes Word field instructions (TOC, HYPERLINK, PAGEREF, TITLE/SUBJECT MERGEFORMAT).
std::string strip_word_field_codes(std::string_view text);
std::string strip_word_field_codes_owned(std::string text);

struct BoundedText {
  std::string text;
  std::size_t max_bytes;
};
std::optional<std::string> extract_ppt_text(std::string_view bytes, std::size_t max_bytes);
bool walk_ppt_records(std::string_view stream, std::size_t start, std::size_t end, BoundedText& out);
void ppt_linear_scan(std::string_view bytes, BoundedText& out);
bool push_line_bounded(BoundedText& out, std::string_view text);
bool is_ppt_placeholder_text(std::string_view text);

}  // namespace tessaro_lib::scanner::parsers
