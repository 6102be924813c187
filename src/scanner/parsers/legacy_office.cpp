/*
 * Pulls plain text out of binary Word and PowerPoint files. Each extractor first follows the
 * structure inside the compound file and, if that yields nothing usable, searches raw bytes for
 * what looks like text. For Word this means the piece table, then a statistical sweep over UTF-16
 * units; for PowerPoint a walk over nested records, then a linear search for text records.
 * PowerPoint text gathers in a BoundedText whose byte cap ends the work early. block_garbled_text
 * returns true for text that may be kept, in spite of its name.
 */
#include "scanner/parsers/legacy_office.h"

#include <re2/re2.h>

#include "scanner/parsers/cfb.h"
#include "scanner/parsers/text_guards.h"
#include "scanner/parsers/text_util.h"
#include "support/charset.h"
#include "support/log.h"

namespace tessaro_lib::scanner::parsers {

namespace {
constexpr std::string_view kTarget = "tessaro_lib::scanner::parsers";
// Little-endian read with no bounds check: the caller must have shown that o + 1 lies inside b.
// The casts keep bytes from 0x80 up from being sign-extended over the other half.
std::uint16_t u16at(std::string_view b, std::size_t o) {
  return std::uint16_t((unsigned char)b[o] | ((unsigned char)b[o + 1] << 8));
}
}  // namespace

std::uint32_t read_u32_le_at(std::string_view b, std::size_t off) {
  return std::uint32_t(u16at(b, off)) | (std::uint32_t(u16at(b, off + 2)) << 16);
}

// An odd last byte is dropped: 5 bytes give 2 units.
std::vector<std::uint16_t> utf16le_units(std::string_view b) {
  std::vector<std::uint16_t> u(b.size() / 2);
  for (std::size_t k = 0; k < u.size(); ++k) u[k] = u16at(b, 2 * k);
  return u;
}

// ---- field codes ---------------------------------------------------------------------------

std::string strip_word_field_codes_owned(std::string text) {
  // Compiled once and applied in this order. The PAGEREF pattern with a page number must precede
  // the one without: on "PAGEREF _Toc1 \h 12" the shorter one would leave the 12 in the text.
  static const RE2 kPatterns[] = {
      RE2(R"((?i)TOC\s+\\[a-z]\s+.*?(?:\s+\\[a-z])*)"),
      RE2(R"((?i)HYPERLINK\s+\\[a-z]\s+[^ ]*)"),
      RE2(R"((?i)PAGEREF\s+_[a-zA-Z0-9_]+\s+\\[a-z]\s+\d+)"),
      RE2(R"((?i)PAGEREF\s+_[a-zA-Z0-9_]+\s+\\[a-z])"),
      RE2(R"((?i)(?:TITLE|SUBJECT)\s+\\\*\s+MERGEFORMAT)"),
  };
  for (const auto& re : kPatterns)
    if (re.ok()) RE2::GlobalReplace(&text, re, "");
  return text;
}

std::string strip_word_field_codes(std::string_view text) { return strip_word_field_codes_owned(std::string(text)); }

// ---- Word ----------------------------------------------------------------------------------

namespace {

// Paragraph marks and page breaks, and the manual line and column breaks a text holds between
// two words: dropped, they would join the words on both sides.
constexpr bool is_break_mark(char32_t c) { return c == 0x0B || c == 0x0C || c == 0x0D || c == 0x0E; }
// Shown as a hyphen; the optional hyphen (0x1F) shows only at a line's end and is dropped.
constexpr char32_t kNonBreakingHyphen = 0x1E;

// One unbroken stretch of accepted units with the counts flush_sweep_run judges it by. chars
// counts UTF-16 units, not bytes. last_width 0 means no word character has come yet, so the first
// one is not taken for a width switch.
struct SweepRun {
  std::string text;
  std::uint32_t chars = 0, ascii_pairs = 0, ascending = 0, descending = 0, two_back = 0, width_switches = 0,
                punctuation = 0, last_width = 0;
};

// Appends the run to out on a line of its own if its statistics resemble prose, and resets it
// either way. Real text rises and falls from unit to unit, so each direction needs a seventh of
// the units: 10 and 10 in a run of 70. Testing for 20 units first keeps the divisions away from
// zero.
void flush_sweep_run(SweepRun& r, std::string& out) {
  bool ok = r.chars >= 20 && 7ull * r.ascending >= r.chars && 7ull * r.descending >= r.chars &&
            float(r.two_back) / float(r.chars) < 0.25f && float(r.width_switches) / float(r.chars) <= 0.4f &&
            float(r.ascii_pairs) / float(r.chars) <= 0.5f && r.punctuation >= 1;
  if (ok) {
    std::string_view t = text::trim(r.text);
    // Heading lists: ",h1,", "标题 1", "heading 1" for the digits 1 to 9.
    static const std::pair<std::string_view, std::string_view> kHeadings[] = {{",h", ","}, {"标题 ", ""}, {"heading ", ""}};
    for (char d = '1'; d <= '9' && ok; ++d)
      for (auto& [pre, post] : kHeadings) {
        std::string needle(pre);
        needle += d;
        needle += post;
        if (t.find(needle) != std::string_view::npos) ok = false;
      }
    // One hit anywhere discards the whole run, not only the marker, because these strings belong
    // to bookmarks, fields and style names rather than to body text.
    for (auto bad : {"_Toc", "_Ref", "mk:@MSITStore", "Heading ", "MERGEFORMAT", "Level ", "EMBED "})
      if (t.find(bad) != std::string_view::npos) ok = false;
    if (text::starts_with(t, "../") || t.empty()) ok = false;
    if (ok) {
      if (!out.empty()) out += '\n';
      out.append(t);
    }
  }
  r = SweepRun{};
  r.text.reserve(256);
}

// False for ASCII, CJK and full-width punctuation, and for everything below the digit 0. The sweep
// counts such units as punctuation, so a space or a line break is enough to meet its demand for
// one.
bool word_char(char32_t c) {
  if (c < 0x30 || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)) return false;
  if ((c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
      (c >= 0xFF5B && c <= 0xFF5E) || (c >= 0x3000 && c <= 0x303F))
    return false;
  return true;
}

// Follows the header of the WordDocument stream to the piece table in a second stream and joins
// the pieces in order. A header or table that does not fit its sizes gives nullopt, which sends
// the caller to the sweep; a single piece lying outside the stream is skipped and the others are
// kept.
std::optional<std::string> piece_table_text(const cfb::CompoundFile& cf, std::string_view wd) {
  if (wd.size() < 34) return std::nullopt;
  // The header is a chain of counted arrays, so later offsets depend on earlier counts. With csw
  // 14 and cslw 22, cslw is read at 62, ccp at 76, and P is 36 + 28 + 88 = 152.
  std::size_t csw = u16at(wd, 32);
  if (wd.size() < 36 + 2 * csw) return std::nullopt;
  std::size_t cslw = u16at(wd, 34 + 2 * csw);
  // ccp is the fourth 32-bit value of its array, so at least four must be present, and it ends at
  // 52 + 2 * csw.
  if (cslw < 4 || wd.size() < 52 + 2 * csw) return std::nullopt;
  std::uint32_t ccp = read_u32_le_at(wd, 34 + 2 * csw + 2 + 12);
  if (ccp == 0) return std::nullopt;
  std::size_t P = 36 + 2 * csw + 4 * cslw;
  if (wd.size() < P + 2) return std::nullopt;
  // The pair wanted is the 34th: 2 bytes of count and 33 pairs of 8 bytes put it at P + 266, and
  // it ends at P + 274.
  if (u16at(wd, P) < 34 || wd.size() < P + 274) return std::nullopt;
  std::uint32_t fc_clx = read_u32_le_at(wd, P + 266), lcb_clx = read_u32_le_at(wd, P + 270);
  if (lcb_clx == 0) return std::nullopt;
  bool one = (static_cast<unsigned char>(wd[11]) & 0x02) != 0;
  auto tbl = cf.read_stream(one ? "/1Table" : "/0Table");
  if (!tbl.ok()) return std::nullopt;
  // Added in 64 bits, since two large 32-bit values would wrap and pass the test.
  if (std::uint64_t(fc_clx) + lcb_clx > tbl->size()) return std::nullopt;
  std::string_view clx = std::string_view(*tbl).substr(fc_clx, lcb_clx);
  std::size_t p = 0;
  // Blocks tagged 0x01 carry a 16-bit length and are stepped over until tag 0x02 announces the
  // piece table. Each step moves p by at least 3, so the loop ends.
  while (true) {
    if (p >= clx.size()) return std::nullopt;
    unsigned char b = clx[p];
    if (b == 0x01) {
      if (p + 3 > clx.size()) return std::nullopt;
      p += 3 + u16at(clx, p + 1);
      if (p >= clx.size()) return std::nullopt;
    } else if (b == 0x02) {
      ++p;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (p + 4 > clx.size()) return std::nullopt;
  std::uint32_t lcb = read_u32_le_at(clx, p);
  p += 4;
  if (lcb < 16 || lcb > clx.size() - p) return std::nullopt;
  std::string_view plc = clx.substr(p, lcb);
  // n pieces take n + 1 positions of 4 bytes and n descriptors of 8, which makes 4 + 12n. For 28
  // bytes n is 2 and the descriptors start at 12, each with its file offset 2 bytes in.
  std::size_t n = (lcb - 4) / 12;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t cp0 = read_u32_le_at(plc, 4 * i), cp1 = read_u32_le_at(plc, 4 * (i + 1));
    if (cp1 <= cp0) continue;
    if (cp0 >= ccp) break;
    // Cuts the last piece at the text length: with ccp 100, a piece from 90 to 130 gives 10
    // characters.
    std::uint32_t count = std::min(ccp - cp0, cp1 - cp0);
    std::size_t fc_off = 4 * n + 4 + 8 * i + 2;
    if (fc_off + 4 > plc.size()) break;
    std::uint32_t fc = read_u32_le_at(plc, fc_off);
    // This bit marks a piece stored with one byte per character, whose offset is held doubled:
    // 0x40000800 means byte 0x400.
    if (fc & 0x40000000) {
      std::uint64_t start = (fc & 0x3FFFFFFF) >> 1;
      if (start + count > wd.size()) continue;
      for (std::uint32_t k = 0; k < count; ++k) {
        unsigned char c = wd[start + k];
        if (c == 0x07) out += '\t';
        else if (is_break_mark(c)) out += '\n';
        else if (c == kNonBreakingHyphen) out += '-';
        else if (const char32_t ch = compressed_piece_char(c)) support::charset::append_utf8(out, ch);
      }
    } else {
      std::uint64_t start = fc & 0x3FFFFFFF;
      if (start + 2ull * count > wd.size()) continue;
      auto units = utf16le_units(wd.substr(start, 2ull * count));
      for (std::size_t k = 0; k < units.size(); ++k) {
        char32_t u = units[k];
        // A valid surrogate pair becomes one character, as D83D DE00 becomes U+1F600. A half
        // without its partner has no UTF-8 form and turns into U+FFFD below.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
          support::charset::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
          ++k;
          continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        if (u == 7) out += '\t';
        else if (is_break_mark(u)) out += '\n';
        else if (u == kNonBreakingHyphen) out += '-';
        else if (u == 9 || u == 10) support::charset::append_utf8(out, u);
        else if (u < 0x20) continue;
        else support::charset::append_utf8(out, u);
      }
    }
  }
  auto t = text::trim(out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Bytes from 0x80 to 0x9F go through the table, so 0x93 gives U+201C; higher ones equal their
// Unicode code point. The result 0 means there is nothing to output.
char32_t compressed_piece_char(unsigned char c) {
  // 0x80 to 0x9F; 0 where Windows-1252 has no character.
  static constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                         0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  if (c < 0x20) return 0;
  if (c >= 0x80 && c <= 0x9F) return kHigh[c - 0x80];
  return c;
}

// Reads everything after the first 512 bytes as UTF-16 units, cuts it into runs at each unit
// outside the accepted ranges and lets flush_sweep_run keep or drop each run. Input of 512 bytes
// or less yields nullopt.
std::optional<std::string> doc_sweep_scan(std::string_view bytes) {
  std::string_view body = bytes.size() > 512 ? bytes.substr(512) : std::string_view();
  auto units = utf16le_units(body);
  std::string out;
  out.reserve(std::min<std::size_t>(body.size() / 10, 1048576));
  SweepRun run;
  char32_t prev = 0, prev2 = 0;
  std::uint32_t repeat = 0;
  for (std::size_t k = 0; k < units.size(); ++k) {
    char32_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF) {
      ++k;
      flush_sweep_run(run, out);
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      flush_sweep_run(run, out);
      continue;
    }
    bool accepted = u == 9 || u == 10 || u == 13 || (u >= 0x20 && u <= 0x7E) || (u >= 0x4E00 && u <= 0x9FFF) ||
                    (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF01 && u <= 0xFF5E);
    if (!accepted) {
      flush_sweep_run(run, out);
      continue;
    }
    if (u == prev) {
      ++repeat;
      // The fifth equal unit in a row, or the third from 0x4E00 up, ends the run as filler. prev
      // stays the same, so further copies are dropped too.
      if (repeat > 4 || (u >= 0x4E00 && repeat >= 3)) {
        flush_sweep_run(run, out);
        continue;
      }
    } else {
      repeat = 1;
    }
    support::charset::append_utf8(run.text, u);
    run.chars++;
    unsigned lo = u & 0xFF, hi = (u >> 8) & 0xFF;
    // 8-bit text misread as UTF-16 looks like ideographs: the bytes "ab" become 0x6261, which is
    // in the accepted range. Counting such units lets the flush reject runs made mostly of them.
    if (lo >= 0x20 && lo <= 0x7E && hi >= 0x20 && hi <= 0x7E) run.ascii_pairs++;
    // prev may stem from before this run, so comparison starts at the second unit, and at the
    // third for the one two back.
    if (run.chars >= 2) {
      if (u > prev) run.ascending++;
      else if (u < prev) run.descending++;
    }
    if (run.chars >= 3 && u == prev2) run.two_back++;
    if (word_char(u)) {
      std::uint32_t w = u < 0x100 ? 1 : 2;
      if (run.last_width != 0 && run.last_width != w) run.width_switches++;
      run.last_width = w;
    } else {
      run.punctuation++;
    }
    prev2 = prev;
    prev = u;
  }
  // The last run has no rejected unit behind it to flush it.
  flush_sweep_run(run, out);
  auto t = text::trim(out);
  if (t.empty()) {
    VX_DEBUG(kTarget, "[DOC] Fallback also found no text");
    return std::nullopt;
  }
  VX_DEBUG(kTarget, "[DOC] Fallback extracted {} bytes from generic string sweep", t.size());
  return std::string(t);
}

std::optional<std::string> extract_doc_text(std::string_view bytes) {
  auto cf = cfb::CompoundFile::open(bytes);
  if (!cf.ok()) return doc_sweep_scan(bytes);
  if (!cf->has_stream("/WordDocument")) {
    VX_WARN(kTarget, "[DOC] WordDocument stream not found: {}", "no such stream");
    return doc_sweep_scan(bytes);
  }
  auto wd = cf->read_stream("/WordDocument");
  if (!wd.ok()) {
    VX_WARN(kTarget, "[DOC] Failed to read WordDocument stream");
    return doc_sweep_scan(bytes);
  }
  if (wd->size() < 34) {
    VX_WARN(kTarget, "[DOC] WordDocument stream too small: {} bytes", wd->size());
    return doc_sweep_scan(bytes);
  }
  std::uint16_t ident = u16at(*wd, 0);
  if (ident != 0xA5EC) {
    VX_WARN(kTarget, "[DOC] Invalid Word magic: 0x{:04X}", ident);
    return doc_sweep_scan(bytes);
  }
  // Field codes go first, so that the guard judges the very text that would be returned.
  if (auto t = piece_table_text(*cf, *wd)) {
    std::string clean = strip_word_field_codes_owned(std::move(*t));
    if (block_garbled_text(clean, "doc_piece_table")) {
      VX_DEBUG(kTarget, "[DOC] Successfully extracted {} chars via piece table", clean.size());
      return clean;
    }
    VX_WARN(kTarget, "[DOC] Piece table text blocked by validation radar. Will fall back to sweep scan.");
  }
  VX_DEBUG(kTarget, "[DOC] Piece table extraction failed or invalid, trying fallback scan");
  // The stream is swept before the whole file, which also holds the bytes of other streams. The
  // whole file is tried only if the stream gives no text at all.
  auto s = doc_sweep_scan(*wd);
  if (!s) s = doc_sweep_scan(bytes);
  if (!s) return std::nullopt;
  std::string clean = strip_word_field_codes_owned(std::move(*s));
  if (!block_garbled_text(clean, "doc_fallback")) return std::nullopt;
  VX_INFO(kTarget, "[DOC] Successfully rescued {} chars via fallback scan!", clean.size());
  return clean;
}

// ---- PowerPoint ----------------------------------------------------------------------------

bool push_line_bounded(BoundedText& b, std::string_view t) {
  // Returns false once the cap leaves no room or cuts the line, which tells callers to stop. With
  // a cap of 10 and 6 bytes held, the line break leaves 3, so a line of 5 bytes is shortened and
  // the answer is false.
  if (!b.text.empty()) {
    if (b.text.size() >= b.max_bytes) return false;
    b.text += '\n';
  }
  if (b.text.size() >= b.max_bytes) return false;
  std::size_t room = b.max_bytes - b.text.size();
  if (t.size() <= room) {
    b.text.append(t);
    return true;
  }
  b.text.append(text::truncate_utf8(t, room));
  return false;
}

bool is_ppt_placeholder_text(std::string_view t) {
  auto s = text::trim(t);
  if (s.empty() || s == "*") return true;
  for (auto p : {"单击此处编辑母版", "第二级第三级第四级", "Click to edit Master", "Second level", "Third level", "Fourth level",
                 "Fifth level"})
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

namespace {

// Chooses the encoding from the content, looking at no more than 30 byte pairs. "Hi" in UTF-16 is
// 48 00 69 00, and its zero high bytes decide for UTF-16; the four bytes "Test" show neither sign
// and are read as 8-bit text. An odd length rules UTF-16 out.
std::optional<std::string> decode_atom(std::string_view d) {
  std::string out;
  bool utf16 = false;
  if (d.size() >= 2 && d.size() % 2 == 0) {
    bool non_ascii = false, zero_high = false;
    std::size_t n = std::min<std::size_t>(d.size() / 2, 30);
    for (std::size_t k = 0; k < n; ++k) {
      unsigned char lo = d[2 * k], hi = d[2 * k + 1];
      if (!((lo >= 0x20 && lo <= 0x7E) || lo == 9 || lo == 10 || lo == 11 || lo == 13)) non_ascii = true;
      if (hi == 0) zero_high = true;
    }
    utf16 = non_ascii || zero_high;
  }
  if (utf16) {
    auto r = support::charset::utf16_to_utf8(d, true);
    if (!r) return std::nullopt;
    out = std::move(*r);
  } else {
    out = support::charset::bytes_to_text(d);
  }
  auto t = text::trim(out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// True means carry on, so a skipped placeholder counts as success; false means the cap was hit.
bool offer(BoundedText& b, std::string_view t) {
  if (is_ppt_placeholder_text(t)) return true;
  return push_line_bounded(b, t);
}

}  // namespace

// Iterative: containers nest as deeply as a file claims, so the walk keeps its own stack.
bool walk_ppt_records(std::string_view s, std::size_t start, std::size_t end, BoundedText& out) {
  // Each entry holds the next unread position and the end of one open container.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{start, std::min(end, s.size())}};
  while (!stack.empty()) {
    auto& [pos, lim] = stack.back();
    if (pos + 8 > lim) {
      stack.pop_back();
      continue;
    }
    unsigned char b0 = s[pos];
    std::uint16_t type = u16at(s, pos + 2);
    std::uint32_t len = read_u32_le_at(s, pos + 4);
    std::size_t rec_end = pos + 8 + std::size_t(len);
    // A record reaching past its container ends only that container, and the parent goes on behind
    // it. The second test catches a sum that wrapped around.
    if (rec_end > lim || rec_end < pos) {
      stack.pop_back();
      continue;
    }
    std::size_t body = pos + 8;
    // Must happen before the push: emplace_back may move the stack and leave pos and lim dangling.
    // It also makes the parent resume behind this child.
    pos = rec_end;
    if ((b0 & 0x0F) == 0x0F) {
      // Containers of these types are stepped over whole, so no text inside them reaches the
      // output.
      if (type == 0x03F0 || type == 0x03F2 || type == 0x03F8) continue;
      stack.emplace_back(body, rec_end);
      continue;
    }
    if (type == 0x0FA0 || type == 0x0FA8) {
      if (auto t = decode_atom(s.substr(body, len)))
        if (!offer(out, *t)) return false;
    }
  }
  return true;
}

// Needs no container structure: it tests for a text record header at every offset, moving one byte
// after a miss and past the whole record after a hit. The length limits, 1 to 0x4000, weed out
// chance matches.
void ppt_linear_scan(std::string_view b, BoundedText& out) {
  std::size_t i = 0;
  while (i + 8 <= b.size()) {
    unsigned char t2 = b[i + 2], t3 = b[i + 3];
    bool type_ok = (t2 == 0xA0 || t2 == 0xA8) && t3 == 0x0F;
    std::uint32_t len = read_u32_le_at(b, i + 4);
    if (!type_ok || (b[i] & 0x0F) == 0x0F || len < 1 || len > 0x4000 || i + 8 + len > b.size()) {
      ++i;
      continue;
    }
    // Text already present anywhere in the output is skipped, even as part of a longer line:
    // "Plan" after "Plan B" adds nothing.
    if (auto t = decode_atom(b.substr(i + 8, len)))
      if (out.text.find(*t) == std::string::npos)
        if (!offer(out, *t)) return;
    i += 8 + len;
  }
}

std::optional<std::string> extract_ppt_text(std::string_view bytes, std::size_t max_bytes) {
  if (auto cf = cfb::CompoundFile::open(bytes); cf.ok()) {
    if (auto s = cf->read_stream("/PowerPoint Document"); s.ok()) {
      BoundedText b{{}, max_bytes};
      // The result can be ignored: false only says that the cap was reached, and the text gathered
      // so far is still good to use.
      walk_ppt_records(*s, 0, s->size(), b);
      auto t = text::trim(b.text);
      if (!t.empty() && block_garbled_text(t, "ppt_stream")) {
        VX_DEBUG(kTarget, "[PPT] Successfully extracted {} chars via CFB structure", t.size());
        return std::string(t);
      }
    }
  }
  VX_WARN(kTarget, "[PPT] CFB parsing failed or empty. Running Slide Window Linear scan fallback...");
  // Starts from an empty buffer, so text the guard refused above does not mix with what the scan
  // finds in the whole file.
  BoundedText b{{}, max_bytes};
  ppt_linear_scan(bytes, b);
  auto t = text::trim(b.text);
  if (t.empty() || !block_garbled_text(t, "ppt_fallback")) return std::nullopt;
  VX_INFO(kTarget, "[PPT] Successfully rescued {} chars via fallback scan!", t.size());
  return std::string(t);
}

}  // namespace tessaro_lib::scanner::parsers
