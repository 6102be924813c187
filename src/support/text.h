// Small text helpers: UTF-8 checks and repair, character boundaries, ICU case mapping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::support::text {

bool is_valid_utf8(std::string_view s);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// Each maximal invalid subsequence becomes one U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view s);
// The largest index <= n that starts a character (or is the end); n beyond the end gives size().
std::size_t floor_char_boundary(std::string_view s, std::size_t n);
// The first `max_bytes` bytes of s, cut back to a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);
// The letters a Latin ligature character (U+FB00 to U+FB06, "ﬁ") stands for; empty for any other.
std::string_view ligature_letters(char32_t c);
// A full-width digit or Latin letter (U+FF10-FF19, U+FF21-FF3A, U+FF41-FF5A, as Chinese and
// Japanese input writes them) as its ASCII character; 0 for any other character.
constexpr char ascii_of_full_width(char32_t c) {
  return (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A)
             ? static_cast<char>(c - 0xFEE0)
             : 0;
}
// A character the search reads in its other width: a full-width digit or Latin letter as its
// ASCII one, a half-width katakana or Japanese punctuation mark (U+FF61-FF9F, as older Japanese
// systems write them) as its full-width form, a half-width voiced or semi-voiced mark after its
// kana composed with it ("ﾃﾞ" is "デ"). `end` is where the text goes on after what `c` stands for.
struct WidthFold {
  char32_t c;
  std::size_t end;
};
// The fold of the character at `i` of `s`, when it has one.
std::optional<WidthFold> width_fold_at(std::string_view s, std::size_t i);
// Whether `s` holds a character with a fold (a check of three bytes, no decoding of the rest).
bool has_width_variants(std::string_view s);
// `s` with every character that has a fold folded; other bytes as they stand.
std::string width_variants_folded(std::string_view s);
// A character of the scripts written without spaces between words: CJK punctuation, kana,
// ideographs and the full- and half-width forms. Not Hangul: Korean spaces its words.
bool is_unspaced_script(char32_t c);
// The end of the line break at `i` of `s` (a '\n'), past the spaces and tabs after it, when it
// parts two characters of an unspaced script ("华东地\n  区"), where a line breaks inside a word as
// often as between two; npos otherwise, and for a blank line. `before` is the text up to the
// break (spaces, tabs and a CR at its end are passed over).
std::size_t unspaced_line_break_end(std::string_view before, std::string_view s, std::size_t i);
// A soft hyphen (U+00AD) at `i`: a place a word may be broken at a line's end, invisible
// otherwise; no break between words.
inline bool soft_hyphen_at(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && s[i] == '\xC2' && s[i + 1] == '\xAD';
}
// Number of Unicode scalar values (s must be valid UTF-8).
std::size_t char_count(std::string_view s);
// Decodes the character at `i` (advancing it); malformed bytes give U+FFFD and advance one.
char32_t next_char(std::string_view s, std::size_t& i);
// The character that ends at `end` (> 0), which moves to its start; a byte that ends no sequence
// decoded as next_char decodes it is a character of its own (U+FFFD).
char32_t prev_char(std::string_view s, std::size_t& end);
bool is_white_space(char32_t c);  // Unicode White_Space
// One of ASCII's 32 punctuation characters (what std::ispunct says in the C locale).
bool is_ascii_punct(char32_t c);
// ASCII's punctuation, or a character of Unicode's punctuation categories (P*: "’", "“", "、").
bool is_punctuation(char32_t c);
// Whether every character of `s` is punctuation (true for an empty text).
bool is_punctuation_only(std::string_view s);
// Unicode Alphabetic, or a number (general categories Nd, Nl, No): CJK ideographs are letters.
bool is_letter_or_digit(char32_t c);
// A combining mark (general categories Mn, Mc, Me): an accent written after its letter.
bool is_combining_mark(char32_t c);
// Unicode white space removed at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode case mapping (root locale) and case folding through ICU; invalid UTF-8 is
// repaired first.
std::string to_lower(std::string_view s);
// to_lower(s) appended to `out` (no string of its own). `s` must not point into `out`: `out` grows
// before `s` is read.
void append_lower(std::string& out, std::string_view s);
// to_lower, then composed (NFC), for names and paths and what is searched in them: a name written
// decomposed, as macOS and the files copied from it write accents and Hangul, reads as the same
// text as one typed. Characters of another width are folded first (width_fold_at: "２０２４" is the
// "2024" typed, "ｶﾀｶﾅ" the "カタカナ").
std::string to_lower_composed(std::string_view s);
void append_lower_composed(std::string& out, std::string_view s);
// `s` composed (NFC), invalid UTF-8 repaired first; plain ASCII and composed text come back unchanged.
std::string composed(std::string_view s);
std::string to_upper(std::string_view s);
std::string fold_case(std::string_view s);
// The lower-case mapping of one character on its own (one to three characters), UTF-8.
void append_lower_char(char32_t c, std::string& out);
// The character of `s` at `i` lower-cased as to_lower lower-cases it within `s` (a capital sigma
// by its neighbours), appended to `out`; `i` moves past it. Invalid bytes are one U+FFFD each.
void append_lower_at(std::string_view s, std::size_t& i, std::string& out);
// The first byte of `s` from `from` on and before `end` that is not ASCII, else `end`.
std::size_t ascii_run_end(std::string_view s, std::size_t from, std::size_t end);
// Whether `s` holds at `i` a character of three bytes that has no case: kana, CJK ideographs and
// Hangul syllables (lead bytes E3-E9 and EB-ED), most of a Chinese, Japanese or Korean text.
inline bool uncased_three_bytes_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto tail = [&](std::size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  return ((c >= 0xE3 && c <= 0xE9) || (c >= 0xEB && c <= 0xED)) && i + 2 < s.size() && tail(i + 1) && tail(i + 2);
}
// A text in double quotes with the diagnostic escapes: \" \\ \n \r \t \0 and \u{..} for other
// control characters.
std::string debug_quote(std::string_view s);

// ASCII-only lower-casing (for keys, extensions and other protocol text).
std::string ascii_lower(std::string_view s);

// Strict RFC 4648 Base64 (standard alphabet, "=" padding, zero spare bits); nullopt otherwise.
std::optional<std::string> decode_base64(std::string_view text);
// Standard alphabet with "=" padding.
std::string encode_base64(std::string_view bytes);
// The URL-safe alphabet ("-", "_") without padding; decoding refuses anything else.
std::string encode_base64url(std::string_view bytes);
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace tessaro_lib::support::text
