/*
 * Decides from a query's spelling alone whether it is a path, code or plain words, and how much a
 * single word should count. Text is decoded to code points and split at white space, then each
 * word is stripped of surrounding punctuation and tested for its shape. The fuzzy check builds on
 * the path and code checks, so a change to either also changes which words may be matched loosely.
 */
#include "scanner/indexer/query_class.h"

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "database/seed.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/charset.h"
#include "support/text.h"

namespace tessaro_lib::scanner::indexer {

namespace text = support::text;

namespace {

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char32_t c) { return ascii_letter(c) || ascii_digit(c); }
bool is_sep(char32_t c) { return c == '/' || c == '\\'; }

std::u32string chars_of(std::string_view s) {
  std::u32string out;
  // next_char moves i forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_char(s, i));
  return out;
}

std::vector<std::u32string> words(std::string_view q) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : chars_of(q)) {
    if (text::is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // The move leaves cur in an unspecified state; clear() makes it empty for the next word.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Dots, slashes, colons and # are left out because the shape tests depend on them.
constexpr std::u32string_view kPunct = U"!\"'(),;<>?[]`{}";

std::u32string trim_set(const std::u32string& s, std::u32string_view set) {
  std::size_t a = 0, b = s.size();
  while (a < b && set.find(s[a]) != std::u32string_view::npos) ++a;
  while (b > a && set.find(s[b - 1]) != std::u32string_view::npos) --b;
  return s.substr(a, b - a);
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) support::charset::append_utf8(out, c);
  return out;
}

bool any_path_shape(std::string_view s) { return looks_like_url(s) || looks_like_drive_path(s) || looks_like_unc_path(s); }

// Whether one path part looks like a file name. A leading dot needs an ASCII letter or digit
// somewhere after it, as in ".gitignore". Otherwise the text after the last dot must be 1 to 8
// ASCII letters or digits, with at least one before it: "report.pdf" passes, "v1." and "..." do
// not.
bool file_like(const std::u32string& part) {
  if (part.empty()) return false;
  if (part[0] == '.') {
    if (part.size() < 2) return false;
    for (std::size_t i = 1; i < part.size(); ++i)
      if (ascii_alnum(part[i])) return true;
    return false;
  }
  const std::u32string t = trim_set(part, U".");
  const std::size_t dot = t.rfind(U'.');
  if (dot == std::u32string::npos) return false;
  const std::size_t ext = t.size() - dot - 1;
  if (ext < 1 || ext > 8) return false;
  for (std::size_t i = dot + 1; i < t.size(); ++i)
    if (!ascii_alnum(t[i])) return false;
  for (std::size_t i = 0; i < dot; ++i)
    if (ascii_alnum(t[i])) return true;
  return false;
}

bool alnum_unicode(char32_t c) {
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(UChar32(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

std::string_view term_reason_name(TermReason r) {
  switch (r) {
    case TermReason::StaticStopword: return "static_stopword";
    case TermReason::PunctuationNoise: return "punctuation_noise";
    case TermReason::SingleCharNoise: return "single_char_noise";
    case TermReason::ShortWeak: return "short_weak";
    case TermReason::Strong: return "strong";
    case TermReason::NonEnglish: return "non_english";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "strong";
}

bool looks_like_url(std::string_view s) {
  const std::size_t p = s.find("://");
  if (p == std::string_view::npos || p == 0 || p + 3 >= s.size()) return false;
  if (!ascii_letter(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 0; i < p; ++i) {
    const char c = s[i];
    if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool looks_like_drive_path(std::string_view s) {
  const auto c = chars_of(s);
  return c.size() >= 3 && c[1] == ':' && is_sep(c[2]) && ascii_letter(c[0]);
}

// Two equal separators must lead and at least two names follow: "\\server\share" passes,
// "\\server" does not, nor does a start that mixes the two slashes.
bool looks_like_unc_path(std::string_view s) {
  if (s.size() < 2 || s[0] != s[1] || !is_sep(static_cast<unsigned char>(s[0]))) return false;
  std::size_t names = 0;
  bool in_name = false;
  for (char c : s) {
    if (is_sep(static_cast<unsigned char>(c))) {
      in_name = false;
    } else if (!in_name) {
      in_name = true;
      ++names;
    }
  }
  return names >= 2;
}

bool is_path_like_query(std::string_view query) {
  const std::string_view q = text::trim(query);
  if (q.empty()) return false;
  // The whole query is tried before its words, so that a drive path with spaces in it is still
  // seen as one path.
  if (any_path_shape(q)) return true;
  for (const auto& w : words(q)) {
    const std::u32string tok = trim_set(w, kPunct);
    if (tok.empty()) continue;
    if (any_path_shape(utf8(tok))) return true;
    bool has_sep = false;
    for (char32_t c : tok) has_sep |= is_sep(c);
    if (!has_sep) continue;
    const std::u32string_view tv(tok);
    // An anchored token starts like a path, so it needs less evidence below than a bare one.
    const bool anchored = is_sep(tok[0]) || tv.starts_with(U"./") || tv.starts_with(U".\\") ||
                          tv.starts_with(U"../") || tv.starts_with(U"..\\") || tv.starts_with(U"~/") ||
                          tv.starts_with(U"~\\");
    std::vector<std::u32string> parts;
    std::u32string cur;
    for (char32_t c : tok) {
      if (is_sep(c)) {
        // "." and ".." name no folder of their own and do not count as parts.
        if (!cur.empty() && cur != U"." && cur != U"..") parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty() && cur != U"." && cur != U"..") parts.push_back(cur);
    if (parts.empty()) continue;
    bool any_file = false;
    for (const auto& p : parts) any_file |= file_like(p);
    // "/usr/bin" passes on two parts and "./a.txt" on its file name, while "/etc" fails. Without
    // an anchor both are needed: "src/main.cpp" passes, "and/or" does not.
    if (anchored ? (parts.size() >= 2 || any_file) : (parts.size() >= 2 && any_file)) return true;
  }
  return false;
}

bool is_code_like_query(std::string_view query) {
  if (query.find("::") != std::string_view::npos) return true;
  // The colon is stripped here too, so "error:" is read as "error"; a "::" has already been
  // answered above.
  static const std::u32string punct_colon = std::u32string(kPunct) + U":";
  for (const auto& w : words(query)) {
    const std::u32string tok = trim_set(w, punct_colon);
    if (tok.empty()) continue;
    // A # decides the token whatever dots it has: "c#" is code, a lone "#" is not.
    if (tok.find(U'#') != std::u32string::npos) {
      for (char32_t c : tok)
        if (ascii_alnum(c)) return true;
      continue;
    }
    std::size_t dots = 0;
    for (char32_t c : tok) dots += c == '.';
    if (dots == 0) continue;
    if (tok[0] == '.') {
      for (std::size_t i = 1; i < tok.size(); ++i)
        if (ascii_alnum(tok[i])) return true;
      continue;  // a leading dot decides the token
    }
    // One dot at the end is taken as the end of a sentence.
    if (dots == 1 && tok.back() == '.') continue;
    std::u32string rest = tok;
    while (!rest.empty() && rest.back() == '.') rest.pop_back();
    std::vector<std::u32string> parts;
    std::u32string cur;
    for (char32_t c : rest) {
      if (c == '.') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    parts.push_back(cur);
    bool empty_part = false, letter = false, long_part = false;
    for (const auto& p : parts) {
      empty_part |= p.empty();
      long_part |= p.size() >= 2;
      for (char32_t c : p) letter |= ascii_letter(c);
    }
    // "node.js" passes. "3.14" has no letter, "e.g." has no part of two characters, and "a..b" has
    // an empty part, so these are not code.
    if (parts.size() >= 2 && !empty_part && letter && long_part) return true;
  }
  return false;
}

// The order of the tests matters, as the first match gives the reason. An empty term has no letter
// or digit and is dropped as punctuation.
std::pair<TermClass, TermReason> classify_query_term(std::string_view term) {
  const auto c = chars_of(term);
  bool any_alnum = false, all_ascii_letters = true;
  for (char32_t ch : c) {
    any_alnum |= alnum_unicode(ch);
    all_ascii_letters &= ascii_letter(ch);
  }
  if (!any_alnum) return {TermClass::Dropped, TermReason::PunctuationNoise};
  // Taken before the length tests, so a digit is enough to keep a short term: "7" and "mp3" are
  // both strong, under the reason NonEnglish.
  if (!all_ascii_letters) return {TermClass::Strong, TermReason::NonEnglish};
  if (c.size() == 1) return {TermClass::Dropped, TermReason::SingleCharNoise};
  // "due" is exempt from the stop words and so ends as strong.
  if (term != "due" && tokenizer::is_english_stop_word(term)) return {TermClass::Weak, TermReason::StaticStopword};
  if (c.size() == 2) return {TermClass::Weak, TermReason::ShortWeak};
  return {TermClass::Strong, TermReason::Strong};
}

// The word must be at least six ASCII letters, but the last tests look at the whole query: a "_"
// or "-" in another word also rules the fallback out.
bool fuzzy_fallback_eligible(std::string_view word, std::string_view query) {
  const auto c = chars_of(word);
  if (c.size() < 6) return false;
  for (char32_t ch : c)
    if (!ascii_letter(ch)) return false;
  if (tokenizer::is_english_stop_word(word)) return false;
  if (search::is_common_extension(word)) return false;
  if (is_path_like_query(query) || is_code_like_query(query)) return false;
  return query.find_first_of("_-") == std::string_view::npos;
}

}  // namespace tessaro_lib::scanner::indexer
