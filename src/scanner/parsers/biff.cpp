// Binary workbooks: BIFF8 and BIFF5 (.xls, in a compound file) and BIFF12 (.xlsb, in a ZIP package).
#include <cstring>
#include <map>

#include "scanner/parsers/cfb.h"
#include "scanner/parsers/spreadsheet.h"
#include "support/charset.h"

namespace tessaro_lib::scanner::parsers {

using support::err;
namespace {

// Little-endian reads with no bounds check: the caller must have made sure that the bytes from o
// on exist (two here, four in u32, eight in f64).
std::uint16_t u16(std::string_view b, std::size_t o) { return std::uint16_t((unsigned char)b[o] | ((unsigned char)b[o + 1] << 8)); }
std::uint32_t u32(std::string_view b, std::size_t o) { return u16(b, o) | (std::uint32_t(u16(b, o + 2)) << 16); }
double f64(std::string_view b, std::size_t o) {
  std::uint64_t v = u32(b, o) | (std::uint64_t(u32(b, o + 4)) << 32);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// Unpacks a number held in 32 bits. Bit 1 chooses between a signed 30-bit integer and the upper
// bits of a double, and bit 0 asks for a division by 100. For example 4939 is 1234 * 4 + 3, so
// both bits are set and the cell becomes the float 12.34, while 22 is 5 * 4 + 2 and stays the
// integer 5.
Cell rk_cell(std::uint32_t rk) {
  Cell c;
  if (rk & 2) {
    // The cast to a signed type comes before the shift so that negative integers keep their sign.
    std::int64_t v = std::int32_t(rk) >> 2;
    if (rk & 1) {
      c.kind = Cell::Kind::Float;
      c.f = double(v) / 100.0;
    } else {
      c.kind = Cell::Kind::Int;
      c.i = v;
    }
  } else {
    // The two flag bits are masked off and the rest becomes the high half of the double; the low
    // half is zero.
    std::uint64_t bits = std::uint64_t(rk & 0xFFFFFFFC) << 32;
    double d;
    std::memcpy(&d, &bits, 8);
    c.kind = Cell::Kind::Float;
    c.f = (rk & 1) ? d / 100.0 : d;
  }
  return c;
}

// Converts little-endian UTF-16 and ignores an odd last byte. A high surrogate followed by a low
// one becomes one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired
// surrogate is handed to append_utf8 as it is.
std::string utf16_units_to_utf8(std::string_view raw) {
  std::string out;
  for (std::size_t k = 0; k + 1 < raw.size(); k += 2) {
    char32_t u = u16(raw, k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 3 < raw.size()) {
      char32_t v = u16(raw, k + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        support::charset::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        k += 2;
        continue;
      }
    }
    support::charset::append_utf8(out, u);
  }
  return out;
}

// ---- BIFF8 ---------------------------------------------------------------------------------

struct Record {
  // The data is a view into the workbook stream, so a record must not outlive that string.
  std::uint16_t type;
  std::string_view data;
};

// Reads a string whose characters may continue into CONTINUE records.
class ContinuedReader {
 public:
  ContinuedReader(std::vector<std::string_view> segs) : segs_(std::move(segs)) {}
  // Once a read has failed this stays false for good, so a caller can make several reads and test
  // once at the end.
  bool ok() const { return ok_; }
  std::size_t avail() const { return seg_ < segs_.size() ? segs_[seg_].size() - pos_ : 0; }
  bool next_seg() {
    if (seg_ + 1 >= segs_.size()) return false;
    ++seg_;
    pos_ = 0;
    return true;
  }
  // Moves on only when the current segment is used up, skipping empty ones. The n bytes must then
  // lie within one segment: a number split across two segments counts as a failure, not as a value
  // to be joined.
  bool ensure(std::size_t n) {
    while (avail() == 0)
      if (!next_seg()) return false;
    return avail() >= n;
  }
  std::uint8_t u8() {
    if (!ensure(1)) return fail(), 0;
    return (unsigned char)segs_[seg_][pos_++];
  }
  std::uint16_t u16v() {
    if (!ensure(2)) return fail(), 0;
    auto v = u16(segs_[seg_], pos_);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32v() {
    if (!ensure(4)) return fail(), 0;
    auto v = u32(segs_[seg_], pos_);
    pos_ += 4;
    return v;
  }
  // Unlike chars, this crosses segment borders without reading a width byte, since only character
  // data restates its width there.
  void skip(std::size_t n) {
    while (n > 0 && ok_) {
      if (avail() == 0 && !next_seg()) return fail();
      std::size_t k = std::min(n, avail());
      pos_ += k;
      n -= k;
    }
  }
  // cch counts characters, not bytes, and the width may change at each border. With 10 wide
  // characters wanted and 8 bytes left, 4 are taken here; if the next segment opens with a 0 byte,
  // the other 6 are read as one byte each.
  std::string chars(std::size_t cch, bool high) {
    std::string out;
    while (cch > 0 && ok_) {
      if (avail() == 0) {
        if (!next_seg()) return fail(), out;
        high = (u8() & 1) != 0;  // a continued string restates its width
        continue;
      }
      std::size_t w = high ? 2 : 1;
      std::size_t k = std::min(cch, avail() / w);
      // A single byte left over where a wide character is due ends up here, because a character is
      // not joined across segments.
      if (k == 0) return fail(), out;
      std::string_view raw = segs_[seg_].substr(pos_, k * w);
      out += high ? utf16_units_to_utf8(raw) : support::charset::latin1_to_utf8(raw);
      pos_ += k * w;
      cch -= k;
    }
    return out;
  }

 private:
  void fail() { ok_ = false; }
  std::vector<std::string_view> segs_;
  std::size_t seg_ = 0, pos_ = 0;
  bool ok_ = true;
};

// Reads a string that lies wholly in one record: a length of one or two bytes, a flag byte,
// optional counts, then the characters. Too short a header gives an empty string, and a length
// beyond the record is cut to what is there: 5 wide characters with 7 bytes left yield 3, the odd
// byte being dropped.
std::string xl_unicode_string(std::string_view d, std::size_t off, bool short_len) {
  if (off + (short_len ? 2 : 3) > d.size()) return {};
  std::size_t cch = short_len ? (unsigned char)d[off] : u16(d, off);
  off += short_len ? 1 : 2;
  bool high = d[off] & 1;
  bool rich = d[off] & 8, ext = d[off] & 4;
  ++off;
  // These two sizes describe data stored after the characters. They are stepped over to reach the
  // text, and the data itself is never read.
  if (rich) off += 2;
  if (ext) off += 4;
  std::size_t bytes = cch * (high ? 2 : 1);
  if (off > d.size()) return {};
  bytes = std::min(bytes, d.size() - off);
  std::string_view raw = d.substr(off, bytes);
  return high ? utf16_units_to_utf8(raw) : support::charset::latin1_to_utf8(raw);
}

// Holds the whole workbook stream in memory. read_globals fills the sheet list, the shared strings
// and the date flags once on opening, and read_sheet then uses them to turn a sheet's records into
// rows.
class XlsWorkbook final : public Workbook {
 public:
  static support::Result<std::unique_ptr<Workbook>> open(std::shared_ptr<zip::Source> src) {
    std::string file(std::size_t(src->size()), '\0');
    VX_TRY_ASSIGN(std::size_t got, src->read_at(0, file.data(), file.size()));
    file.resize(got);
    VX_TRY_ASSIGN(auto cf, cfb::CompoundFile::open(file));
    // The second stream name is tried only when the first cannot be read, and if both fail the
    // error reported is that of the second.
    auto s = cf.read_stream("/Workbook");
    if (!s.ok()) s = cf.read_stream("/Book");
    if (!s.ok()) return err(s.error());
    auto wb = std::make_unique<XlsWorkbook>();
    wb->stream_ = std::move(*s);
    VX_TRY(wb->read_globals());
    return std::unique_ptr<Workbook>(std::move(wb));
  }
  std::vector<std::string> sheet_names() override {
    std::vector<std::string> n;
    for (auto& s : sheets_) n.push_back(s.name);
    return n;
  }
  // Collects the whole sheet before the first callback, so a truncated sheet returns an error
  // without having delivered a row. Rows go out in ascending order whatever the record order, and
  // a later record for the same cell replaces the earlier one. Only cells that were stored are
  // passed: a row with columns 0 and 5 gives a vector of two, so an index there is not a column
  // number. i must be below the number of sheet names.
  support::Status read_sheet(std::size_t i, const std::function<bool(const std::vector<Cell>&)>& row) override {
    std::map<std::uint32_t, std::map<std::uint32_t, Cell>> rows;
    std::size_t off = sheets_[i].pos;
    bool first = true;
    bool pending_string = false;  // a string result follows in a STRING record
    std::uint32_t pending_row = 0, pending_col = 0;
    while (true) {
      auto r = record_at(off);
      if (!r) return err("truncated sheet");
      if (first && r->type != 0x809) return err("sheet without BOF");
      first = false;
      auto d = r->data;
      auto put = [&](std::uint32_t rw, std::uint32_t col, Cell c) {
        if (rows.size() > 1000000) return;
        rows[rw][col] = std::move(c);
      };
      switch (r->type) {
        case 0x0A: goto done;
        case 0xFD:
          if (d.size() >= 10) {
            std::uint32_t k = u32(d, 6);
            Cell c;
            // An index past the shared strings still puts a cell, left as it was constructed.
            if (k < sst_.size()) c.kind = Cell::Kind::String, c.s = sst_[k];
            put(u16(d, 0), u16(d, 2), std::move(c));
          }
          break;
        case 0x204:
        case 0xD6:
          // The minimum covers the 6 bytes of row, column and format and the string's header: a
          // two-byte length, plus a flag byte in BIFF8.
          if (d.size() >= (biff5_ ? 8u : 9u)) {
            Cell c;
            c.kind = Cell::Kind::String;
            c.s = biff5_ ? byte_string(d, 6, 2) : xl_unicode_string(d, 6, false);
            put(u16(d, 0), u16(d, 2), std::move(c));
          }
          break;
        case 0x203:
          if (d.size() >= 14) {
            Cell c;
            c.kind = Cell::Kind::Float;
            c.f = f64(d, 6);
            put(u16(d, 0), u16(d, 2), dated(c, u16(d, 4)));
          }
          break;
        case 0x27E:
          if (d.size() >= 10) put(u16(d, 0), u16(d, 2), dated(rk_cell(u32(d, 6)), u16(d, 4)));
          break;
        case 0xBD:
          if (d.size() >= 6) {
            std::uint32_t rw = u16(d, 0), col = u16(d, 2);
            // Each entry is a format index of 2 bytes and a packed number of 4, for consecutive
            // columns. The last 2 bytes of the record are not an entry, hence the - 2: a record of
            // 24 bytes has entries at 4, 10 and 16, and 16 + 6 = 22 still fits. The size test
            // above keeps the subtraction from wrapping.
            for (std::size_t o = 4; o + 6 <= d.size() - 2; o += 6, ++col) put(rw, col, dated(rk_cell(u32(d, o + 2)), u16(d, o)));
          }
          break;
        case 0x205:
          if (d.size() >= 8) {
            Cell c;
            // Byte 7 tells whether byte 6 is an error code or a truth value; the code itself is
            // not kept.
            if (d[7]) c.kind = Cell::Kind::Error;
            else c.kind = Cell::Kind::Bool, c.b = d[6] != 0;
            put(u16(d, 0), u16(d, 2), c);
          }
          break;
        case 0x06:
          if (d.size() >= 14) {
            std::uint32_t rw = u16(d, 0), col = u16(d, 2);
            Cell c;
            // Forgets an earlier formula whose text never came, so that a later string cannot land
            // in the wrong cell.
            pending_string = false;
            // Two 0xFF bytes at the top of the 8-byte result mean that it is not a number, and its
            // first byte then tells the kind.
            if ((unsigned char)d[12] == 0xFF && (unsigned char)d[13] == 0xFF) {
              switch ((unsigned char)d[6]) {
                case 0: pending_string = true, pending_row = rw, pending_col = col; break;
                case 1: c.kind = Cell::Kind::Bool, c.b = d[8] != 0; break;
                case 2: c.kind = Cell::Kind::Error; break;
                default: break;
              }
            } else {
              c.kind = Cell::Kind::Float;
              c.f = f64(d, 6);
              c = dated(c, u16(d, 4));
            }
            // A formula with a text result gets no cell yet; its position is remembered and the
            // cell is put when the string record arrives.
            if (!pending_string) put(rw, col, c);
          }
          break;
        case 0x207:
          // Without a waiting formula the string has no cell to go to and is passed over.
          if (pending_string) {
            Cell c;
            c.kind = Cell::Kind::String;
            c.s = biff5_ ? byte_string(d, 0, 2) : xl_unicode_string(d, 0, false);
            put(pending_row, pending_col, std::move(c));
            pending_string = false;
          }
          break;
        default:
          break;
      }
      // Every step is at least the 4 header bytes, so even empty records move the loop forward.
      off += 4 + r->data.size();
    }
  done:
    std::vector<Cell> cells;
    for (auto& [rw, cols] : rows) {
      cells.clear();
      for (auto& [c, v] : cols) cells.push_back(v);
      // A false from the callback ends the reading early and still counts as success.
      if (!row(cells)) break;
    }
    return support::ok_status();
  }

 private:
  // Reads the record at off: type and length of 2 bytes each, then the data. Nothing is returned
  // when the header or the data would run past the end of the stream.
  std::optional<Record> record_at(std::size_t off) const {
    if (off + 4 > stream_.size()) return std::nullopt;
    std::uint16_t t = u16(stream_, off), len = u16(stream_, off + 2);
    if (off + 4 + len > stream_.size()) return std::nullopt;
    return Record{t, std::string_view(stream_).substr(off + 4, len)};
  }
  // Walks the records from the start of the stream up to the end record or the first one that does
  // not fit. What was gathered by then is kept, while a wrong first record or an encrypted
  // workbook is an error.
  support::Status read_globals() {
    std::size_t off = 0;
    auto first = record_at(0);
    if (!first || first->type != 0x809 || first->data.size() < 2) return err("not a BIFF8 workbook");
    // Excel 5.0 and 95 (BIFF5) keep their strings in the workbook's code page, one byte a unit.
    biff5_ = u16(first->data, 0) == 0x0500;
    std::vector<std::string_view> raw_names;
    while (auto r = record_at(off)) {
      if (r->type == 0x2F) return err("encrypted workbook");
      if (r->type == 0x85 && r->data.size() >= 8) {
        std::uint32_t pos = u32(r->data, 0);
        std::uint8_t kind = (unsigned char)r->data[5];
        // Only sheets of kind 0 are listed. In BIFF5 the raw name and an unnamed sheet are added
        // together, so both lists share one index when the names are decoded after the loop.
        if (kind == 0 && biff5_) {
          raw_names.push_back(byte_string_raw(r->data, 6, 1));
          sheets_.push_back({std::string(), pos});
        } else if (kind == 0) {
          sheets_.push_back({xl_unicode_string(r->data, 6, true), pos});
        }
      } else if (r->type == 0x42 && r->data.size() >= 2) {
        code_page_ = support::charset::windows_code_page_converter(u16(r->data, 0));
      } else if (r->type == 0x41E && biff5_ && r->data.size() >= 3) {
        formats_[u16(r->data, 0)] = byte_string(r->data, 2, 1);
      } else if (r->type == 0xFC) {
        // Gathers the directly following continuation records as segments of one table. off is not
        // moved past them here; the main loop meets them again and ignores them, as no branch
        // takes their type.
        std::vector<std::string_view> segs{r->data};
        std::size_t o = off + 4 + r->data.size();
        while (auto c = record_at(o)) {
          if (c->type != 0x3C) break;
          segs.push_back(c->data);
          o += 4 + c->data.size();
        }
        read_sst(std::move(segs));
      } else if (r->type == 0x41E && !biff5_ && r->data.size() >= 5) {
        formats_[u16(r->data, 0)] = xl_unicode_string(r->data, 2, false);
      } else if (r->type == 0xE0 && r->data.size() >= 4) {
        // The position in this list is the format index that cells refer to, so the order of the
        // records matters.
        xf_fmt_.push_back(u16(r->data, 2));
      } else if (r->type == 0x0A) {
        break;
      }
      off += 4 + r->data.size();
    }
    // The code page may come after the sheets that it names.
    for (std::size_t k = 0; biff5_ && k < raw_names.size(); ++k) sheets_[k].name = decode_bytes(raw_names[k]);
    // Done after the loop, so a format code may stand before or after the entries that use it.
    // When there is no code for a number, is_date_format gets an empty one.
    for (unsigned f : xf_fmt_) {
      auto it = formats_.find(f);
      date_xf_.push_back(is_date_format(f, it == formats_.end() ? std::string_view() : std::string_view(it->second)));
    }
    return support::ok_status();
  }
  // A BIFF5 string: its length (one or two bytes) at `off`, then its bytes in the code page.
  static std::string_view byte_string_raw(std::string_view d, std::size_t off, std::size_t len_bytes) {
    if (off + len_bytes > d.size()) return {};
    const std::size_t n = len_bytes == 1 ? (unsigned char)d[off] : u16(d, off);
    off += len_bytes;
    return d.substr(off, std::min(n, d.size() - off));
  }
  std::string decode_bytes(std::string_view raw) const {
    // Bytes that cannot be decoded in the code page are read as Latin-1, so a name or a cell is
    // still given some text.
    if (auto t = support::charset::decode(raw, code_page_)) return std::move(t->text);
    return support::charset::latin1_to_utf8(raw);
  }
  std::string byte_string(std::string_view d, std::size_t off, std::size_t len_bytes) const {
    return decode_bytes(byte_string_raw(d, off, len_bytes));
  }
  // Numbers under a date format are date-times.
  Cell dated(Cell c, std::uint16_t xf) const {
    // An index outside the table leaves the cell a plain number. Only the kind changes; the value
    // stays in the field that held it.
    if ((c.kind == Cell::Kind::Float || c.kind == Cell::Kind::Int) && xf < date_xf_.size() && date_xf_[xf])
      c.kind = Cell::Kind::DateTime;
    return c;
  }
  // Fills the shared strings in file order, since cells refer to them by position. The loop ends
  // at the first failed read, so a count larger than the data does no more than reach its end; the
  // strings already read keep their indexes and the half-read one is dropped.
  void read_sst(std::vector<std::string_view> segs) {
    ContinuedReader rd(std::move(segs));
    rd.u32v();
    std::uint32_t unique = rd.u32v();
    for (std::uint32_t k = 0; k < unique && rd.ok(); ++k) {
      std::uint16_t cch = rd.u16v();
      std::uint8_t fl = rd.u8();
      std::uint16_t runs = (fl & 8) ? rd.u16v() : 0;
      std::uint32_t ext = (fl & 4) ? rd.u32v() : 0;
      std::string s = rd.chars(cch, fl & 1);
      // The formatting runs, 4 bytes each, and the extra data follow the characters. Without
      // skipping them the next string would be read from the wrong place.
      rd.skip(std::size_t(runs) * 4);
      rd.skip(ext);
      if (!rd.ok()) break;
      sst_.push_back(std::move(s));
    }
  }
  struct Sheet {
    std::string name;
    std::size_t pos;
  };
  std::string stream_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> sst_;
  std::map<unsigned, std::string> formats_;
  std::vector<unsigned> xf_fmt_;
  std::vector<bool> date_xf_;
  bool biff5_ = false;
  std::string code_page_ = "windows-1252";  // BIFF5's strings, when no CODEPAGE record says
};

// ---- BIFF12 --------------------------------------------------------------------------------

struct B12Reader {
  // Records are handed out as views into this buffer, which must outlive the reader and every body
  // taken from it.
  std::string_view d;
  std::size_t p = 0;
  // Next record; false at the end or on a malformed header.
  bool next(std::uint32_t& type, std::string_view& body) {
    // Seven bits a byte, lowest first, with the top bit saying that another byte follows. The
    // bytes 9C 01 give 0x1C + (1 << 7) = 0x9C, so the types compared in this file are decoded
    // values, not the raw bytes.
    auto varint = [&](int max_bytes, std::uint32_t& v) {
      v = 0;
      for (int k = 0; k < max_bytes; ++k) {
        if (p >= d.size()) return false;
        unsigned char c = d[p++];
        v |= std::uint32_t(c & 0x7F) << (7 * k);
        if (!(c & 0x80)) return true;
      }
      return true;
    };
    std::uint32_t len;
    if (p >= d.size() || !varint(2, type) || !varint(4, len)) return false;
    if (len > d.size() - p) return false;
    body = d.substr(p, len);
    p += len;
    return true;
  }
};

// Reads a 4-byte character count and that many UTF-16 units, moving off past them so that a caller
// can read strings in a row. A count of 0xFFFFFFFF is an absent string and gives an empty one,
// while a count that does not fit gives nullopt.
std::optional<std::string> wide_string(std::string_view b, std::size_t& off) {
  if (off + 4 > b.size()) return std::nullopt;
  std::uint32_t cch = u32(b, off);
  off += 4;
  if (cch == 0xFFFFFFFF) return std::string();
  // Doubled in 64 bits, so a huge count cannot wrap round to a small size.
  if (std::uint64_t(cch) * 2 > b.size() - off) return std::nullopt;
  std::string s = utf16_units_to_utf8(b.substr(off, std::size_t(cch) * 2));
  off += std::size_t(cch) * 2;
  return s;
}

// Keeps the archive open and reads each sheet's part only when it is asked for. The sheet paths,
// shared strings and date flags are loaded on opening; of the parts read there, only the workbook
// part is required.
class XlsbWorkbook final : public Workbook {
 public:
  static support::Result<std::unique_ptr<Workbook>> open(std::shared_ptr<zip::Archive> a) {
    auto wi = a->find("xl/workbook.bin");
    if (!wi) return err("not an xlsb workbook");
    VX_TRY_ASSIGN(std::string wbin, a->read_entry(*wi, 64u << 20));
    auto wb = std::make_unique<XlsbWorkbook>();
    wb->a_ = a;
    // Relationship targets of the workbook part.
    std::map<std::string, std::string> rels;
    if (auto ri = a->find("xl/_rels/workbook.bin.rels")) {
      if (auto rx = a->read_entry(*ri, 16u << 20); rx.ok()) {
        std::string_view x = *rx;
        std::size_t p = 0;
        while ((p = x.find("<Relationship", p)) != std::string_view::npos) {
          std::size_t e = x.find('>', p);
          if (e == std::string_view::npos) break;
          std::string_view tag = x.substr(p, e - p);
          auto attrv = [&](std::string_view n) -> std::string {
            std::size_t q = tag.find(std::string(n) + "=\"");
            if (q == std::string_view::npos) return {};
            q += n.size() + 2;
            std::size_t r = tag.find('"', q);
            return r == std::string_view::npos ? std::string() : std::string(tag.substr(q, r - q));
          };
          std::string tg = attrv("Target");
          // A target with a leading slash is counted from the package root, any other from xl/:
          // worksheets/sheet1.bin becomes xl/worksheets/sheet1.bin.
          if (!tg.empty() && tg[0] == '/') tg = tg.substr(1);
          else tg = "xl/" + tg;
          rels[attrv("Id")] = tg;
          p = e;
        }
      }
    }
    B12Reader rd{wbin};
    std::uint32_t t;
    std::string_view body;
    while (rd.next(t, body)) {
      if (t != 0x9C || body.size() < 8) continue;
      // After 8 bytes come two strings, the relationship id and then the name, so the id must be
      // read first to find the name.
      std::size_t off = 8;
      auto rel = wide_string(body, off);
      auto name = rel ? wide_string(body, off) : std::nullopt;
      if (!name) continue;
      auto it = rels.find(*rel);
      // A sheet without a known target is still listed, with an empty path, so the trouble shows
      // only when it is read.
      wb->sheets_.push_back({*name, it == rels.end() ? std::string() : it->second});
    }
    if (auto si = a->find("xl/sharedStrings.bin")) {
      if (auto sb = a->read_entry(*si, 64u << 20); sb.ok()) {
        B12Reader sr{*sb};
        while (sr.next(t, body)) {
          if (t != 0x13 || body.empty()) continue;
          std::size_t off = 1;
          auto s = wide_string(body, off);
          // A string that cannot be read takes its place as an empty one, so that the indexes of
          // those after it stay right.
          wb->sst_.push_back(s ? *s : std::string());
        }
      }
    }
    if (auto si = a->find("xl/styles.bin")) {
      if (auto sb = a->read_entry(*si, 16u << 20); sb.ok()) {
        B12Reader sr{*sb};
        std::map<unsigned, std::string> codes;
        bool in_cell_xfs = false;
        while (sr.next(t, body)) {
          if (t == 0x2C && body.size() >= 2) {
            std::size_t off = 2;
            if (auto code = wide_string(body, off)) codes[u16(body, 0)] = *code;
          } else if (t == 0x269) {
            in_cell_xfs = true;
          } else if (t == 0x26A) {
            // Entries of type 0x2F count only between these two markers. Any outside them would
            // shift the positions that cells use as style numbers.
            in_cell_xfs = false;
          } else if (t == 0x2F && in_cell_xfs && body.size() >= 4) {
            unsigned f = u16(body, 2);
            auto it = codes.find(f);
            // The date test is made at once, so a format code must come before the entries that
            // use it, unlike in read_globals.
            wb->date_xf_.push_back(is_date_format(f, it == codes.end() ? std::string_view() : std::string_view(it->second)));
          }
        }
      }
    }
    return std::unique_ptr<Workbook>(std::move(wb));
  }
  std::vector<std::string> sheet_names() override {
    std::vector<std::string> n;
    for (auto& s : sheets_) n.push_back(s.name);
    return n;
  }
  // Delivers rows as it goes, in file order, holding the cells of one row at a time. The columns
  // of the cells are not looked at, so gaps are closed up. A bad record header ends the loop just
  // as the end of the data does, and the result is still success.
  support::Status read_sheet(std::size_t i, const std::function<bool(const std::vector<Cell>&)>& row) override {
    auto idx = a_->find(sheets_[i].path);
    if (!idx) return err("sheet part missing");
    VX_TRY_ASSIGN(std::string data, a_->read_entry(*idx, 64u << 20));
    B12Reader rd{data};
    std::uint32_t t;
    std::string_view b;
    std::vector<Cell> cells;
    bool in_row = false;
    auto flush = [&] {
      // Before the first row record there is nothing to deliver. After it a row without cells is
      // still passed on, as an empty vector.
      bool go = !in_row || row(cells);
      cells.clear();
      return go;
    };
    while (rd.next(t, b)) {
      if (t == 0x00) {
        if (!flush()) return support::ok_status();
        in_row = true;
        continue;
      }
      if (t < 0x01 || t > 0x0B || b.size() < 8) continue;
      std::string_view v = b.substr(8);
      Cell c;
      // A value that is too short, or a string index past the table, leaves the cell as
      // constructed, but it is still added to the row.
      switch (t) {
        case 0x02: if (v.size() >= 4) c = rk_cell(u32(v, 0)); break;
        case 0x03: case 0x0B: c.kind = Cell::Kind::Error; break;
        case 0x04: case 0x0A: if (!v.empty()) c.kind = Cell::Kind::Bool, c.b = v[0] != 0; break;
        case 0x05: case 0x09: if (v.size() >= 8) c.kind = Cell::Kind::Float, c.f = f64(v, 0); break;
        case 0x06: case 0x08: {
          std::size_t off = 0;
          if (auto s = wide_string(v, off)) c.kind = Cell::Kind::String, c.s = *s;
          break;
        }
        case 0x07:
          if (v.size() >= 4 && u32(v, 0) < sst_.size()) c.kind = Cell::Kind::String, c.s = sst_[u32(v, 0)];
          break;
        default: break;
      }
      // The style number takes only the low 24 bits, so the top byte must be masked off before the
      // lookup.
      std::uint32_t style = u32(b, 4) & 0xFFFFFF;
      if ((c.kind == Cell::Kind::Float || c.kind == Cell::Kind::Int) && style < date_xf_.size() && date_xf_[style])
        c.kind = Cell::Kind::DateTime;
      cells.push_back(std::move(c));
    }
    // The last row has no row record after it to send it off, so it is delivered here.
    flush();
    return support::ok_status();
  }

 private:
  struct Sheet {
    std::string name, path;
  };
  std::shared_ptr<zip::Archive> a_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> sst_;
  std::vector<bool> date_xf_;
};

}  // namespace

// The source is read in full while opening and is not needed by the workbook afterwards.
support::Result<std::unique_ptr<Workbook>> open_xls_workbook(std::shared_ptr<zip::Source> src) {
  return XlsWorkbook::open(std::move(src));
}
// The workbook shares ownership of the archive, since its sheets are read from it later.
support::Result<std::unique_ptr<Workbook>> open_xlsb_workbook(std::shared_ptr<zip::Archive> a) {
  return XlsbWorkbook::open(std::move(a));
}

}  // namespace tessaro_lib::scanner::parsers
