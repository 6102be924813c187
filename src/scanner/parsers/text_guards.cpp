/*
 * Judges extracted text and thins out machine output. block_garbled_text decides from a prefix
 * whether a text is kept, logging each refusal and leaving the text as it is. truncate_lidd
 * returns a changed text: a small input only has its long alphanumeric runs blanked, while a
 * larger one is first measured on a sample of both ends, against thresholds picked by file
 * extension, and cut to head and tail when it rates as low density. The two entry points share no
 * state and neither calls the other.
 */
#include "scanner/parsers/text_guards.h"

#include <chrono>
#include <filesystem>

#include "ext_registry.h"
#include "scanner/parsers/text_util.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::parsers {

namespace {
// Letters and digits of any script keep a run going, so the gaps between the last ranges matter:
// they leave out the full-width digits and letters.
bool breaks_run(char32_t c) {
  if (text::is_white_space(c) || support::text::is_ascii_punct(c)) return true;
  if ((c >= 0xA0 && c <= 0xBF) || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F)) return true;
  return (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF5E);
}
// Tab, LF, CR and ESC (0x1B) are left out on purpose of the ranges, so they don't count towards
// the control share.
bool is_guard_control(char32_t c) {
  return c <= 8 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F);
}
}  // namespace

bool block_garbled_text(std::string_view s, std::string_view path) {
  std::size_t n = 0;
  // Counts characters, not bytes, and stops at 4,096; the second pass decodes exactly n again from
  // the start, so it stays inside s.
  for (std::size_t i = 0; i < s.size() && n < 4096; ++n) text::next_char(s, i);
  // Under 50 characters the percentages below would swing on a single character, so short and
  // empty texts are kept unchecked.
  if (n < 50) return true;
  std::size_t ctl = 0, rep = 0, run = 0, longest = 0, i = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char32_t c = text::next_char(s, i);
    if (is_guard_control(c)) ++ctl;
    if (c == 0xFFFD) ++rep;
    if (breaks_run(c)) run = 0;
    else if (++run > longest) longest = run;
  }
  constexpr std::string_view kTarget = "tessaro_lib::scanner::parsers";
  // Integer form of "under 3% controls and under 10% U+FFFD". With n = 4096, 122 controls pass
  // (12200 < 12288) and 123 do not.
  if (ctl * 100 < n * 3 && rep * 100 < n * 10) {
    if (longest <= 2048) return true;
    VX_WARN(kTarget, "[Scanner] 阻断连续无标点长文本 (文件: {}, 连续无断点字符数: {})，防止 Tokenization Bomb", path,
            longest);
    return false;
  }
  VX_WARN(kTarget, "[Scanner] 阻断提取正文中的二进制乱码 (文件: {}, control: {}/{}, FFFD: {}/{})，防止 Tokenization Bomb",
          path, ctl, n, rep, n);
  return false;
}

}  // namespace tessaro_lib::scanner::parsers

namespace tessaro_lib::scanner::lidd {

namespace text = parsers::text;

// Matches exactly, so the caller passes the extension in lower case and without its dot; an empty
// or unlisted one gets Generic.
LiddProfile profile_for_ext(std::string_view ext) {
  for (auto* x : {"csv", "tsv", "log", "xls", "json", "xlsx", "xlsm", "xlsb", "jsonl", "ndjson"})
    if (ext == x) return LiddProfile::Structured;
  for (auto* x : {"md", "txt", "pdf", "doc", "docx", "epub"})
    if (ext == x) return LiddProfile::Prose;
  return LiddProfile::Generic;
}

namespace {

// Moves p forward past UTF-8 continuation bytes, so a head cut here keeps its last character whole
// and may run a few bytes over p.
std::size_t ceil_boundary(std::string_view s, std::size_t p) {
  if (p >= s.size()) return s.size();
  while (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) ++p;
  return p;
}

bool is_ideo(char32_t c) { return c >= 0x4E01 && c <= 0x9FA4; }
bool is_token_char(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? true : (c >= '0' && c <= '9');
  if (is_ideo(c)) return true;
  // 0xAA and 0xB2 are the first non-ASCII letter and number, so lower code points skip the Unicode
  // lookup.
  return (c >= 0xAA && text::is_alphabetic(c)) || (c >= 0xB2 && text::is_numeric(c));
}

// Overwrites with spaces in place, so the byte length and the character boundaries stay the same.
// Bytes of multi-byte characters are not alphanumeric here and end a run. A run of decimal digits
// alone counts as hex: with limits 40 and 64, 40 digits are blanked, while 63 mixed letters stay.
void blank_runs(std::string& s, std::size_t hex_limit, std::size_t other_limit) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < s.size()) {
    if (!alnum(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool hex = true;
    while (j < s.size() && alnum(s[j])) {
      if (!std::isxdigit(static_cast<unsigned char>(s[j]))) hex = false;
      ++j;
    }
    if (j - i >= (hex ? hex_limit : other_limit))
      for (std::size_t k = i; k < j; ++k) s[k] = ' ';
    i = j;
  }
}

}  // namespace

std::string truncate_lidd(std::string s, std::string_view path) {
  auto start = std::chrono::steady_clock::now();
  std::filesystem::path p(path);
  std::string raw_ext;
  {
    std::string name = p.filename().string();
    std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: ".profile" yields none, "a.tar.gz"
    // yields "gz".
    if (dot != std::string::npos && dot != 0) raw_ext = name.substr(dot + 1);
    if (!support::text::is_valid_utf8(raw_ext)) raw_ext.clear();
  }
  LiddProfile prof = profile_for_ext(ext_registry::unicode_lower(raw_ext));
  std::string ext = text::ascii_lower(raw_ext);
  const std::size_t input = s.size();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // Past this return the input is at least 131072 bytes, so the subtractions below can't wrap and
  // the head and tail pieces can't overlap.
  if (input < 131072) {
    blank_runs(s, 40, 64);
    VX_DEBUG("extraction_stage", "stage=lidd ext={} input_bytes={} output_bytes={} action={} elapsed_ms={}", ext, input,
             s.size(), "pass", ms());
    return s;
  }
  std::size_t head_end = ceil_boundary(s, 10240);
  std::size_t tail_start = support::text::floor_char_boundary(s, input - 10240);
  // The newline keeps the last token of the head from merging with the first of the tail; it also
  // means newlines is at least 1.
  std::string sample = s.substr(0, head_end) + "\n" + s.substr(tail_start);
  std::uint64_t chars = 0, digits = 0, symbols = 0, newlines = 0, natural = 0, longc = 0;
  std::uint64_t tok_chars = 0, tok_bytes = 0;
  bool tok_ideo = false;
  auto end_token = [&] {
    if (tok_chars == 0) return;
    // Length is judged in bytes but tallied in characters. One ideograph makes the whole token
    // natural at any length; otherwise 1 byte and 13 to 23 bytes count for neither side.
    if (tok_ideo || (tok_bytes >= 2 && tok_bytes <= 12)) natural += tok_chars;
    else if (tok_bytes >= 24) longc += tok_chars;
    tok_chars = tok_bytes = 0;
    tok_ideo = false;
  };
  for (std::size_t i = 0; i < sample.size();) {
    std::size_t b = i;
    char32_t c = text::next_char(sample, i);
    ++chars;
    if (c >= '0' && c <= '9') ++digits;
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
        c == ' ' || c == '\t' || c == '\n' || c == '\r')
      ++symbols;
    if (c == '\n') ++newlines;
    if (is_token_char(c)) {
      ++tok_chars;
      tok_bytes += i - b;
      if (is_ideo(c)) tok_ideo = true;
    } else {
      end_token();
    }
  }
  // A token that reaches the end of the sample has no separator after it and would be lost without
  // this call.
  end_token();
  float fc = float(chars);
  float digit_ratio = float(digits) / fc, symbol_density = float(symbols) / fc;
  float long_ratio = float(longc) / fc, natural_ratio = float(natural) / fc;
  // Digits inside long tokens count in both terms. A digit ratio of 0.3 and a long ratio of 0.5
  // give 12 + 30 = 42, enough for Structured but not for Generic.
  float score = 40.f * digit_ratio + 60.f * long_ratio;
  float per_line = newlines ? float(chars) / float(newlines) : 0.f;
  // Works as a flag, tested against 0.7 below. An ASCII sample has 20481 characters, so 103 to
  // 2048 newlines set it.
  float line_shape = (newlines > 0 && chars > 1000 && per_line > 10.f && per_line < 200.f) ? 0.8f : 0.2f;
  bool low = false;
  switch (prof) {
    case LiddProfile::Structured:
      low = (score >= 40 && long_ratio > 0.05f && natural_ratio < 0.4f) ||
            (line_shape > 0.7f && symbol_density > 0.1f && (natural_ratio < 0.3f || long_ratio > 0.05f));
      break;
    case LiddProfile::Generic:
      low = (score >= 60 && long_ratio > 0.08f && natural_ratio < 0.35f) ||
            (line_shape > 0.7f && symbol_density > 0.12f && (natural_ratio < 0.2f || long_ratio > 0.08f));
      break;
    case LiddProfile::Prose:
      // Prose ignores score, symbols and line shape; only a text dominated by long tokens and
      // nearly without words is cut.
      low = long_ratio > 0.3f && natural_ratio < 0.1f;
      break;
  }
  const char* action = "pass";
  if (low) {
    action = "truncate_lidd";
    std::string out = s.substr(0, ceil_boundary(s, 32768));
    out += "\n\n[Content truncated: low-density machine-generated text]\n\n";
    // Both cuts read the untouched s, where input is still its size; s is replaced only
    // afterwards.
    out += s.substr(support::text::floor_char_boundary(s, input - 8192));
    s = std::move(out);
  }
  // Must follow the measuring, since blanked runs would no longer count as long tokens. The limits
  // are tighter than for small inputs, yet no word of the marker reaches them.
  blank_runs(s, 24, 32);
  auto level = low ? support::log::Level::Info : support::log::Level::Debug;
  VX_LOG(level, "extraction_stage",
         "stage=lidd ext={} input_bytes={} output_bytes={} action={} elapsed_ms={} score={:.1f} natural_word_ratio={:.2f} "
         "long_machine_ratio={:.2f} symbol_density={:.2f}",
         ext, input, s.size(), action, ms(), score, natural_ratio, long_ratio, symbol_density);
  return s;
}

}  // namespace tessaro_lib::scanner::lidd
