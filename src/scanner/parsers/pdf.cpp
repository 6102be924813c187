#include "scanner/parsers/pdf.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "platform/pdfium.h"
#include "scanner/parsers/text_util.h"
#include "support/charset.h"
#include "support/log.h"

namespace tessaro_lib::scanner::parsers {

namespace pf = platform::pdfium;
namespace {
constexpr std::string_view kTarget = "tessaro_lib::scanner::parsers";
constexpr std::string_view kTimeoutMarker = "\n...[TRUNCATED_DUE_TO_TIMEOUT]";

// Appends what fits below max; false when the text was cut.
bool append_bounded(std::string& out, std::string_view t, std::size_t max) {
  std::size_t room = out.size() >= max ? 0 : max - out.size();
  if (t.size() <= room) {
    out.append(t);
    return true;
  }
  out.append(text::truncate_utf8(t, room));
  return false;
}

// Typeset text draws "fi", "fl", "ff"... as one glyph, and many fonts map that glyph to its
// ligature character (U+FB00 to U+FB06), so "financial" would reach the index as "\uFB01nancial"
// and never be found by what the reader sees. Those characters become their letters.
std::string expand_ligatures(std::string s) {
  if (s.find("\xEF\xAC") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (b(i) == 0xEF && i + 2 < s.size() && b(i + 1) == 0xAC && b(i + 2) >= 0x80 && b(i + 2) <= 0x86) {
      out += support::text::ligature_letters(0xFB00 + (b(i + 2) - 0x80));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string pdf_normalise_line_ends(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      // CR LF and a lone CR both end a line: a lone CR must not glue two lines together.
      o.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      continue;
    }
    o.push_back(s[i]);
  }
  return o;
}

bool is_garbled_page_text(std::string_view s) {
  std::size_t total = 0, priv = 0, rare = 0, sym = 0, run = 0, longest = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = text::next_char(s, i);
    ++total;
    if (c >= 0xE000 && c <= 0xF8FF) ++priv;
    bool r = (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF);
    if (r) ++rare;
    if ((c >= 0x2100 && c <= 0x214F) || (c >= 0x2500 && c <= 0x25FF)) ++sym;
    if ((c >= 0x4E00 && c <= 0x9FFF) || r) {
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  if (total < 50) return false;
  return priv * 10 > total || rare * 10 > total || longest >= 81 || sym * 10 > total;
}

namespace {
// A line's width in columns: a character of the unspaced scripts takes two, any other one.
std::size_t line_columns(std::string_view line) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < line.size();) n += support::text::is_unspaced_script(text::next_char(line, i)) ? 2 : 1;
  return n;
}

// The width of the text's full lines of Chinese or Japanese: the width most of them share (a
// justified paragraph's lines are equally wide), the wider of two that are as common.
std::size_t full_line_columns(std::string_view t) {
  std::map<std::size_t, std::size_t> count;
  for (std::size_t i = 0; i <= t.size();) {
    const std::size_t j = std::min(t.find('\n', i), t.size());
    const std::string_view line = text::trim(t.substr(i, j - i));
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE0; }))
      ++count[line_columns(line)];
    i = j + 1;
  }
  std::size_t best = 0, seen = 0;
  for (const auto& [width, n] : count)
    if (n >= seen) best = width, seen = n;
  return best;
}
}  // namespace

std::string pdf_paragraphs(std::string_view t, std::size_t max) {
  std::string out, para;
  // Found at the first line break between two Chinese or Japanese characters.
  std::optional<std::size_t> full;
  std::string_view last_line;  // the line before
  auto room = [&] { return out.size() >= max ? 0 : max - out.size(); };
  std::size_t i = 0;
  bool stopped = false;
  while (i <= t.size()) {
    if (out.size() >= max) {
      stopped = true;
      break;
    }
    std::size_t j = t.find('\n', i);
    std::string_view piece = text::trim(t.substr(i, (j == std::string_view::npos ? t.size() : j) - i));
    // A line that ends in a soft hyphen broke a word there ("para\u00AD" / "graph"): the next line
    // goes on with it. A browser's PDF draws the hyphen as a line of its own ("\u2010"), none of
    // the text.
    const bool soft_break = para.size() >= 2 && support::text::soft_hyphen_at(para, para.size() - 2);
    if (soft_break && (piece == "-" || piece == "\u2010" || piece == "\u2011")) {
    } else if (!piece.empty()) {
      // A Chinese or Japanese line is broken wherever the line is full, inside a word as often as
      // not ("华东地" / "区"): a space there would cut the word for the search and the excerpt. A
      // line that ends short of that (a heading, a paragraph's last line) ended its words.
      std::size_t at = 0, end = para.size();
      bool joined = soft_break;
      if (!para.empty() && !joined && support::text::is_unspaced_script(support::text::prev_char(para, end)) &&
          support::text::is_unspaced_script(text::next_char(piece, at))) {
        if (!full) full = full_line_columns(t);
        joined = line_columns(last_line) * 5 >= *full * 4;
      }
      if (!para.empty() && !joined) para.push_back(' ');
      para.append(piece);
      last_line = piece;
    } else if (!para.empty()) {
      if (room() == 0) {
        stopped = true;
        break;
      }
      if (!append_bounded(out, para, max)) {
        stopped = true;
        break;
      }
      para.clear();
      if (room() >= 2) {
        out += "\n\n";
      } else {
        if (room() == 1) out += "\n";
        stopped = true;
        break;
      }
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (!stopped && !para.empty() && room() > 0) append_bounded(out, para, max);
  return std::string(text::trim(out));
}

std::optional<std::string> extract_pdf_text(std::string_view bytes, std::size_t max, const PdfClock& elapsed_fn) {
  std::string pages;
  {
    std::lock_guard guard(pf::lock());
    const auto& b = pf::binding();
    if (!b.api) {
      VX_WARN(kTarget, "[PDFIUM] Failed to bind to pdfium library: {}", b.error);
      return std::nullopt;
    }
    const pf::Api& api = *b.api;
    pf::FPDF_DOCUMENT doc = api.LoadMemDocument64(bytes.data(), bytes.size(), "");
    if (!doc) {
      VX_WARN(kTarget, "[PDFIUM] Failed to open pdf from bytes: {}", pf::error_class_name(api.GetLastError()));
      return std::nullopt;
    }
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      if (elapsed_fn) return elapsed_fn();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<unsigned short> buf;
    for (int index = 0; index < api.GetPageCount(doc); ++index) {
      pf::FPDF_PAGE page = api.LoadPage(doc, index);
      if (!page) break;
      bool stop = false;
      double secs = elapsed();
      if (pages.size() >= max) {
        stop = true;
      } else if (pages.empty() && secs > 3.0) {
        VX_WARN(kTarget, "[PDFIUM] No text found after 3s, skipping empty/graphical PDF.");
        stop = true;
      } else if (secs > 15.0) {
        VX_WARN(kTarget, "[PDFIUM] Extraction exceeded 15s hard limit. Truncating document.");
        std::size_t room = max - pages.size();
        pages.append(kTimeoutMarker.substr(0, std::min(room, kTimeoutMarker.size())));
        stop = true;
      }
      if (stop) {
        api.ClosePage(page);
        break;
      }
      pf::FPDF_TEXTPAGE tp = api.TextLoadPage(page);
      if (!tp) {
        api.ClosePage(page);
        continue;
      }
      double h = api.GetPageHeightF(page), w = api.GetPageWidthF(page);
      int n = api.TextGetBoundedText(tp, 0, h, w, 0, nullptr, 0);
      std::string page_text;
      if (n > 0) {
        buf.assign(std::size_t(n), 0);
        int got = api.TextGetBoundedText(tp, 0, h, w, 0, buf.data(), n);
        std::size_t units = std::size_t(std::max(0, std::min(got, n)));
        while (units > 0 && buf[units - 1] == 0) --units;
        std::string raw(units * 2, '\0');
        for (std::size_t k = 0; k < units; ++k) {
          raw[2 * k] = char(buf[k] & 0xFF);
          raw[2 * k + 1] = char(buf[k] >> 8);
        }
        page_text = expand_ligatures(support::charset::utf16_to_utf8(raw, true).value_or(std::string()));
      }
      bool cut = false;
      if (!text::trim(page_text).empty()) {
        std::string norm = pdf_normalise_line_ends(page_text);
        if (is_garbled_page_text(norm)) {
          VX_DEBUG(kTarget, "[PDFIUM] 侦测到乱码页（ToUnicode损坏），主动抛弃该页文字以节省空间");
        } else if (!append_bounded(pages, norm, max)) {
          cut = true;
        } else if (pages.size() < max) {
          pages.push_back('\n');
        }
      }
      api.TextClosePage(tp);
      api.ClosePage(page);
      if (cut) break;
    }
    api.CloseDocument(doc);
  }
  auto trimmed = text::trim(pages);
  if (trimmed.empty()) return std::nullopt;
  VX_DEBUG(kTarget, "[PDF] Successfully extracted {} chars", trimmed.size());
  return pdf_paragraphs(trimmed, max);
}

}  // namespace tessaro_lib::scanner::parsers
