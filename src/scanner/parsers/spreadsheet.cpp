#include "scanner/parsers/spreadsheet.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "scanner/parsers/text_util.h"
#include "scanner/parsers/xml_stream.h"

namespace tessaro_lib::scanner::parsers {

// Defined with the binary readers.
support::Result<std::unique_ptr<Workbook>> open_xls_workbook(std::shared_ptr<zip::Source> src);
support::Result<std::unique_ptr<Workbook>> open_xlsb_workbook(std::shared_ptr<zip::Archive> archive);

std::string float_cell_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool is_date_format(unsigned id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) return true;
  if (id < 164 && code.empty()) return false;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;  // escaped or padding character
    else if (c == '[') {
      std::size_t e = code.find(']', i);
      if (e == std::string_view::npos) return false;
      std::string_view in = code.substr(i + 1, e - i - 1);
      // [h], [mm], [ss] are elapsed times; colours and conditions are not
      if (!in.empty() && (in[0] == 'h' || in[0] == 'H' || in[0] == 'm' || in[0] == 'M' || in[0] == 's' || in[0] == 'S'))
        return true;
      i = e;
    } else {
      char l = char(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

namespace {

std::string cell_text(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Int: return std::to_string(c.i);
    case Cell::Kind::Float: return float_cell_text(c.f);
    case Cell::Kind::String: return std::string(text::trim(c.s));
    case Cell::Kind::Bool: return c.b ? "1" : "0";
    default: return {};
  }
}

}  // namespace

std::optional<std::string> workbook_to_text(Workbook& wb, std::uint64_t max) {
  std::string out;
  out.reserve(std::size_t(std::min<std::uint64_t>(max, 16384)));
  auto full = [&] { return out.size() >= max; };
  auto room = [&] { return std::size_t(full() ? 0 : max - out.size()); };
  bool stop = false;
  auto names = wb.sheet_names();
  for (std::size_t si = 0; si < names.size() && !stop; ++si) {
    if (full()) break;
    if (si > 0) {
      out += '\n';
      if (full()) break;
    }
    const std::string& name = names[si];
    if (name.size() > room()) {
      out.append(text::truncate_utf8(name, room()));
      break;
    }
    out += name;
    if (full()) break;
    out += '\n';
    std::size_t written = 0;
    bool marker_done = false;
    auto st = wb.read_sheet(si, [&](const std::vector<Cell>& row) {
      if (full()) {
        stop = true;
        return false;
      }
      if (written >= kRowCap) {
        if (!marker_done) out.append(kTruncatedMarker.substr(0, std::min(kTruncatedMarker.size(), room())));
        marker_done = true;
        return false;
      }
      bool any = false;
      for (const Cell& c : row) {
        std::string t = cell_text(c);
        if (t.empty()) continue;
        if (t.size() > room()) {
          out.append(text::truncate_utf8(t, room()));
          stop = true;
          return false;
        }
        out += t;
        if (full()) {
          stop = true;
          return false;
        }
        out += ' ';
        any = true;
      }
      if (any) {
        if (full()) {
          stop = true;
          return false;
        }
        out += '\n';
        ++written;
      }
      return true;
    });
    (void)st;  // an unreadable sheet keeps its name
  }
  auto t = text::trim(out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

// ---- xlsx ----------------------------------------------------------------------------------

std::string resolve_target(std::string_view base_dir, std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
  std::string path = std::string(base_dir) + std::string(target);
  // fold "dir/../x"
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string p = path.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string o;
  for (auto& p : parts) o += (o.empty() ? "" : "/") + p;
  return o;
}

std::map<std::string, std::string> read_rels(const zip::Archive& a, const std::string& rels_name,
                                             std::string_view base_dir) {
  std::map<std::string, std::string> m;
  auto idx = a.find(rels_name);
  if (!idx) return m;
  struct H : xml::Handler {
    std::map<std::string, std::string>* m;
    std::string_view base;
    void start(std::string_view name, const char** at) override {
      if (xml::local_name(name) != "Relationship") return;
      const char* id = xml::attr(at, "Id");
      const char* tg = xml::attr(at, "Target");
      if (id && tg) (*m)[id] = resolve_target(base, tg);
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
  } h;
  h.m = &m;
  h.base = base_dir;
  xml::read_entry(a, *idx, h);
  return m;
}

class XlsxWorkbook final : public Workbook {
 public:
  static support::Result<std::unique_ptr<Workbook>> open(std::shared_ptr<zip::Archive> a) {
    auto wbi = a->find("xl/workbook.xml");
    if (!wbi) return support::err("not an xlsx workbook");
    auto wb = std::make_unique<XlsxWorkbook>();
    wb->a_ = a;
    struct H : xml::Handler {
      std::vector<std::pair<std::string, std::string>> sheets;
      void start(std::string_view name, const char** at) override {
        if (xml::local_name(name) != "sheet") return;
        const char* n = xml::attr(at, "name");
        const char* id = xml::attr(at, "r:id");
        sheets.emplace_back(n ? n : "", id ? id : "");
      }
      void end(std::string_view) override {}
      void text(std::string_view) override {}
    } h;
    if (!xml::read_entry(*a, *wbi, h)) return support::err("unreadable xlsx workbook part");
    auto rels = read_rels(*a, "xl/_rels/workbook.xml.rels", "xl/");
    for (auto& [n, id] : h.sheets) {
      auto it = rels.find(id);
      wb->sheets_.push_back({n, it == rels.end() ? std::string() : it->second});
    }
    std::string sst = "xl/sharedStrings.xml";
    for (auto& [id, tg] : rels)
      if (tg.size() >= 17 && tg.substr(tg.size() - 17) == "sharedStrings.xml") sst = tg;
    wb->load_strings(sst);
    wb->load_styles();
    return std::unique_ptr<Workbook>(std::move(wb));
  }
  std::vector<std::string> sheet_names() override {
    std::vector<std::string> n;
    for (auto& s : sheets_) n.push_back(s.name);
    return n;
  }
  support::Status read_sheet(std::size_t i, const std::function<bool(const std::vector<Cell>&)>& row) override {
    auto idx = a_->find(sheets_[i].path);
    if (!idx) return support::err("sheet part missing");
    struct H : xml::Handler {
      const std::vector<std::string>* sst;
      const std::function<bool(const std::vector<Cell>&)>* row;
      std::vector<Cell> cells;
      const std::vector<bool>* date_xf;
      std::string type, value, inline_text;
      bool date_style = false;
      bool in_v = false, in_is_t = false, in_is = false, in_c = false;
      void start(std::string_view qualified, const char** at) override {
        const std::string_view n = xml::local_name(qualified);
        if (n == "row") cells.clear();
        else if (n == "c") {
          const char* t = xml::attr(at, "t");
          type = t ? t : "n";
          const char* st = xml::attr(at, "s");
          unsigned long xf = st ? std::strtoul(st, nullptr, 10) : 0;
          date_style = xf < date_xf->size() && (*date_xf)[xf];
          value.clear();
          inline_text.clear();
          in_c = true;
        } else if (n == "v" && in_c) in_v = true;
        else if (n == "is" && in_c) in_is = true;
        else if (n == "t" && in_is) in_is_t = true;
      }
      void end(std::string_view qualified) override {
        const std::string_view n = xml::local_name(qualified);
        if (n == "v") in_v = false;
        else if (n == "t") in_is_t = false;
        else if (n == "is") in_is = false;
        else if (n == "c") {
          in_c = false;
          Cell c;
          if (type == "s") {
            char* e = nullptr;
            unsigned long k = std::strtoul(value.c_str(), &e, 10);
            if (!value.empty() && k < sst->size()) {
              c.kind = Cell::Kind::String;
              c.s = (*sst)[k];
            }
          } else if (type == "str") {
            c.kind = Cell::Kind::String;
            c.s = value;
          } else if (type == "inlineStr") {
            c.kind = Cell::Kind::String;
            c.s = inline_text;
          } else if (type == "b") {
            if (!value.empty()) {
              c.kind = Cell::Kind::Bool;
              c.b = value == "1" || value == "true";
            }
          } else if (type == "e") {
            c.kind = Cell::Kind::Error;
          } else if (type == "d") {
            c.kind = Cell::Kind::DateTime;
          } else if (!value.empty()) {
            char* e = nullptr;
            double d = std::strtod(value.c_str(), &e);
            if (e && *e == '\0' && date_style) {
              c.kind = Cell::Kind::DateTime;
            } else if (e && *e == '\0') {
              c.kind = Cell::Kind::Float;
              c.f = d;
            } else {
              c.kind = Cell::Kind::String;
              c.s = value;
            }
          }
          cells.push_back(std::move(c));
        } else if (n == "row") {
          if (!(*row)(cells)) stop = true;
          cells.clear();
        }
      }
      void text(std::string_view raw) override {
        if (in_v) value.append(raw);
        else if (in_is_t) inline_text.append(raw);
      }
    } h;
    h.sst = &strings_;
    h.date_xf = &date_xf_;
    h.row = &row;
    if (!xml::read_entry(*a_, *idx, h) && !h.stop) return support::err("malformed sheet part");
    return support::ok_status();
  }

 private:
  struct Sheet {
    std::string name, path;
  };
  void load_strings(const std::string& name) {
    auto idx = a_->find(name);
    if (!idx) return;
    struct H : xml::Handler {
      std::vector<std::string>* out;
      std::string cur;
      bool in_si = false, in_t = false;
      int in_rph = 0;
      void start(std::string_view qualified, const char**) override {
        const std::string_view n = xml::local_name(qualified);
        if (n == "si") in_si = true, cur.clear();
        else if (n == "rPh") ++in_rph;
        else if (n == "t" && in_si && !in_rph) in_t = true;
      }
      void end(std::string_view qualified) override {
        const std::string_view n = xml::local_name(qualified);
        if (n == "si") {
          in_si = false;
          out->push_back(std::move(cur));
          cur.clear();
        } else if (n == "rPh") --in_rph;
        else if (n == "t") in_t = false;
      }
      void text(std::string_view raw) override {
        if (in_t) cur.append(raw);
      }
    } h;
    h.out = &strings_;
    xml::read_entry(*a_, *idx, h);
  }
  void load_styles() {
    auto idx = a_->find("xl/styles.xml");
    if (!idx) return;
    struct H : xml::Handler {
      std::map<unsigned, std::string> codes;
      std::vector<unsigned> xf_fmt;
      bool in_cell_xfs = false;
      void start(std::string_view qualified, const char** at) override {
        const std::string_view n = xml::local_name(qualified);
        if (n == "numFmt") {
          const char* id = xml::attr(at, "numFmtId");
          const char* code = xml::attr(at, "formatCode");
          if (id && code) codes[unsigned(std::strtoul(id, nullptr, 10))] = code;
        } else if (n == "cellXfs") {
          in_cell_xfs = true;
        } else if (n == "xf" && in_cell_xfs) {
          const char* id = xml::attr(at, "numFmtId");
          xf_fmt.push_back(id ? unsigned(std::strtoul(id, nullptr, 10)) : 0);
        }
      }
      void end(std::string_view qualified) override {
        if (xml::local_name(qualified) == "cellXfs") in_cell_xfs = false;
      }
      void text(std::string_view) override {}
    } h;
    xml::read_entry(*a_, *idx, h);
    for (unsigned f : h.xf_fmt) {
      auto it = h.codes.find(f);
      date_xf_.push_back(is_date_format(f, it == h.codes.end() ? std::string_view() : std::string_view(it->second)));
    }
  }
  std::shared_ptr<zip::Archive> a_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> strings_;
  std::vector<bool> date_xf_;
};

// ---- ods -----------------------------------------------------------------------------------

class OdsWorkbook final : public Workbook {
 public:
  static support::Result<std::unique_ptr<Workbook>> open(std::shared_ptr<zip::Archive> a) {
    auto idx = a->find("content.xml");
    if (!idx) return support::err("not an ods workbook");
    // Table names come from a first pass that stops before any cell is read.
    auto wb = std::make_unique<OdsWorkbook>();
    wb->a_ = a;
    wb->idx_ = *idx;
    struct H : xml::Handler {
      std::vector<std::string>* names;
      void start(std::string_view n, const char** at) override {
        if (n == "table:table") {
          const char* nm = xml::attr(at, "table:name");
          names->push_back(nm ? nm : "");
        }
      }
      void end(std::string_view) override {}
      void text(std::string_view) override {}
    } h;
    h.names = &wb->names_;
    if (!xml::read_entry(*a, *idx, h)) return support::err("malformed ods content");
    return std::unique_ptr<Workbook>(std::move(wb));
  }
  std::vector<std::string> sheet_names() override { return names_; }
  support::Status read_sheet(std::size_t want, const std::function<bool(const std::vector<Cell>&)>& row) override {
    struct H : xml::Handler {
      std::size_t want;
      long table = -1;
      bool in_table = false;
      const std::function<bool(const std::vector<Cell>&)>* row;
      std::vector<Cell> cells;
      std::size_t row_repeat = 1, col_repeat = 1;
      Cell cell;
      bool in_cell = false, in_p = false, string_cell = false;
      int p_count = 0;
      void start(std::string_view n, const char** at) override {
        if (n == "table:table") {
          ++table;
          in_table = std::size_t(table) == want;
          return;
        }
        if (!in_table) return;
        if (n == "table:table-row") {
          cells.clear();
          const char* r = xml::attr(at, "table:number-rows-repeated");
          row_repeat = r ? std::max<unsigned long>(1, std::strtoul(r, nullptr, 10)) : 1;
        } else if (n == "table:table-cell" || n == "table:covered-table-cell") {
          in_cell = true;
          cell = Cell{};
          p_count = 0;
          const char* c = xml::attr(at, "table:number-columns-repeated");
          col_repeat = c ? std::max<unsigned long>(1, std::strtoul(c, nullptr, 10)) : 1;
          const char* vt = xml::attr(at, "office:value-type");
          std::string_view type = vt ? vt : "";
          string_cell = type == "string" || type.empty();
          if (type == "float" || type == "percentage" || type == "currency") {
            const char* v = xml::attr(at, "office:value");
            if (v) cell.kind = Cell::Kind::Float, cell.f = std::strtod(v, nullptr);
          } else if (type == "boolean") {
            const char* v = xml::attr(at, "office:boolean-value");
            cell.kind = Cell::Kind::Bool;
            cell.b = v && std::string_view(v) == "true";
          } else if (type == "date") {
            cell.kind = Cell::Kind::DateTime;
          } else if (type == "time") {
            cell.kind = Cell::Kind::Duration;
          }
        } else if (n == "text:p" && in_cell) {
          in_p = true;
          if (string_cell) {
            if (p_count++ > 0) cell.s += '\n';
            cell.kind = Cell::Kind::String;
          }
        } else if (in_p && string_cell && n == "text:s") {
          const char* c = xml::attr(at, "text:c");
          cell.s.append(std::min<unsigned long>(c ? std::strtoul(c, nullptr, 10) : 1, 1024), ' ');
        } else if (in_p && string_cell && n == "text:tab") {
          cell.s += '\t';
        } else if (in_p && string_cell && n == "text:line-break") {
          cell.s += '\n';
        }
      }
      void end(std::string_view n) override {
        if (n == "table:table") {
          if (in_table) stop = true;
          in_table = false;
          return;
        }
        if (!in_table) return;
        if (n == "text:p") in_p = false;
        else if (n == "table:table-cell" || n == "table:covered-table-cell") {
          in_cell = false;
          bool empty = cell.kind == Cell::Kind::Empty || (cell.kind == Cell::Kind::String && cell.s.empty());
          // Long runs of repeated empty cells fill a sheet's width; one stands for all.
          // A row holds at most a sheet's width of cells, however the repeats add up.
          std::size_t reps = empty ? 1 : std::min<std::size_t>(col_repeat, 16384);
          for (std::size_t k = 0; k < reps && cells.size() < 16384; ++k) cells.push_back(cell);
        } else if (n == "table:table-row") {
          bool any = false;
          for (auto& c : cells)
            if (c.kind != Cell::Kind::Empty) any = true;
          std::size_t reps = any ? std::min<std::size_t>(row_repeat, kRowCap + 1) : 1;
          for (std::size_t k = 0; k < reps; ++k)
            if (!(*row)(cells)) {
              stop = true;
              break;
            }
          cells.clear();
        }
      }
      void text(std::string_view raw) override {
        if (in_table && in_p && string_cell) cell.s.append(raw);
      }
    } h;
    h.want = want;
    h.row = &row;
    if (!xml::read_entry(*a_, idx_, h) && !h.stop) return support::err("malformed ods content");
    return support::ok_status();
  }

 private:
  std::shared_ptr<zip::Archive> a_;
  std::size_t idx_ = 0;
  std::vector<std::string> names_;
};

}  // namespace

support::Result<std::unique_ptr<Workbook>> open_workbook(WorkbookFormat f, std::shared_ptr<zip::Source> src) {
  if (f == WorkbookFormat::Xls) return open_xls_workbook(src);
  VX_TRY_ASSIGN(auto a, zip::Archive::open(src));
  switch (f) {
    case WorkbookFormat::Xlsx: return XlsxWorkbook::open(a);
    case WorkbookFormat::Ods: return OdsWorkbook::open(a);
    case WorkbookFormat::Xlsb: return open_xlsb_workbook(a);
    default: break;
  }
  return support::err("unknown workbook format");
}

std::optional<std::string> extract_spreadsheet_text(BoundedSourceReader source, WorkbookFormat format,
                                                    std::uint64_t max_text_bytes) {
  auto wb = open_workbook(format, zip::file_source(std::move(source)));
  if (!wb.ok()) return std::nullopt;
  return workbook_to_text(**wb, max_text_bytes);
}

}  // namespace tessaro_lib::scanner::parsers
