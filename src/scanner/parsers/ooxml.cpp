#include "scanner/parsers/ooxml.h"

#include <algorithm>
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

// Paragraph collector shared by the DOCX and PPTX readers. Text inside the text element is
// kept with its own spaces: runs are split mid-sentence and "Hello " + "world" must not glue.
struct ParagraphReader : xml::Handler {
  std::string_view p_tag, t_tag;
  // Empty elements that stand for a character: tabs and line breaks between runs part the words
  // on both sides, a non-breaking hyphen is a hyphen ("well-known").
  std::vector<std::pair<std::string_view, char>> marks;
  // One buffer per open paragraph: a text box's paragraphs stand inside the paragraph that
  // anchors the box, and that paragraph's own text goes on after the box ends.
  std::vector<std::string> paras;
  std::size_t open = 0;    // paragraphs open, paras[0, open) theirs
  std::uint64_t held = 0;  // bytes in the open paragraphs' buffers
  bool in_t = false, full = false;
  // Office writes a shape's text twice, in the shape itself (the first choice) and in the older
  // form readers fall back on; only the first branch of each alternative is read.
  std::vector<bool> branch_read;  // one per open alternative
  std::size_t depth = 0, skip_at = 0;  // skip_at: depth of the branch being passed over, 0 for none
  std::function<std::uint64_t()> room;            // bytes the paragraph buffers may still take
  std::function<void(std::string_view)> end_para;  // a finished, trimmed, non-empty paragraph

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
      if (open == paras.size()) paras.emplace_back();
      paras[open++].clear();
    } else if (name == t_tag && open) {
      in_t = true;
    } else if (name == "mc:AlternateContent") {
      branch_read.push_back(false);
    } else if ((name == "mc:Choice" || name == "mc:Fallback") && !branch_read.empty()) {
      if (branch_read.back()) skip_at = depth;
      branch_read.back() = true;
    } else if (open && !full) {
      auto m = std::find_if(marks.begin(), marks.end(), [&](const auto& k) { return k.first == name; });
      if (m != marks.end() && room() > held) {
        paras[open - 1].push_back(m->second);
        ++held;
      }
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
      std::string& para = paras[open - 1];
      auto p = text::trim(para);
      if (!p.empty()) end_para(p);
      held -= para.size();
      --open;
    } else if (name == "mc:AlternateContent" && !branch_read.empty()) {
      branch_read.pop_back();
    }
  }
  void text(std::string_view raw) override {
    if (!in_t || full || skip_at || !open) return;
    if (!support::text::is_valid_utf8(raw)) return;
    std::uint64_t r = room();
    r = r > held ? r - held : 0;
    if (r == 0) {
      full = true;
      return;
    }
    if (raw.size() > r) full = true;
    const std::string_view piece = text::truncate_utf8(raw, std::size_t(std::min<std::uint64_t>(r, raw.size())));
    paras[open - 1].append(piece);
    held += piece.size();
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
  r.room = [&] { return room_of(limit, out.size()); };
  r.end_para = [&](std::string_view p) {
    if (!out.empty()) {
      std::uint64_t left = room_of(limit, out.size());
      if (left == 0) {
        r.stop = true;
        return;
      }
      if (left == 1) {
        out += '\n';
        r.stop = true;
        return;
      }
      out += "\n\n";
    }
    std::uint64_t left = room_of(limit, out.size());
    if (left == 0) {
      r.stop = true;
      return;
    }
    if (p.size() > left) {
      out.append(text::truncate_utf8(p, std::size_t(left)));
      r.stop = true;
      return;
    }
    out.append(p);
  };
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

std::string extract_epub_text(const zip::Archive& a, std::uint64_t limit) {
  std::string out;
  auto ends = [](std::string_view n, std::string_view s) { return n.size() >= s.size() && n.substr(n.size() - s.size()) == s; };
  struct Collector : xml::Handler {
    std::string* out;
    std::uint64_t limit;
    void start(std::string_view, const char**) override {}
    void end(std::string_view) override {}
    void text(std::string_view raw) override {
      auto piece = xml::xml_trim(raw);
      if (piece.empty() || !support::text::is_valid_utf8(piece)) return;
      if (out->size() >= limit) {
        stop = true;
        return;
      }
      std::uint64_t left = limit - out->size();
      if (piece.size() > left) {
        out->append(text::truncate_utf8(piece, std::size_t(left)));
        stop = true;
        return;
      }
      out->append(piece);
      if (out->size() < limit) out->push_back(' ');
    }
  };
  for (std::size_t i = 0; i < a.size() && out.size() < limit; ++i) {
    const std::string& n = a.entry(i).name;
    if (!(ends(n, ".html") || ends(n, ".xhtml") || ends(n, ".htm"))) continue;
    Collector c;
    c.out = &out;
    c.limit = limit;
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
    out.append(text::truncate_utf8(t, std::size_t(room_of(limit, out.size()))));
    if (out.size() < limit) out.push_back(' ');
  }
  return std::string(text::trim(out));
}

}  // namespace tessaro_lib::scanner::parsers
