/*
 * Turns a file's bytes into the text to index, or into a reason for indexing none. classify_text
 * is the main path: decode_impl finds the encoding and returns bounded UTF-8, then the extension
 * picks a rule, such as visible text for HTML, keys and comments for configuration, or comments
 * alone for source code. Files ending in txt or text go to classify_plain_text, which judges by
 * content and hands on to the same rules. The functions share no mutable state, and a result is an
 * outcome (indexed, empty or skipped) or an ExtractError.
 */
#include "scanner/text_classifier.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "ext_registry.h"
#include "scanner/parsers/comment_extractor.h"
#include "scanner/parsers/html_entities.h"
#include "scanner/parsers/rtf.h"
#include "scanner/parsers/text_util.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::text_classifier {

namespace t = parsers::text;
namespace cs = support::charset;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStage = "extraction_stage";

std::uint64_t ms_since(Clock::time_point s) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s).count());
}

// Tab, line feed and carriage return (9, 10 and 13) are left out as normal in text, and NUL
// because decode_impl counts it apart.
bool is_control_byte(unsigned char b) {
  return (b >= 1 && b <= 8) || b == 11 || b == 12 || (b >= 14 && b <= 31) || b == 127;
}

std::string utf8_error_text(std::size_t len, std::size_t index) {
  // A length of 0 means that the input ends inside a character; any other length is that of a
  // wrong sequence.
  if (len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, index);
}

// The code page an HTML page's <meta> names ("charset=" in its first 1,024 bytes, where browsers
// look for it), in the standard's reading: a short page in a legacy code page is too little for
// the detector. Empty when there is none, or when it names UTF-8.
std::string declared_html_charset(std::string_view bytes) {
  // Lower-casing lets one search find any spelling of the tag, and the label comes back in lower
  // case too: GB2312 is returned as gb2312.
  const std::string head = t::ascii_lower(bytes.substr(0, 1024));
  for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const std::size_t end = head.find('>', at);
    // A tag cut off by the 1,024-byte limit is not read, so half a label is never used.
    if (end == std::string::npos) break;
    const std::string_view tag = std::string_view(head).substr(at, end - at);
    std::size_t c = tag.find("charset");
    if (c == std::string_view::npos) continue;
    c += 7;
    while (c < tag.size() && (tag[c] == ' ' || tag[c] == '\t')) ++c;
    // Without an equals sign the word names no charset here, and the next meta tag is tried.
    if (c >= tag.size() || tag[c] != '=') continue;
    ++c;
    while (c < tag.size() && (tag[c] == ' ' || tag[c] == '\t' || tag[c] == '"' || tag[c] == '\'')) ++c;
    // The label runs to the first character outside letters, digits and the listed signs, such as
    // a closing quote. The test for NUL is needed because strchr also finds the terminator of its
    // string.
    std::size_t e = c;
    while (e < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[e])) || (tag[e] && std::strchr("-_.:", tag[e])))) ++e;
    const std::string label(tag.substr(c, e - c));
    // decode_impl asks only after the bytes have failed as UTF-8, so a page that claims UTF-8
    // tells nothing and is left to the detector.
    if (label.empty() || label == "utf-8" || label == "utf8") return {};
    // The standard reads these labels as Windows-1252.
    for (std::string_view w : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii"})
      if (label == w) return "windows-1252";
    return label;
  }
  return {};
}

// Steps 2 to 8 of the decode stage. `owned` lets valid UTF-8 become the text without a copy; for
// `markup` a charset the page declares is tried before the detector.
DecodeResult decode_impl(std::string_view bytes, std::string* owned, bool markup = false) {
  // Moves the caller's buffer out when the view starts at its first byte, after cutting it to the
  // view's length; otherwise it copies. After a move the view refers to a buffer that has been
  // given away and must not be read again.
  auto take = [&](std::string_view v) -> std::string {
    if (owned && v.data() == owned->data()) {
      owned->resize(v.size());
      return std::move(*owned);
    }
    return std::string(v);
  };
  std::string text;
  // Byte order marks settle the encoding before any guessing. Damaged UTF-8 behind a mark is
  // decoded leniently or ends in an error, and never reaches the legacy detector. A file that
  // holds just the mark gives an empty text.
  if (bytes.size() > 2 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
      (unsigned char)bytes[2] == 0xBF) {
    auto rest = bytes.substr(3);
    std::size_t elen = 0;
    std::size_t at = cs::utf8_error(rest, &elen);
    if (at == std::string_view::npos) text = std::string(rest);
    else if (elen == 0) text = std::string(rest.substr(0, at));
    else if (auto damaged = decode_with_encoding(rest, "UTF-8")) text = std::move(*damaged);
    else return ExtractError::decode(utf8_error_text(elen, at));
  } else if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE) {
    auto r = decode_utf16(bytes.substr(2), true);
    if (auto* e = std::get_if<ExtractError>(&r)) return *e;
    text = std::move(std::get<std::string>(r));
  } else if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFE && (unsigned char)bytes[1] == 0xFF) {
    auto r = decode_utf16(bytes.substr(2), false);
    if (auto* e = std::get_if<ExtractError>(&r)) return *e;
    text = std::move(std::get<std::string>(r));
  } else {
    // UTF-16 without a mark shows as zero bytes on one side of each pair. "Hi" in little-endian
    // order is 48 00 69 00: a share of 1 at odd positions and 0 at even ones. This has to come
    // before the NUL count below, which would refuse such a file as binary.
    bool utf16 = false, le = true;
    if (bytes.size() >= 16) {
      std::size_t sample = std::min<std::size_t>(bytes.size(), 4096);
      std::size_t pairs = sample / 2;
      std::size_t even = 0, odd = 0;
      for (std::size_t k = 0; k < pairs; ++k) {
        if (bytes[2 * k] == 0) ++even;
        if (bytes[2 * k + 1] == 0) ++odd;
      }
      float es = float(even) / float(pairs), os = float(odd) / float(pairs);
      if (es <= 0.05f && os >= 0.35f) utf16 = true, le = true;
      else if (es >= 0.35f && os <= 0.05f) utf16 = true, le = false;
    }
    if (utf16) {
      auto r = decode_utf16(bytes, le);
      if (auto* e = std::get_if<ExtractError>(&r)) return *e;
      text = std::move(std::get<std::string>(r));
    } else {
      std::size_t sample = std::min<std::size_t>(bytes.size(), 8192);
      std::size_t nul = 0, ctl = 0;
      for (std::size_t k = 0; k < sample; ++k) {
        unsigned char b = bytes[k];
        if (b == 0) ++nul;
        else if (is_control_byte(b)) ++ctl;
      }
      // Five NULs are too many in any sample, and so is half a percent: one NUL in 200 bytes is
      // refused, one in 201 passes. An empty sample would be refused too, so callers deal with
      // empty input first.
      if (nul > 4 || !(nul * 200 < sample)) return ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike);
      // Five control bytes in a hundred are refused, four pass.
      if (!(ctl * 100 < sample * 5)) return ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike);
      // UTF-8 is tried first because its sequences are strict enough that legacy text rarely
      // passes for it. Input that merely ends inside a character loses that last piece and nothing
      // else.
      std::size_t elen = 0;
      std::size_t at = cs::utf8_error(bytes, &elen);
      if (at == std::string_view::npos) text = take(bytes);
      else if (elen == 0) text = take(bytes.substr(0, at));
      else {
        // A declared charset is used only if the bytes decode under it with little damage;
        // otherwise the detector has its turn.
        std::optional<std::string> declared;
        if (markup)
          if (const std::string label = declared_html_charset(bytes); !label.empty())
            declared = decode_with_encoding(bytes, label);
        if (declared) {
          text = std::move(*declared);
        } else {
          auto r = decode_legacy_text(bytes);
          if (auto* e = std::get_if<ExtractError>(&r)) return *e;
          text = std::move(std::get<std::string>(r));
        }
      }
    }
  }
  // Cut after decoding, so the limit applies to the UTF-8 text and not to the size in the source
  // encoding.
  t::truncate_to_boundary(text, kTextBound);
  return text;
}

void bound(std::string& s) { t::truncate_to_boundary(s, kTextBound); }

}  // namespace

std::variant<std::string, ExtractError> decode_utf16(std::string_view bytes, bool le) {
  // An odd last byte is half a unit and is dropped: 7 bytes are read as 6.
  std::size_t n = bytes.size() & ~std::size_t(1);
  if (n >= 2) {
    unsigned char a = bytes[n - 2], b = bytes[n - 1];
    char16_t last = le ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    // A high surrogate at the very end has lost its partner, as when the input was cut. Without
    // this step the strict conversion would fail for the whole text.
    if (last >= 0xD800 && last <= 0xDBFF) n -= 2;
  }
  auto r = cs::utf16_to_utf8(bytes.substr(0, n), le);
  if (r) return std::move(*r);
  // A damaged unit or two in a long text cost their characters, as a legacy code page's do.
  if (auto damaged = decode_with_encoding(bytes.substr(0, n), le ? "UTF-16LE" : "UTF-16BE")) return std::move(*damaged);
  return ExtractError::decode("invalid utf-16: lone surrogate found");
}

// The two alternatives tell success from failure: a string_view is the valid text, still pointing
// into the caller's bytes, and a std::string is the error message. Input that ends inside a
// character counts as valid up to there.
std::variant<std::string_view, std::string> decode_utf8_valid_prefix(std::string_view bytes) {
  std::size_t elen = 0;
  std::size_t at = cs::utf8_error(bytes, &elen);
  if (at == std::string_view::npos) return bytes;
  if (elen == 0) return bytes.substr(0, at);
  return utf8_error_text(elen, at);
}

std::optional<std::string> decode_with_encoding(std::string_view bytes, std::string_view encoding) {
  auto d = cs::decode(bytes, encoding);
  if (!d) return std::nullopt;
  if (d->replacements == 0) return std::move(d->text);
  std::size_t n = std::max<std::size_t>(d->chars, 1);
  // One replacement in a hundred characters is the most allowed: in 200 characters 2 pass and 3 do
  // not. A text of fewer than 100 characters must decode without any.
  if (d->replacements * 100 <= n) return std::move(d->text);
  return std::nullopt;
}

std::variant<std::string, ExtractError> decode_legacy_text(std::string_view bytes) {
  // The detector sees at most 262,144 bytes, but the whole input must then decode. gb18030 is the
  // second try, left out when it was the guess and has just failed.
  std::string guess = cs::detect(bytes.substr(0, 262144), {false, "cn"});
  if (!guess.empty())
    if (auto r = decode_with_encoding(bytes, guess)) return std::move(*r);
  if (!t::iequals(guess, "gb18030"))
    if (auto r = decode_with_encoding(bytes, "gb18030")) return std::move(*r);
  return ExtractError::decode("unsupported or malformed text encoding");
}

DecodeResult decode_text(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // With no owner given, the input is copied and stays as it was, and a charset declared in markup
  // is not looked for.
  return decode_impl(bytes, nullptr);
}

// The comparison is exact, so the extension must already be in lower case, as classify_text passes
// it. Extensions outside the list are looked up in the registry.
bool is_source_code_ext(std::string_view ext) {
  static const char* kCode[] = {"c",   "h",   "js",  "ts",  "rs",   "go",   "kt",   "cs",   "py",
                                "sh",  "rb",  "jsx", "tsx", "vue",  "cpp",  "hpp",  "css",  "php",
                                "zsh", "ps1", "sql", "java", "scss", "sass", "less", "bash", "swift"};
  for (auto* c : kCode)
    if (ext == c) return true;
  auto tag = ext_registry::lookup_entry(ext);
  return tag && *tag == "ft_source_code";
}

// The code itself is never returned. Missing or blank comments give an empty outcome, which
// classify_plain_text takes as the sign to index the whole text instead.
ContentOutcome code_comments_outcome(std::string_view text, std::string_view ext) {
  if (auto c = comment_extractor::extract_comments(text, ext)) {
    bound(*c);
    if (!t::trim(*c).empty()) return ContentOutcome::indexed(ContentKind::SourceCode, std::move(*c));
  }
  return ContentOutcome::empty(ContentKind::SourceCode, EmptyReason::CodeNoComments);
}

ExtractResult classify_text(std::string bytes, std::string_view ext_in) {
  const auto start = Clock::now();
  if (bytes.empty()) return ContentOutcome::empty(ContentKind::PlainText, EmptyReason::EmptyFile);
  // Taken now, because decode_impl may move the buffer away.
  const std::size_t input_bytes = bytes.size();
  const std::string ext = t::ascii_lower(ext_in);
  // An RTF document's characters are written as escapes in its markup: its bytes are ASCII
  // whatever the language, and its words are read out of the markup, not from its bytes.
  if (ext == "rtf" && parsers::looks_like_rtf(bytes)) {
    std::optional<std::string> text = parsers::rtf_to_text(bytes);
    VX_DEBUG(kStage, "stage=transform ext={} input_bytes={} output_bytes={} elapsed_ms={}", ext, input_bytes,
             text ? text->size() : 0, ms_since(start));
    if (!text) return ContentOutcome::empty(ContentKind::PlainText, EmptyReason::NoVisibleText);
    bound(*text);
    return ContentOutcome::indexed(ContentKind::PlainText, std::move(*text));
  }
  // The buffer is passed both as the view and as its owner, so valid UTF-8 becomes the text
  // without a second copy in memory.
  DecodeResult d = decode_impl(bytes, &bytes, ext == "htm" || ext == "html");
  if (auto* o = std::get_if<ContentOutcome>(&d)) return std::move(*o);
  if (auto* e = std::get_if<ExtractError>(&d)) return std::move(*e);
  std::string text = std::move(std::get<std::string>(d));
  VX_DEBUG(kStage, "stage=decode ext={} input_bytes={} output_bytes={} elapsed_ms={}", ext, input_bytes, text.size(),
           ms_since(start));
  // A file of nothing but white space is reported in the same way as one of no bytes.
  if (t::trim(text).empty()) return ContentOutcome::empty(ContentKind::PlainText, EmptyReason::EmptyFile);

  const auto t2 = Clock::now();
  const std::size_t bounded = text.size();
  ContentOutcome out;
  auto in = [&](std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), ext) != l.end(); };
  // The order matters: is_source_code_ext also asks the registry, so the formats named before it
  // keep their own rule whatever the registry holds. A log is left out by its extension alone, and
  // an extension that no rule knows is indexed whole.
  if (in({"md", "rst", "adoc"})) out = ContentOutcome::indexed(ContentKind::PlainText, std::move(text));
  else if (ext == "log") out = ContentOutcome::empty(ContentKind::Log, EmptyReason::LogPolicy);
  else if (in({"csv", "tsv"})) {
    // Has to be worked out before the text is moved into the outcome. It changes only the kind:
    // the content is indexed in full either way.
    bool table = looks_like_table(text, ext);
    out = ContentOutcome::indexed(table ? ContentKind::TableText : ContentKind::PlainText, std::move(text));
  } else if (in({"htm", "html"})) out = strip_markup(text);
  else if (in({"json", "jsonl", "ndjson", "yaml", "yml", "toml", "ini", "conf", "xml"})) out = extract_config_keys(text, ext);
  else if (is_source_code_ext(ext)) out = code_comments_outcome(text, ext);
  else if (in({"txt", "text"})) out = classify_plain_text(std::move(text));
  else if (ext_registry::is_code_or_config(ext)) out = code_comments_outcome(text, ext);
  else out = ContentOutcome::indexed(ContentKind::PlainText, std::move(text));
  VX_DEBUG(kStage, "stage=transform ext={} input_bytes={} output_bytes={} elapsed_ms={}", ext, bounded,
           out.is_indexed() ? out.text.size() : 0, ms_since(t2));
  return out;
}

// ---- markup -------------------------------------------------------------------------------

namespace {

// Tags that end a line or a block: the words on both sides must not run together.
bool is_separating_tag(std::string_view name) {
  // Inline tags such as b and span are absent from the list, so a word they divide stays whole in
  // strip_markup.
  static const char* kTags[] = {"p",      "br",     "div",     "li",      "ul",       "ol",     "tr",   "td",
                                "th",     "table",  "h1",      "h2",      "h3",       "h4",     "h5",   "h6",
                                "hr",     "dt",     "dd",      "dl",      "section",  "article", "header",
                                "footer", "nav",    "aside",   "main",    "blockquote", "pre",  "address",
                                "figure", "figcaption", "caption", "thead", "tbody",   "tfoot",  "form",
                                "fieldset", "legend", "option", "body",    "html",     "title",  "center"};
  for (auto* x : kTags)
    if (t::iequals(name, x)) return true;
  return false;
}


// The character a reference stands for ("amp", "#20013", "#x6587"); nothing for one that is not.
std::optional<char32_t> entity_char(std::string_view ref) {
  if (ref.size() > 1 && ref[0] == '#') {
    const bool hex = ref[1] == 'x' || ref[1] == 'X';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    // Seven digits at most keep the value within 32 bits, in hexadecimal too, so the loop below
    // cannot overflow.
    if (digits.empty() || digits.size() > 7) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
      // Letters are digits only in the hexadecimal form: #12ab is refused and #x12ab accepted.
      int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * (hex ? 16 : 10) + std::uint32_t(d);
    }
    // Zero, surrogates and values past U+10FFFF stand for no character.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    // References 128 to 159 stand, in pages as in browsers, for the Windows-1252 characters.
    if (v >= 0x80 && v <= 0x9F)
      if (auto d = support::charset::decode(std::string(1, char(v)), "windows-1252"); d && d->replacements == 0) {
        std::size_t at = 0;
        return t::next_char(d->text, at);
      }
    return char32_t(v);
  }
  return parsers::html_named_character(ref);
}

// Character references in one pass, so "&amp;lt;" reads "&lt;" as the page shows it. A no-break
// space becomes a plain one; an unknown or malformed reference stays as written.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      const std::size_t semi = s.find(';', i + 1);
      // At most ten characters may lie between the ampersand and its semicolon, so an ampersand in
      // running text is not paired with a distant semicolon.
      if (semi != std::string_view::npos && semi - i - 1 <= 10)
        if (auto cp = entity_char(s.substr(i + 1, semi - i - 1))) {
          if (*cp == 0xA0) out.push_back(' ');
          else support::charset::append_utf8(out, *cp);
          i = semi;
          continue;
        }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// Where a block or line tag stood: a space between the words on its two sides, whatever their script.
constexpr char kTagBreak = '\x1F';

// Works in two passes: the first takes the tags out, leaving a kTagBreak for each separating one,
// and the second collapses white space. The skip flag is set by an opening head, style or script
// tag and cleared by a closing tag of one of the three.
ContentOutcome strip_markup(std::string_view in) {
  std::string out;
  out.reserve(std::min<std::size_t>(in.size(), 16384));
  std::string tag;
  bool in_tag = false, skip = false;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (!in_tag) {
      if (c == '<') {
        tag.clear();
        in_tag = true;
        ++i;
        continue;
      }
      if (skip) {
        // Skipped content is crossed from one opening angle bracket to the next. Each bracket is
        // still read as a tag, because one of them has to end the skipping.
        std::size_t j = in.find('<', i);
        if (j == std::string_view::npos) break;
        i = j;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '>') {
      tag.push_back(c);
      ++i;
      continue;
    }
    ++i;
    in_tag = false;
    std::string_view tb = t::trim(tag);
    bool closing = !tb.empty() && tb[0] == '/';
    while (!tb.empty() && tb[0] == '/') tb.remove_prefix(1);
    std::size_t e = 0;
    while (e < tb.size()) {
      std::size_t k = e;
      // next_char moves k past a whole character, and e follows only when that is no white space.
      // The name therefore ends before the first blank and no character is split.
      if (t::is_white_space(t::next_char(tb, k))) break;
      e = k;
    }
    // A self-closing tag without a blank, such as br/, still carries its slash, which is cut next.
    std::string_view name = tb.substr(0, e);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) continue;
    if (t::iequals(name, "head") || t::iequals(name, "style") || t::iequals(name, "script")) {
      skip = !closing;
    } else if (!skip && is_separating_tag(name)) {
      out.push_back(kTagBreak);
    }
  }
  // White space collapsed into single spaces and trimmed. A line break of the source between two
  // Chinese or Japanese characters, with no block tag in its run, is none: such text is broken into
  // lines inside its words as often as between them.
  std::string col;
  col.reserve(out.size());
  bool in_ws = false, line_end = false, tag_break = false;
  char32_t last = 0;
  for (std::size_t k = 0; k < out.size();) {
    std::size_t s = k;
    char32_t ch = t::next_char(out, k);
    if (ch == static_cast<unsigned char>(kTagBreak) || t::is_white_space(ch)) {
      in_ws = true;
      line_end |= ch == '\n';
      tag_break |= ch == static_cast<unsigned char>(kTagBreak);
      continue;
    }
    // The space is written only when a visible character follows, so white space at either end
    // leaves none. Two Chinese characters on successive lines are joined, a p tag between them
    // puts a space there, and the letters a and b on two lines become "a b".
    if (in_ws && !col.empty() &&
        !(line_end && !tag_break && support::text::is_unspaced_script(last) && support::text::is_unspaced_script(ch)))
      col.push_back(' ');
    col.append(out, s, k - s);
    in_ws = line_end = tag_break = false;
    last = ch;
  }
  // References are decoded after the tags are gone, so an escaped angle bracket in the page's text
  // is not taken for the start of one.
  std::string res = decode_entities(t::trim(col));
  bound(res);
  // Tested after decoding, since a page of nothing but no-break spaces shows itself as blank only
  // then.
  if (t::trim(res).empty()) return ContentOutcome::empty(ContentKind::Html, EmptyReason::NoVisibleText);
  return ContentOutcome::indexed(ContentKind::Html, std::move(res));
}

// ---- configuration keys ------------------------------------------------------------------

bool is_indexable_key(std::string_view cand) {
  std::string_view k = t::trim(cand);
  // The length is in bytes: a common Chinese character has three and is long enough alone, a
  // single Latin letter is not.
  if (k.size() < 2 || k.size() > 64) return false;
  if (std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::string rest;
  for (char c : k)
    if (c != '-' && c != '_') rest.push_back(c);
  // Long runs of hexadecimal digits are identifiers and not names. A UUID has 32 of them once its
  // hyphens are gone, while deadbeef has eight and passes.
  if (rest.size() >= 16 && std::all_of(rest.begin(), rest.end(), [](char c) { return std::isxdigit((unsigned char)c); }))
    return false;
  bool other = false;
  for (std::size_t i = 0; i < k.size();) {
    char32_t c = t::next_char(k, i);
    bool punct = c == '-' || c == '.' || c == '/' || c == '_';
    // "server.port" passes and "my key" fails on its space. A candidate of punctuation alone gets
    // through the loop but leaves other false.
    if (!punct && !t::is_alphabetic(c) && !t::is_numeric(c)) return false;
    if (!punct) other = true;
  }
  return other;
}

std::optional<std::string> config_line_key(std::string_view line, bool accept_empty_after_colon) {
  std::string_view l = t::trim(line);
  // A section header is a key by itself, with doubled brackets too: [[server]] gives "server".
  // Empty brackets give an empty string, which is_indexable_key then refuses.
  if (!l.empty() && l.front() == '[' && l.back() == ']') {
    while (!l.empty() && (l.front() == '[' || l.front() == ']')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == '[' || l.back() == ']')) l.remove_suffix(1);
    return std::string(t::trim(l));
  }
  // The equals sign is looked for before the colon, so "time = 10:30" gives the key "time".
  std::size_t sep = l.find('=');
  char sc = '=';
  if (sep == std::string_view::npos) {
    sep = l.find(':');
    sc = ':';
  }
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view value = t::trim(l.substr(sep + 1));
  // "name:" may open a nested block and counts if the caller accepts that; "name=" with nothing
  // after it does not count.
  if (value.empty() && !(sc == ':' && accept_empty_after_colon)) return std::nullopt;
  std::string_view key = t::trim(l.substr(0, sep));
  while (!key.empty() && key.front() == '"') key.remove_prefix(1);
  while (!key.empty() && key.back() == '"') key.remove_suffix(1);
  while (!key.empty() && key.front() == '\'') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\'') key.remove_suffix(1);
  // Double quotes are stripped before single ones, and the trim removes blanks that stood inside
  // the quotes.
  return std::string(t::trim(key));
}

std::vector<std::string_view> sample_lines(std::string_view text) {
  // The lines returned are views into the caller's text and are valid only as long as it is. A
  // final line feed adds no empty line after it.
  std::size_t lim = support::text::floor_char_boundary(text, std::min<std::size_t>(text.size(), 262144));
  std::string_view prefix = text.substr(0, lim);
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < prefix.size() && lines.size() < 200) {
    std::size_t j = prefix.find('\n', i);
    std::string_view line = prefix.substr(i, (j == std::string_view::npos ? prefix.size() : j) - i);
    if (j != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // A prefix that ends inside a line could leave half a key as its last line, so that line is
  // dropped.
  if (prefix.size() < text.size() && !prefix.empty() && prefix.back() != '\n' && prefix.back() != '\r' && !lines.empty())
    lines.pop_back();
  return lines;
}

namespace {

// Collects object keys while parsing; the parser itself keeps its own explicit stack.
struct KeySax : nlohmann::json_sax<nlohmann::json> {
  std::set<std::string> keys;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  // Called for the keys of nested objects as well. Returning true even for an unsuitable key lets
  // the parse go on.
  bool key(string_t& k) override {
    if (is_indexable_key(k)) keys.insert(k);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

bool collect_json_keys_from_text(std::string_view text, std::set<std::string>& keys) {
  KeySax sax;
  bool ok = false;
  try {
    // Parsing is strict: anything after the document makes it fail. Keys found before a failure
    // stay in sax.keys and are thrown away, so the caller's set gains a whole document's keys or
    // none.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return false;
  keys.merge(sax.keys);
  return true;
}

namespace {

// "# main port" adds the comment "main port" and "port: 80" adds the key "port"; a line of neither
// sort adds nothing. Comments keep their order and repeats, while the set sorts the keys and drops
// duplicates.
void add_line_rules(std::string_view raw, std::set<std::string>& keys, std::vector<std::string>& comments) {
  std::string_view l = t::trim(raw);
  if (l.empty()) return;
  if (l[0] == ';' || l[0] == '#') {
    auto rest = t::trim(l.substr(1));
    if (!rest.empty()) comments.emplace_back(rest);
    return;
  }
  if (l.size() >= 2 && l.substr(0, 2) == "//") {
    auto rest = t::trim(l.substr(2));
    if (!rest.empty()) comments.emplace_back(rest);
    return;
  }
  if (auto k = config_line_key(l, true); k && is_indexable_key(*k)) keys.insert(std::string(t::trim(*k)) == *k ? *k : *k);
}

ContentOutcome config_output(const std::set<std::string>& keys, const std::vector<std::string>& comments) {
  std::string out;
  // One entry to a line, keys before comments. Values were left behind when the keys were
  // gathered, so none of them appear here.
  for (auto& k : keys) out += k + "\n";
  for (auto& c : comments) out += c + "\n";
  if (t::trim(out).empty()) return ContentOutcome::empty(ContentKind::Config, EmptyReason::ConfigNoIndexableKeys);
  bound(out);
  return ContentOutcome::indexed(ContentKind::Config, std::move(out));
}

}  // namespace

ContentOutcome extract_config_keys(std::string_view text, std::string_view ext) {
  std::set<std::string> keys;
  std::vector<std::string> comments;
  bool jsonl = ext == "jsonl" || ext == "ndjson";
  if (!jsonl) {
    std::string_view lead = t::trim_start(text);
    // JSON is also tried when a file with another configuration extension opens with a bracket. An
    // ini file that starts with [server] fails to parse, which costs nothing: no key is added, and
    // the line rules below read it.
    bool brace = !lead.empty() && (lead[0] == '{' || lead[0] == '[');
    if (ext == "json" || (brace && (ext == "yaml" || ext == "yml" || ext == "toml" || ext == "ini" || ext == "conf" ||
                                    ext == "xml")))
      collect_json_keys_from_text(t::trim(text), keys);
  } else {
    // Each line is a document of its own, so a broken one loses just its own keys.
    for (auto line : sample_lines(text)) {
      auto l = t::trim(line);
      if (!l.empty()) collect_json_keys_from_text(l, keys);
    }
  }
  // Element names serve as the keys of XML; attributes and the text between tags are passed over
  // in this walk. A closing tag repeats its element's name, which the set absorbs.
  if (ext == "xml") {
    std::string tag;
    bool in_tag = false;
    for (char c : text) {
      if (!in_tag) {
        if (c == '<') {
          in_tag = true;
          tag.clear();
        }
        continue;
      }
      if (c != '>') {
        tag.push_back(c);
        continue;
      }
      in_tag = false;
      std::string_view tb = t::trim(tag);
      // The shortest comment is !---- with five characters and an empty middle. With fewer, the
      // subtraction of 5 below would wrap around.
      if (tb.size() >= 5 && tb.substr(0, 3) == "!--" && tb.substr(tb.size() - 2) == "--") {
        comments.emplace_back(t::trim(tb.substr(3, tb.size() - 5)));
        continue;
      }
      while (!tb.empty() && tb[0] == '/') tb.remove_prefix(1);
      std::size_t e = 0;
      while (e < tb.size()) {
        std::size_t k = e;
        if (t::is_white_space(t::next_char(tb, k))) break;
        e = k;
      }
      std::string_view w = tb.substr(0, e);
      while (!w.empty() && w.back() == '/') w.remove_suffix(1);
      if (!w.empty() && is_indexable_key(w)) keys.emplace(w);
    }
  }
  // Runs for every format, parsed or not. It adds the comments, and it still finds keys that stand
  // on lines of their own when the document did not parse.
  for (auto line : sample_lines(text)) add_line_rules(line, keys, comments);
  return config_output(keys, comments);
}

// ---- plain-text heuristics ---------------------------------------------------------------

bool has_log_level(std::string_view line) {
  // This is a loose sign, as "information" contains INFO, so the log rule asks for timestamps and
  // punctuation as well.
  for (auto w : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"})
    if (t::icontains(line, w)) return true;
  return false;
}

bool has_timestamp(std::string_view line) {
  if (line.size() < 8) return false;
  auto dig = [&](std::size_t k) { return line[k] >= '0' && line[k] <= '9'; };
  auto sep = [&](std::size_t k) { return line[k] == '-' || line[k] == '/'; };
  // Looks anywhere in the line for four digits, two digits and two digits with a dash or slash
  // between the groups. Digits are not checked for range.
  for (std::size_t i = 0; i + 10 <= line.size(); ++i)
    if (dig(i) && dig(i + 1) && dig(i + 2) && dig(i + 3) && sep(i + 4) && dig(i + 5) && dig(i + 6) && sep(i + 7) &&
        dig(i + 8) && dig(i + 9))
      return true;
  // Otherwise the line must open with a bracket and have a digit among its first twelve
  // characters, as in [10:20:30].
  if (line[0] == '[') {
    std::size_t i = 0, n = 0;
    while (i < line.size() && n < 12) {
      char32_t c = t::next_char(line, i);
      if (c >= '0' && c <= '9') return true;
      ++n;
    }
  }
  return false;
}

// Splits one line in the manner of CSV: "a,b",c gives the two fields a,b and c, and a doubled
// quote inside quotes stands for one. A quote opens a quoted field only while the field is still
// blank, so the one in 5" is kept as text. Fields are trimmed, and an empty line gives one empty
// field.
std::optional<std::vector<std::string>> split_fields(std::string_view line, char d) {
  std::vector<std::string> fields;
  std::string buf;
  bool inq = false;
  auto push = [&] {
    fields.emplace_back(t::trim(buf));
    buf.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inq) {
      if (c != '"') {
        buf.push_back(c);
        continue;
      }
      if (i + 1 < line.size() && line[i + 1] == '"') {
        buf.push_back('"');
        ++i;
        continue;
      }
      if (i + 1 == line.size()) {
        inq = false;
        break;
      }
      inq = false;
      continue;  // the next character is handled outside quotes
    }
    if (c == '"' && t::trim(buf).empty()) {
      inq = true;
      continue;
    }
    if (c == d) {
      push();
      continue;
    }
    buf.push_back(c);
  }
  // The quote never closed. looks_like_table passes over such a line, whereas classify_plain_text
  // rules the delimiter out.
  if (inq) return std::nullopt;
  push();
  return fields;
}

std::optional<std::string> config_key_if_indexable(std::string_view line) {
  auto k = config_line_key(line, true);
  if (k && is_indexable_key(*k)) return k;
  return std::nullopt;
}

namespace {

// Figures for one delimiter over the sampled lines. counts holds only the lines with enough
// fields, while lines_seen takes in each non-blank line that is no comment. Once set, invalid
// stays set.
struct DelimStats {
  std::size_t lines_seen = 0, delim_count = 0, run = 0, longest = 0;
  std::vector<std::size_t> counts;
  bool invalid = false;
  std::size_t last = 0;
};

std::pair<std::size_t, std::size_t> most_frequent(const std::vector<std::size_t>& v) {
  std::map<std::size_t, std::size_t> f;
  for (auto x : v) f[x]++;
  std::size_t best = 0, freq = 0;
  // The map runs in ascending order and only a higher count replaces the best, so a tie goes to
  // the smaller value: 3, 3, 5, 5 gives 3 with a frequency of 2.
  for (auto [k, c] : f)
    if (c > freq) best = k, freq = c;
  return {best, freq};
}

struct Line {
  std::string_view text;
  std::size_t end;  // offset just past its line feed
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::size_t e = j == std::string_view::npos ? text.size() : j;
    std::string_view l = text.substr(i, e - i);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back({l, j == std::string_view::npos ? text.size() : j + 1});
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool is_code_line(std::string_view l) {
  if (l.find('{') != std::string_view::npos || l.find('}') != std::string_view::npos) return true;
  for (auto w : {"=>", "function ", "class ", "import ", "fn "})
    if (l.find(w) != std::string_view::npos) return true;
  auto e = t::trim_end(l);
  if (!e.empty() && e.back() == ';') return true;
  // Either word alone is ordinary English, so a line counts as SQL only with both.
  return t::icontains(l, "SELECT ") && t::icontains(l, " FROM ");
}

// Whether a line that does not look like code (the caller's test) is running text: four words or
// more (six letters of a script without spaces), and no comment.
bool is_prose_line(std::string_view l) {
  const std::string_view tl = t::trim(l);
  for (std::string_view marker : {"//", "#", "/*", "*", "--", ";"})
    if (tl.substr(0, marker.size()) == marker) return false;
  std::size_t words = 0, run = 0, wide = 0;
  for (std::size_t k = 0; k < tl.size();) {
    const char32_t c = t::next_char(tl, k);
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      if (++run == 2) ++words;
    } else {
      run = 0;
      if (c >= 0x80 && support::text::is_letter_or_digit(c)) ++wide;
    }
  }
  return words >= 4 || wide >= 6;
}

bool key_value_structure(const std::vector<std::string_view>& sampled) {
  std::size_t considered = 0, headers = 0, nested = 0, blocks = 0;
  auto is_comment = [](std::string_view tl) { return tl.empty() || tl[0] == '#' || tl.substr(0, 2) == "//"; };
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    std::string_view raw = sampled[i];
    std::string_view tl = t::trim(raw);
    if (is_comment(tl)) continue;
    ++considered;
    // A line that is not blank has a first character to read. An indented line outside a block has
    // been counted in considered, so it lowers the share of keys.
    if (raw[0] == ' ' || raw[0] == '\t') continue;
    auto key = config_line_key(tl, true);
    if (!key) continue;
    std::size_t colon = tl.find(':');
    if (colon != std::string_view::npos && t::trim(tl.substr(colon + 1)).empty() && is_indexable_key(*key)) {
      ++headers;
      std::size_t here = 0;
      std::size_t j = i + 1;
      for (; j < sampled.size(); ++j) {
        std::string_view r2 = sampled[j];
        std::string_view t2 = t::trim(r2);
        if (is_comment(t2)) continue;
        if (r2[0] != ' ' && r2[0] != '\t') break;
        ++considered;
        if (config_key_if_indexable(t2)) ++here;
      }
      if (here > 0) {
        ++blocks;
        nested += here;
      }
      // The loop's increment then lands on the line that ended the block, which may be a header
      // itself. Blank lines and comments do not end a block.
      i = j - 1;
    }
  }
  // The first shape is headers with indented keys below them. "server:" above four indented keys
  // gives five lines considered, one header and four nested, which is 100 percent; a single block
  // needs at least three nested keys.
  if (blocks >= 1 && considered >= 5 && (headers + nested) * 100 >= considered * 70 && (blocks >= 2 || nested >= 3))
    return true;
  // The second shape is flat lines that carry a value: five at least, and 70 percent of the
  // sampled lines with blank ones included, so 7 of 10 pass.
  std::size_t count = 0;
  for (auto l : sampled)
    if (auto k = config_line_key(l, false); k && is_indexable_key(*k)) ++count;
  return count >= 5 && count * 100 >= sampled.size() * 70;
}

}  // namespace

// One walk over the lines gathers the figures for the rules, which are then tried in a fixed
// order: log, table, HTML, JSON, key and value lines, code, and plain text when none fits. The
// lines are views into text, so it may be moved only on the way out.
ContentOutcome classify_plain_text(std::string text) {
  const auto start = Clock::now();
  auto lines = split_lines(text);
  std::size_t bound_bytes = support::text::floor_char_boundary(text, std::min<std::size_t>(text.size(), 262144));
  bool html_marker = false, code_fence = false, separator_row = false;
  std::size_t tag_openers = 0, closing = 0, walked = 0;
  std::size_t nonempty = 0, ts = 0, lv = 0, punct = 0, code = 0, prose = 0, pipe_lines = 0, pipe_log = 0;
  const char delims[4] = {',', '\t', ';', '|'};
  DelimStats ds[4];
  std::vector<std::string_view> sampled;
  for (auto& ln : lines) {
    std::string_view l = ln.text;
    walked = ln.end;
    if (!html_marker && (t::icontains(l, "<!doctype html") || t::icontains(l, "<html") || t::icontains(l, "<body")))
      html_marker = true;
    for (std::size_t k = 0; k + 1 < l.size(); ++k) {
      // An angle bracket counts only before a letter or a slash, so "a < b" adds nothing. A
      // closing tag is counted in both figures.
      if (l[k] != '<') continue;
      char n = l[k + 1];
      if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/') ++tag_openers;
      if (n == '/') ++closing;
    }
    if (l.find("```") != std::string_view::npos) code_fence = true;
    // HTML markers, tags and code fences are looked for in the whole text. The figures below come
    // from at most 200 lines, all ending within the first 262,144 bytes.
    if (sampled.size() >= 200 || ln.end > bound_bytes) continue;
    sampled.push_back(l);
    std::string_view tl = t::trim(l);
    if (tl.empty()) continue;
    ++nonempty;
    bool hts = has_timestamp(l), hlv = has_log_level(l);
    if (hts) ++ts;
    if (hlv) ++lv;
    {
      // Counts separators among the first 48 characters, where a log line carries its time and
      // level. Five or more make the line count.
      std::size_t k = 0, n = 0, p = 0;
      while (k < l.size() && n < 48) {
        char32_t c = t::next_char(l, k);
        if (c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == '[' || c == ']') ++p;
        ++n;
      }
      if (p > 4) ++punct;
    }
    if (is_code_line(l)) ++code;
    else if (is_prose_line(l)) ++prose;
    // A row of nothing but bars, dashes, colons and blanks is the rule below the head of a
    // Markdown table. It keeps the bar from being taken as a table delimiter later.
    if (tl.find('|') != std::string_view::npos) {
      ++pipe_lines;
      if (hts && hlv) ++pipe_log;
      if (std::all_of(tl.begin(), tl.end(), [](char c) { return c == '|' || c == '\t' || c == ' ' || c == '-' || c == ':'; }))
        separator_row = true;
    }
    if (tl[0] != '#' && tl.substr(0, 2) != "//") {
      for (int d = 0; d < 4; ++d) {
        auto& s = ds[d];
        s.lines_seen++;
        s.delim_count += std::size_t(std::count(tl.begin(), tl.end(), delims[d]));
        auto f = split_fields(tl, delims[d]);
        if (!f) {
          s.invalid = true;
          continue;
        }
        std::size_t n = f->size();
        // The bar needs three fields and the other delimiters two, so "a | b" is not counted. A
        // line with too few fields is passed over and does not break a run of equal counts.
        if (n >= (d == 3 ? 3u : 2u)) {
          s.run = (!s.counts.empty() && n == s.last) ? s.run + 1 : 1;
          s.longest = std::max(s.longest, s.run);
          s.last = n;
          s.counts.push_back(n);
        }
      }
    }
  }
  std::set<std::string> json_keys;
  bool json_parsed = false;
  {
    std::string_view lead = t::trim_start(text);
    // The whole text is parsed and not just the sample, because a document cut short would fail.
    if (!lead.empty() && (lead[0] == '{' || lead[0] == '[')) json_parsed = collect_json_keys_from_text(lead, json_keys);
  }
  VX_DEBUG(kStage, "stage=probe input_bytes={} walked_bytes={} walked_lines={} sampled_lines={} json_parsed={} elapsed_ms={}",
           text.size(), walked, lines.size(), sampled.size(), json_parsed, ms_since(start));

  // Of eight lines, four with a timestamp, two with a level and four with dense separators are
  // enough. The test comes first because log lines of a regular layout could also pass for a
  // table.
  if (nonempty >= 6 && ts * 100 >= nonempty * 50 && lv * 100 >= nonempty * 25 && punct * 100 >= nonempty * 50)
    return ContentOutcome::empty(ContentKind::Log, EmptyReason::LogPolicy);
  for (int d = 0; d < 3; ++d) {
    auto& s = ds[d];
    if (s.invalid || s.counts.size() < 3) continue;
    auto [best, freq] = most_frequent(s.counts);
    // This is whole-number division: 4 agreeing lines of 5 give 80 and pass, 3 of 4 give 75 and do
    // not.
    if (freq * 100 / s.counts.size() < 80) continue;
    // Two fields normally mean one delimiter, as in a sentence with a single comma. Such lines
    // must hold two delimiters on average, which quoted ones can bring about, to count as a table.
    if (best == 2 && !(s.lines_seen != 0 && float(s.delim_count) / float(s.lines_seen) >= 2.0f)) continue;
    return ContentOutcome::indexed(ContentKind::TableText, std::move(text));
  }
  // A Markdown rule, or log entries on half of the lines with bars, means that the bars do not
  // mark table columns here.
  if (!separator_row && !(pipe_lines > 0 && pipe_log * 100 >= pipe_lines * 50)) {
    auto& s = ds[3];
    if (!s.invalid && s.counts.size() >= 3) {
      auto [best, freq] = most_frequent(s.counts);
      (void)best;
      // Besides 90 percent agreement, five counted lines in a row with the same number of fields
      // are enough, which finds a table among other text.
      if (freq * 100 / s.counts.size() >= 90 || s.longest >= 5)
        return ContentOutcome::indexed(ContentKind::TableText, std::move(text));
    }
  }
  // A marker may also occur in a text about HTML, so five tags, two of them closing, are required
  // as well.
  if (html_marker && tag_openers >= 5 && closing >= 2) return strip_markup(text);
  if (json_parsed) {
    // From here the text is treated like a configuration file: names are indexed and values are
    // not.
    std::set<std::string> keys = json_keys;
    std::vector<std::string> comments;
    for (auto l : sampled) add_line_rules(l, keys, comments);
    return config_output(keys, comments);
  }
  // Lines of "key: value" in a text file are a note (a contact, a login, settings written down),
  // searched by its values: the keys alone, as of a configuration file, left out every name in it.
  // Nor is such a note code for the ';' its lines may end with.
  if (sampled.size() >= 5 && key_value_structure(sampled)) return ContentOutcome::indexed(ContentKind::PlainText, std::move(text));
  // Running text around the code (a note or a binding document with its examples) is what the
  // file is for: the comments alone lost it, nine tenths of such a file's words.
  const bool prose_text = prose >= 3 && prose * 100 >= nonempty * 20;
  // Five lines of code are needed, and 35 percent of the non-empty ones: 7 of 20 pass. A code
  // fence points to a document with examples, which is kept whole.
  if (nonempty >= 5 && !code_fence && !prose_text && code >= 5 && code * 100 >= nonempty * 35) {
    // There is no telling extension to pass to the comment extractor, so typical words choose one.
    // SQL is tested first, then py, then rs, and js is the default.
    const char* hint = "js";
    if (t::icontains(text, "SELECT ") && t::icontains(text, " FROM ")) hint = "sql";
    else if (text.find("#!") != std::string::npos || text.find("def ") != std::string::npos ||
             text.find("import ") != std::string::npos)
      hint = "py";
    else if (text.find("fn ") != std::string::npos) hint = text.find("let ") != std::string::npos ? "rs" : "js";
    ContentOutcome code_outcome = code_comments_outcome(text, hint);
    // A text file that only looks like code (prose around examples, as in most notes and
    // binding documents) would otherwise reach the index with no words at all.
    if (code_outcome.is_indexed()) return code_outcome;
  }
  return ContentOutcome::indexed(ContentKind::PlainText, std::move(text));
}

bool looks_like_table(std::string_view text, std::string_view ext) {
  // For a csv file the semicolon is tried after the comma has failed. Two fields are enough here
  // without the test on average delimiters, since the extension already speaks for a table.
  std::vector<char> ds = ext == "tsv" ? std::vector<char>{'\t'} : std::vector<char>{',', ';'};
  auto lines = sample_lines(text);
  for (char d : ds) {
    std::vector<std::size_t> counts;
    for (auto l : lines) {
      auto tl = t::trim(l);
      if (tl.empty() || tl[0] == '#' || tl.substr(0, 2) == "//") continue;
      auto f = split_fields(tl, d);
      if (!f || f->size() < 2) continue;
      counts.push_back(f->size());
    }
    // At least three lines with two or more fields are needed, and 80 percent of those must agree
    // on the number: 4 of 5 pass.
    if (counts.size() < 3) continue;
    auto [best, freq] = most_frequent(counts);
    (void)best;
    if (freq * 100 / counts.size() >= 80) return true;
  }
  return false;
}

}  // namespace tessaro_lib::scanner::text_classifier
