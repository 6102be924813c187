#include "scanner/parsers/rtf.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/charset.h"
#include "support/text.h"

namespace tessaro_lib::scanner::parsers {

namespace {

namespace cs = support::charset;

// Windows code page of a font's character set (\fcharsetN); 0 for the document's own.
int codepage_of_charset(int charset) {
  switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0;
  }
}

// Groups whose text is no part of what the document shows: tables, pictures, embedded data,
// field instructions, bookmarks and the list numbers drawn before a paragraph.
bool is_hidden_destination(std::string_view w) {
  static const char* const kHidden[] = {
      "colortbl", "stylesheet", "info",      "pict",       "objdata",   "themedata", "colorschememapping",
      "latentstyles", "datastore", "xmlnstbl", "listtable", "listoverridetable", "rsidtbl", "generator",
      "filetbl",  "revtbl",     "pgdsctbl",  "fldinst",    "bkmkstart", "bkmkend",   "pntext",
      "pntxta",   "pntxtb",     "listtext",  "nonshppict", "sp",        "userprops", "docvar",
      "fontemb",  "fontfile",   "ftnsep",    "ftnsepc",    "aftnsep",   "aftnsepc",  "template",
      "xe",       "tc",         "txe",       "blipuid",    "mmathPr",   "passwordhash", "wgrffmtfilter"};
  for (const char* h : kHidden)
    if (w == h) return true;
  return false;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Group {
  bool hidden = false;
  bool font_table = false;
  int uc = 1;     // fallback characters written after each \u
  int font = -1;  // -1: the default font
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::string run() {
    groups_.push_back(Group{});
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      if (c == '{') {
        flush();
        skip_ = 0;
        if (groups_.size() < kMaxDepth) groups_.push_back(groups_.back());
        else ++unpushed_;
      } else if (c == '}') {
        flush();
        skip_ = 0;
        if (unpushed_) --unpushed_;
        else if (groups_.size() > 1) groups_.pop_back();
      } else if (c == '\\') {
        control();
      } else if (c == '\r' || c == '\n') {
        // Line ends of the file carry no meaning.
      } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      } else if (take_fallback()) {
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        byte(static_cast<unsigned char>(c));
      } else {
        emit(std::string_view(&c, 1));
      }
    }
    flush();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kMaxDepth = 4096;

  Group& top() { return groups_.back(); }
  bool shown() const { return !groups_.back().hidden && !groups_.back().font_table; }

  // A character written after \u for readers that cannot show it.
  bool take_fallback() {
    if (skip_ == 0) return false;
    --skip_;
    return true;
  }

  void emit(std::string_view s) {
    flush();
    if (shown()) out_.append(s);
  }
  void emit(char32_t cp) {
    flush();
    if (!shown()) return;
    if (high_ && cp >= 0xDC00 && cp <= 0xDFFF) {
      cs::append_utf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (cp - 0xDC00));
      high_ = 0;
      return;
    }
    high_ = 0;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      high_ = cp;
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
    cs::append_utf8(out_, cp);
  }

  int codepage() {
    auto f = fonts_.find(top().font < 0 ? default_font_ : top().font);
    if (f != fonts_.end() && f->second != 0) return f->second;
    return doc_codepage_;
  }

  // Code page bytes are gathered: a character of a double-byte code page comes as two escapes.
  void byte(unsigned char b) {
    if (!shown()) return;
    const int cp = codepage();
    if (!bytes_.empty() && cp != bytes_codepage_) flush();
    bytes_codepage_ = cp;
    bytes_.push_back(static_cast<char>(b));
  }
  // A run of escapes is no file: nothing in it is a byte-order mark. One converter serves the runs
  // of a code page: a document writes every accented word as a run of its own.
  void flush() {
    if (bytes_.empty()) return;
    if (!decoder_ || decoder_codepage_ != bytes_codepage_) {
      decoder_ = cs::StreamDecoder::open(cs::windows_code_page_converter(unsigned(bytes_codepage_)));
      if (!decoder_) decoder_ = cs::StreamDecoder::open("windows-1252");
      decoder_codepage_ = bytes_codepage_;
    }
    if (decoder_) decoder_->decode(bytes_, true, out_);
    bytes_.clear();
  }

  void control() {
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    if (!is_letter(c)) {
      ++pos_;
      symbol(c);
      return;
    }
    const std::size_t start = pos_;
    while (pos_ < in_.size() && pos_ - start < 32 && is_letter(in_[pos_])) ++pos_;
    const std::string_view word = in_.substr(start, pos_ - start);
    bool has_arg = false;
    bool negative = false;
    std::int64_t arg = 0;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    for (int digits = 0; pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; ++pos_, ++digits) {
      if (digits < 10) arg = arg * 10 + (in_[pos_] - '0');
      has_arg = true;
    }
    if (negative) arg = -arg;
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    control_word(word, has_arg, static_cast<int>(arg));
  }

  void symbol(char c) {
    switch (c) {
      case '\'': {
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        if (pos_ + 2 > in_.size()) {
          pos_ = in_.size();  // cut off inside the escape
          return;
        }
        const int hi = hex(in_[pos_]), lo = hex(in_[pos_ + 1]);
        if (hi < 0 || lo < 0) return;
        pos_ += 2;
        if (take_fallback()) return;
        byte(static_cast<unsigned char>(hi * 16 + lo));
        return;
      }
      case '\\': case '{': case '}':
        if (!take_fallback()) emit(std::string_view(&c, 1));
        return;
      case '*':
        // A destination a reader may ignore: none of them holds text a reader sees.
        top().hidden = true;
        return;
      case '~': emit(char32_t{0xA0}); return;
      case '_': emit(std::string_view("-")); return;
      case '\r': case '\n': emit(std::string_view("\n")); return;
      case '\t': emit(std::string_view("\t")); return;
      default: return;  // \- (an optional hyphen), \| and \: show nothing
    }
  }

  void control_word(std::string_view w, bool has_arg, int arg) {
    if (w == "bin") {
      // Raw binary data of the given length follows.
      flush();
      pos_ += std::min<std::size_t>(has_arg && arg > 0 ? std::size_t(arg) : 0, in_.size() - pos_);
      return;
    }
    if (w == "u") {
      skip_ = 0;
      emit(char32_t(arg < 0 ? arg + 65536 : arg));
      skip_ = top().uc;
      return;
    }
    skip_ = 0;
    if (w == "uc") top().uc = has_arg && arg >= 0 ? arg : 1;
    else if (w == "par" || w == "line" || w == "sect" || w == "page" || w == "row" || w == "nestrow") emit("\n");
    else if (w == "tab" || w == "cell" || w == "nestcell") emit("\t");
    else if (w == "emdash") emit(char32_t{0x2014});
    else if (w == "endash") emit(char32_t{0x2013});
    else if (w == "emspace" || w == "enspace" || w == "qmspace") emit(" ");
    else if (w == "bullet") emit(char32_t{0x2022});
    else if (w == "lquote") emit(char32_t{0x2018});
    else if (w == "rquote") emit(char32_t{0x2019});
    else if (w == "ldblquote") emit(char32_t{0x201C});
    else if (w == "rdblquote") emit(char32_t{0x201D});
    else if (w == "fonttbl") top().font_table = true;
    else if (w == "f" && has_arg) {
      flush();
      if (top().font_table) table_font_ = arg;
      else top().font = arg;
    } else if (w == "fcharset" && has_arg && top().font_table) fonts_[table_font_] = codepage_of_charset(arg);
    else if (w == "cpg" && has_arg && top().font_table) fonts_[table_font_] = arg;
    else if (w == "deff" && has_arg) default_font_ = arg;
    else if (w == "ansicpg" && has_arg && arg > 0) doc_codepage_ = arg;
    else if (w == "mac") doc_codepage_ = 10000;
    else if (w == "pc") doc_codepage_ = 437;
    else if (w == "pca") doc_codepage_ = 850;
    else if (is_hidden_destination(w)) top().hidden = true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Group> groups_;
  std::size_t unpushed_ = 0;  // groups past the depth bound, read as part of the last one kept
  int skip_ = 0;
  std::string out_;
  std::string bytes_;
  int bytes_codepage_ = 1252;
  std::optional<cs::StreamDecoder> decoder_;  // the converter of decoder_codepage_
  int decoder_codepage_ = 0;
  int doc_codepage_ = 1252;
  int default_font_ = 0;
  int table_font_ = 0;
  std::map<int, int> fonts_;  // font number to its code page
  char32_t high_ = 0;         // a high surrogate waiting for its pair
};

}  // namespace

bool looks_like_rtf(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && i < 64 && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  return bytes.substr(i, 5) == "{\\rtf";
}

std::optional<std::string> rtf_to_text(std::string_view bytes) {
  std::string raw = Reader(bytes).run();
  // Lines keep their words; white space left by the markup at their ends goes.
  std::string out;
  out.reserve(raw.size());
  std::size_t blank = 0;
  for (std::size_t at = 0; at <= raw.size();) {
    std::size_t end = raw.find('\n', at);
    if (end == std::string::npos) end = raw.size();
    const std::string_view line = support::text::trim(std::string_view(raw).substr(at, end - at));
    if (line.empty()) {
      ++blank;
    } else {
      if (!out.empty()) out.append(blank ? "\n\n" : "\n");
      out.append(line);
      blank = 0;
    }
    at = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tessaro_lib::scanner::parsers
