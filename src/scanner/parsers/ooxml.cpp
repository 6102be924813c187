#include "scanner/parsers/ooxml.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "scanner/parsers/text_util.h"
#include "scanner/parsers/xml_stream.h"
#include "scanner/text_classifier.h"
#include "support/text.h"
#include "support/charset.h"
#include "support/log.h"

namespace tessaro_lib::scanner::parsers {

namespace {
constexpr std::string_view kTarget = "tessaro_lib::scanner::parsers";
// A malformed e-book page is read whole for its lenient reading; larger ones keep what the XML gave.
constexpr std::size_t kMaxLenientPageBytes = 32u << 20;

std::uint64_t room_of(std::uint64_t limit, std::uint64_t used) { return used >= limit ? 0 : limit - used; }
}  // namespace

void ZipWorkbookProbe::scan_chunk(std::string_view chunk) {
  if (!in_marker_entry) return;
  std::string window = carry;
  window.append(chunk);
  if (text::icontains(window, "application/vnd.openxmlformats-officedocument.spreadsheetml") ||
      text::icontains(window, "application/vnd.ms-excel.sheet.macroenabled.main+xml"))
    saw_ooxml_sheet_type = true;
  if (text::icontains(window, "application/vnd.oasis.opendocument.spreadsheet")) saw_ods_type = true;
  carry = window.substr(window.size() - std::min<std::size_t>(window.size(), 96));
}

support::Result<ZipBudgetOutcome> read_zip_within_budget(const zip::Archive& a, std::uint64_t budget,
                                                         ZipWorkbookProbe* probe) {
  if (a.size() == 0) return ZipBudgetOutcome::WithinBudget;
  std::uint64_t declared = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t s = a.entry(i).uncompressed_size;
    declared = declared + s < declared ? UINT64_MAX : declared + s;
    if (declared > budget) return ZipBudgetOutcome::OverBudget;
  }
  std::string buf(65536, '\0');
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto r = a.open_entry(i);
    if (!r.ok()) return support::err(r.error());
    if (probe) {
      const std::string& n = a.entry(i).name;
      if (n == "xl/workbook.xml") probe->has_workbook_xml = true;
      if (n == "xl/workbook.bin") probe->has_workbook_bin = true;
      if (n == "content.xml") probe->has_content_xml = true;
      probe->in_marker_entry = n == "mimetype" || n == "[Content_Types].xml" || n == "META-INF/manifest.xml";
      probe->carry.clear();
    }
    bool ended = false;
    while (total < budget) {
      std::size_t want = std::size_t(std::min<std::uint64_t>(budget - total, buf.size()));
      VX_TRY_ASSIGN(std::size_t got, (*r)->read(buf.data(), want));
      if (got == 0) {
        ended = true;
        break;
      }
      if (probe) probe->scan_chunk(std::string_view(buf.data(), got));
      total += got;
    }
    if (!ended && total >= budget) {
      char one;
      VX_TRY_ASSIGN(std::size_t got, (*r)->read(&one, 1));
      if (got == 1) return ZipBudgetOutcome::OverBudget;
    }
  }
  return ZipBudgetOutcome::WithinBudget;
}

namespace {

// Appends a finished paragraph to the text, a blank line between paragraphs, as far as the limit
// allows; false once the text is full.
bool append_paragraph(std::string& out, std::uint64_t limit, std::string_view p) {
  if (!out.empty()) {
    std::uint64_t left = room_of(limit, out.size());
    if (left == 0) return false;
    if (left == 1) {
      out += '\n';
      return false;
    }
    out += "\n\n";
  }
  std::uint64_t left = room_of(limit, out.size());
  if (left == 0) return false;
  if (p.size() > left) {
    out.append(text::truncate_utf8(p, std::size_t(left)));
    return false;
  }
  out.append(p);
  return true;
}

// The open paragraphs of a document reader. One buffer per open paragraph: a text box's
// paragraphs stand inside the paragraph that anchors the box, and that paragraph's own text goes
// on after the box ends. Every open buffer counts against the text's limit.
struct ParagraphStack : xml::Handler {
  std::vector<std::string> paras;
  std::size_t open = 0;    // paragraphs open, paras[0, open) theirs
  std::uint64_t held = 0;  // bytes in the open paragraphs' buffers
  bool full = false;
  std::function<std::uint64_t()> room;            // bytes the paragraph buffers may still take
  std::function<void(std::string_view)> end_para;  // a finished, trimmed, non-empty paragraph

  // The paragraphs go to `out`, a blank line between two, within `limit` bytes.
  void write_to(std::string& out, std::uint64_t limit) {
    room = [&out, limit] { return room_of(limit, out.size()); };
    end_para = [this, &out, limit](std::string_view p) {
      if (!append_paragraph(out, limit, p)) stop = true;
    };
  }
  void open_paragraph() {
    if (open == paras.size()) paras.emplace_back();
    paras[open++].clear();
  }
  void close_paragraph() {
    std::string& para = paras[open - 1];
    auto p = text::trim(para);
    if (!p.empty()) end_para(p);
    held -= para.size();
    --open;
  }
  // Appends to the innermost paragraph, as far as the limit allows.
  void put(std::string_view piece) {
    if (full || !open) return;
    std::uint64_t r = room();
    r = r > held ? r - held : 0;
    if (r == 0) {
      full = true;
      return;
    }
    if (piece.size() > r) full = true;
    const std::string_view kept = text::truncate_utf8(piece, std::size_t(std::min<std::uint64_t>(r, piece.size())));
    paras[open - 1].append(kept);
    held += kept.size();
  }
};

// Paragraph collector shared by the DOCX and PPTX readers. Text inside the text element is
// kept with its own spaces: runs are split mid-sentence and "Hello " + "world" must not glue.
struct ParagraphReader : ParagraphStack {
  std::string_view p_tag, t_tag;
  // Empty elements that stand for a character: tabs and line breaks between runs part the words
  // on both sides, a non-breaking hyphen is a hyphen ("well-known").
  std::vector<std::pair<std::string_view, char>> marks;
  bool in_t = false;
  // Office writes a shape's text twice, in the shape itself (the first choice) and in the older
  // form readers fall back on; only the first branch of each alternative is read.
  std::vector<bool> branch_read;  // one per open alternative
  std::size_t depth = 0, skip_at = 0;  // skip_at: depth of the branch being passed over, 0 for none

  // For the next part of the same document.
  void restart() {
    open = 0;
    held = 0;
    in_t = false;
    branch_read.clear();
    depth = skip_at = 0;
  }

  void start(std::string_view name, const char**) override {
    ++depth;
    if (skip_at) return;
    if (name == p_tag) {
      open_paragraph();
    } else if (name == t_tag && open) {
      in_t = true;
    } else if (name == "mc:AlternateContent") {
      branch_read.push_back(false);
    } else if ((name == "mc:Choice" || name == "mc:Fallback") && !branch_read.empty()) {
      if (branch_read.back()) skip_at = depth;
      branch_read.back() = true;
    } else if (open) {
      auto m = std::find_if(marks.begin(), marks.end(), [&](const auto& k) { return k.first == name; });
      if (m != marks.end()) put(std::string_view(&m->second, 1));
    }
  }
  void end(std::string_view name) override {
    const std::size_t at = depth--;
    if (skip_at) {
      if (at == skip_at) skip_at = 0;
      return;
    }
    if (name == t_tag) {
      in_t = false;
    } else if (name == p_tag && open) {
      close_paragraph();
    } else if (name == "mc:AlternateContent" && !branch_read.empty()) {
      branch_read.pop_back();
    }
  }
  void text(std::string_view raw) override {
    if (!in_t || skip_at || !support::text::is_valid_utf8(raw)) return;
    put(raw);
  }
};

// The text of an OpenDocument text or presentation (content.xml): the character data of its
// paragraphs and headings, at any depth of spans and links. A paragraph inside another (a frame's
// text box, a footnote's body) has its own buffer, as in ParagraphReader. White space is
// collapsed as ODF reads it; <text:s text:c="n"/> stands for n spaces, tabs and line breaks for one.
// Comments, tracked deletions, speaker notes, note marks, index templates and text outside the
// text namespace (a frame's title and description) are no part of what the document shows.
struct OdfReader : ParagraphStack {
  std::vector<bool> texty;  // per open element: its name is in the text namespace
  std::size_t skip_at = 0;  // depth of the subtree being passed over, 0 for none

  // Prefix to the usual prefix of its ODF namespace: a writer may bind the text namespace to
  // another one (docutils writes some paragraphs as "ns0:p").
  std::vector<std::pair<std::string, std::string_view>> prefixes;
  std::string canonical_name;

  void learn_prefixes(const char** attrs) {
    static const std::pair<std::string_view, std::string_view> kNamespaces[] = {
        {"urn:oasis:names:tc:opendocument:xmlns:text:1.0", "text"},
        {"urn:oasis:names:tc:opendocument:xmlns:office:1.0", "office"},
        {"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0", "presentation"}};
    for (const char** a = attrs; a && a[0] && a[1]; a += 2) {
      const std::string_view n = a[0];
      if (n.substr(0, 6) != "xmlns:") continue;
      for (const auto& [uri, usual] : kNamespaces)
        if (a[1] == uri && n.substr(6) != usual) prefixes.emplace_back(std::string(n.substr(6)), usual);
    }
  }
  std::string_view canonical(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (prefixes.empty() || colon == std::string_view::npos) return name;
    for (const auto& [prefix, usual] : prefixes)
      if (name.substr(0, colon) == prefix) {
        canonical_name.assign(usual);
        canonical_name.append(name.substr(colon));
        return canonical_name;
      }
    return name;
  }

  static bool is_paragraph(std::string_view n) { return n == "text:p" || n == "text:h"; }
  static bool is_hidden(std::string_view n) {
    static const char* const kHidden[] = {"office:annotation",  "text:tracked-changes", "presentation:notes",
                                          "text:note-citation", "text:sequence-decls",  "office:forms",
                                          "text:table-of-content-source", "text:alphabetical-index-source",
                                          "text:illustration-index-source", "text:user-index-source",
                                          "text:bibliography-source", "text:object-index-source",
                                          "text:table-index-source"};
    for (const char* h : kHidden)
      if (n == h) return true;
    return false;
  }

  void start(std::string_view qualified, const char** attrs) override {
    if (texty.empty()) learn_prefixes(attrs);
    const std::string_view name = canonical(qualified);
    texty.push_back(name.substr(0, 5) == "text:");
    if (skip_at) return;
    if (is_hidden(name)) {
      skip_at = texty.size();
    } else if (is_paragraph(name)) {
      open_paragraph();
    } else if (open && name == "text:s") {
      const char* c = xml::attr(attrs, std::string(qualified.substr(0, qualified.find(':'))) + ":c");
      const long n = c ? std::strtol(c, nullptr, 10) : 1;
      put(std::string(std::size_t(std::clamp(n, 1L, 1024L)), ' '));
    } else if (open && (name == "text:tab" || name == "text:line-break")) {
      put(" ");
    }
  }
  void end(std::string_view qualified) override {
    const std::string_view name = canonical(qualified);
    const std::size_t at = texty.size();
    texty.pop_back();
    if (skip_at) {
      if (at == skip_at) skip_at = 0;
      return;
    }
    if (is_paragraph(name) && open) close_paragraph();
  }
  void text(std::string_view raw) override {
    if (skip_at || !open || texty.empty() || !texty.back()) return;
    if (!support::text::is_valid_utf8(raw)) return;
    // Runs of XML white space read as one space, also across the pieces of a paragraph.
    std::string collapsed;
    collapsed.reserve(raw.size());
    const std::string& para = paras[open - 1];
    bool space = !para.empty() && para.back() == ' ';
    for (char c : raw) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!space) collapsed.push_back(' ');
        space = true;
      } else {
        collapsed.push_back(c);
        space = false;
      }
    }
    put(collapsed);
  }
};

std::optional<std::string> finish(std::string& out) {
  auto t = text::trim(out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_slide(std::string_view n) {
  return n.size() >= 16 && n.substr(0, 16) == "ppt/slides/slide" && n.size() >= 4 && n.substr(n.size() - 4) == ".xml";
}

}  // namespace

std::optional<std::string> extract_docx_text(const zip::Archive& a, std::uint64_t limit) {
  auto idx = a.find("word/document.xml");
  if (!idx) return std::nullopt;
  if (!a.open_entry(*idx).ok()) return std::nullopt;
  std::string out;
  ParagraphReader r;
  r.p_tag = "w:p";
  r.t_tag = "w:t";
  r.marks = {{"w:tab", ' '}, {"w:br", ' '}, {"w:cr", ' '}, {"w:noBreakHyphen", '-'}};
  r.write_to(out, limit);
  xml::read_entry(a, *idx, r);
  // The notes are the document's text too (a citation, a remark), after the body as Word prints
  // them; their separators hold no text.
  for (const char* notes : {"word/footnotes.xml", "word/endnotes.xml"}) {
    if (r.stop) break;
    auto at = a.find(notes);
    if (!at) continue;
    r.restart();
    xml::read_entry(a, *at, r);
  }
  return finish(out);
}

std::optional<std::string> extract_odf_text(const zip::Archive& a, std::uint64_t limit) {
  auto idx = a.find("content.xml");
  if (!idx) return std::nullopt;
  if (!a.open_entry(*idx).ok()) return std::nullopt;
  std::string out;
  OdfReader r;
  r.write_to(out, limit);
  xml::read_entry(a, *idx, r);
  return finish(out);
}

std::vector<std::string> list_pptx_slide_entries(const zip::Archive& a) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (is_slide(a.entry(i).name)) names.push_back(a.entry(i).name);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> extract_pptx_text(const zip::Archive& a, std::uint64_t limit) {
  auto slides = list_pptx_slide_entries(a);
  if (support::log::enabled(support::log::Level::Debug, kTarget)) {
    std::string list;
    for (auto& s : slides) list += (list.empty() ? "" : ", ") + s;
    VX_DEBUG(kTarget, "[PPTX] Found {} slides: [{}]", slides.size(), list);
  }
  std::string total;
  for (auto& name : slides) {
    if (total.size() >= limit) break;
    auto idx = a.find(name);
    if (!idx || !a.open_entry(*idx).ok()) continue;
    std::string slide;
    ParagraphReader r;
    r.p_tag = "a:p";
    r.t_tag = "a:t";
    r.marks = {{"a:br", ' '}};
    r.room = [&] { return room_of(limit, slide.size() + total.size()); };
    r.end_para = [&](std::string_view p) {
      if (!slide.empty()) slide += "\n\n";
      slide.append(p);
    };
    xml::read_entry(a, *idx, r);
    VX_DEBUG(kTarget, "[PPTX] Slide {} text length: {}", name, slide.size());
    std::uint64_t room = room_of(limit, total.size());
    if (room == 0) break;
    if (slide.size() > room) {
      total.append(text::truncate_utf8(slide, std::size_t(room)));
      break;
    }
    total += slide;
    if (total.size() + 2 <= limit) total += "\n\n";
  }
  auto t = text::trim(total);
  VX_DEBUG(kTarget, "[PPTX] Total text length: {}", t.size());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {
// Elements that sit inside a line of text: a word may run on across them ("Final<span>ly</span>",
// a drop cap's "<span>T</span>he"), so they part nothing. Every other element ends a run of text.
bool is_inline_element(std::string_view name) {
  static constexpr std::string_view kInline[] = {"a",    "abbr", "b",    "bdi",  "bdo",   "big",    "cite", "code",
                                                 "data", "del",  "dfn",  "em",   "font",  "i",      "ins",  "kbd",
                                                 "mark", "nobr", "q",    "s",    "samp",  "small",  "span", "strike",
                                                 "strong", "sub", "sup", "time", "tt",   "u",      "var",  "wbr"};
  for (auto e : kInline)
    if (support::text::ascii_iequals(name, e)) return true;
  return false;
}
// Code and style rules, not text a reader sees.
bool is_hidden_element(std::string_view name) {
  return support::text::ascii_iequals(name, "script") || support::text::ascii_iequals(name, "style");
}
}  // namespace

std::string extract_epub_text(const zip::Archive& a, std::uint64_t limit) {
  std::string out;
  auto ends = [](std::string_view n, std::string_view s) { return n.size() >= s.size() && n.substr(n.size() - s.size()) == s; };
  struct Collector : xml::Handler {
    std::string* out;
    std::uint64_t limit;
    bool apart = false;  // a space goes before the next text
    int hidden = 0;      // within script or style
    void start(std::string_view name, const char**) override { tag(name, 1); }
    void end(std::string_view name) override { tag(name, -1); }
    void tag(std::string_view qualified, int step) {
      const std::string_view name = xml::local_name(qualified);
      if (is_hidden_element(name)) hidden = std::max(0, hidden + step);
      if (!is_inline_element(name)) apart = true;
    }
    void text(std::string_view raw) override {
      if (hidden) return;
      auto piece = xml::xml_trim(raw);
      if (piece.empty() || !support::text::is_valid_utf8(piece)) {
        if (!raw.empty()) apart = true;
        return;
      }
      if (out->size() >= limit) {
        stop = true;
        return;
      }
      if ((apart || piece.data() != raw.data()) && !out->empty()) {
        out->push_back(' ');
        if (out->size() >= limit) {
          stop = true;
          return;
        }
      }
      std::uint64_t left = limit - out->size();
      if (piece.size() > left) {
        out->append(text::truncate_utf8(piece, std::size_t(left)));
        stop = true;
        return;
      }
      out->append(piece);
      apart = piece.data() + piece.size() != raw.data() + raw.size();
    }
  };
  for (std::size_t i = 0; i < a.size() && out.size() < limit; ++i) {
    const std::string& n = a.entry(i).name;
    if (!(ends(n, ".html") || ends(n, ".xhtml") || ends(n, ".htm"))) continue;
    Collector c;
    c.out = &out;
    c.limit = limit;
    c.apart = true;  // pages part words
    const std::size_t before = out.size();
    xml::read_entry(a, i, c);
    if (!c.malformed || c.stop) continue;
    // A page that is not well-formed XML (raw HTML a converter let through, such as an unclosed
    // <details>) is shown by readers all the same: read as an .html file is.
    auto bytes = a.read_entry(i, kMaxLenientPageBytes);
    if (!bytes.ok()) continue;
    const ExtractResult visible = text_classifier::classify_text(std::move(*bytes), "html");
    if (!visible.ok() || !visible.outcome().is_indexed()) continue;
    const std::string_view t = text::trim(visible.outcome().text);
    if (t.size() <= out.size() - before) continue;
    out.resize(before);
    if (!out.empty() && out.size() < limit) out.push_back(' ');
    out.append(text::truncate_utf8(t, std::size_t(room_of(limit, out.size()))));
  }
  return std::string(text::trim(out));
}

}  // namespace tessaro_lib::scanner::parsers
