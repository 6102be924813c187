#include "support/charset.h"
#include "support/text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaro_lib::support::charset {

Bom detect_bom(std::string_view b, std::size_t* mark_len) {
  auto set = [&](std::size_t n) {
    if (mark_len) *mark_len = n;
  };
  if (b.size() >= 3 && (unsigned char)b[0] == 0xEF && (unsigned char)b[1] == 0xBB && (unsigned char)b[2] == 0xBF) {
    set(3);
    return Bom::Utf8;
  }
  if (b.size() >= 2 && (unsigned char)b[0] == 0xFF && (unsigned char)b[1] == 0xFE) {
    set(2);
    return Bom::Utf16Le;
  }
  if (b.size() >= 2 && (unsigned char)b[0] == 0xFE && (unsigned char)b[1] == 0xFF) {
    set(2);
    return Bom::Utf16Be;
  }
  set(0);
  return Bom::None;
}

std::size_t utf8_error(std::string_view s, std::size_t* error_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t at, std::size_t len) {
    if (error_len) *error_len = len;
    return at;
  };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      // Text is mostly ASCII: eight bytes at a time while none has its high bit set.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n) return fail(i, 0);
      if (!cont(p[i + 1])) return fail(i, 1);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 1 >= n) return fail(i, 0);
      unsigned char d = p[i + 1];
      bool ok = (c == 0xE0) ? (d >= 0xA0 && d <= 0xBF) : (c == 0xED) ? (d >= 0x80 && d <= 0x9F) : cont(d);
      if (!ok) return fail(i, 1);
      if (i + 2 >= n) return fail(i, 0);
      if (!cont(p[i + 2])) return fail(i, 2);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 1 >= n) return fail(i, 0);
      unsigned char d = p[i + 1];
      bool ok = (c == 0xF0) ? (d >= 0x90 && d <= 0xBF) : (c == 0xF4) ? (d >= 0x80 && d <= 0x8F) : cont(d);
      if (!ok) return fail(i, 1);
      if (i + 2 >= n) return fail(i, 0);
      if (!cont(p[i + 2])) return fail(i, 2);
      if (i + 3 >= n) return fail(i, 0);
      if (!cont(p[i + 3])) return fail(i, 3);
      i += 4;
    } else {
      return fail(i, 1);
    }
  }
  if (error_len) *error_len = 0;
  return std::string_view::npos;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string windows_code_page_converter(unsigned code_page) {
  switch (code_page) {
    case 1200: return "UTF-16LE";
    case 32768: return "macintosh";
    case 367:
    case 32769: return "windows-1252";
    default: return "windows-" + std::to_string(code_page);
  }
}

std::string latin1_to_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 4);
  for (unsigned char c : b) append_utf8(out, c);
  return out;
}

std::optional<std::string> utf16_to_utf8(std::string_view b, bool le) {
  std::string out;
  out.reserve(b.size());
  const std::size_t units = b.size() / 2;
  auto unit = [&](std::size_t k) -> char16_t {
    unsigned char x = b[2 * k], y = b[2 * k + 1];
    return le ? char16_t(x | (y << 8)) : char16_t((x << 8) | y);
  };
  for (std::size_t k = 0; k < units; ++k) {
    char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= units) return std::nullopt;
      char16_t v = unit(k + 1);
      if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

namespace {

// A guess of one of the detector's single-byte code pages, or none: what it falls back to for a
// short text whose bytes it cannot tell apart.
bool single_byte_guess(std::string_view upper) {
  for (std::string_view family : {"ISO-8859", "WINDOWS-125", "KOI8", "IBM8", "MAC-", "TIS-620", "VISCII"})
    if (upper.substr(0, family.size()) == family) return true;
  return upper.empty();
}

// Whether every byte above ASCII is the first byte of a two-byte character of a code page (the
// second byte follows), two such characters stand side by side somewhere, and at least four in
// five are its common ones: the shape of a few words of Chinese or Japanese. A Latin text's
// accented letters stand alone between ASCII ones, and Cyrillic and Greek small letters fall on
// the rarer characters of these code pages.
template <class Lead, class Trail, class Common>
bool two_byte_shaped(std::string_view bytes, Lead lead_ok, Trail trail_ok, Common common_ok) {
  std::size_t pairs = 0, common = 0, last_end = 0;
  bool side_by_side = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) continue;
    if (!lead_ok(c)) return false;
    if (i + 1 == bytes.size()) break;  // the sample may end inside a character
    const auto t = static_cast<unsigned char>(bytes[i + 1]);
    if (!trail_ok(t)) return false;
    side_by_side |= pairs > 0 && last_end == i;
    ++pairs;
    common += common_ok(c);
    last_end = i + 2;
    ++i;
  }
  return side_by_side && common * 5 >= pairs * 4;
}

// GB2312 (and GBK and GB18030 over it): both bytes A1-FE, the first at most F7; common are its
// punctuation and its 3,755 frequent characters (first byte A1-A9 or B0-D7).
bool gb2312_shaped(std::string_view bytes) {
  return two_byte_shaped(
      bytes, [](unsigned c) { return c >= 0xA1 && c <= 0xF7; }, [](unsigned t) { return t >= 0xA1 && t <= 0xFE; },
      [](unsigned c) { return c <= 0xA9 || (c >= 0xB0 && c <= 0xD7); });
}

// Big5: first byte A1-F9, second 40-7E or A1-FE; common are its punctuation and its 5,401
// frequent characters (first byte A1-C6).
bool big5_shaped(std::string_view bytes) {
  return two_byte_shaped(
      bytes, [](unsigned c) { return c >= 0xA1 && c <= 0xF9; },
      [](unsigned t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE); }, [](unsigned c) { return c <= 0xC6; });
}

// Shift_JIS without its half-width katakana: first byte 81-9F or E0-EF, second 40-7E or 80-FC;
// common are kana, punctuation and the first level of kanji (first byte 81-9F).
bool shift_jis_shaped(std::string_view bytes) {
  return two_byte_shaped(
      bytes, [](unsigned c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); },
      [](unsigned t) { return t >= 0x40 && t <= 0xFC && t != 0x7F; }, [](unsigned c) { return c <= 0x9F; });
}

// Every byte above ASCII is a letter of Windows-1252, its euro sign, quotes or dashes.
bool western_shaped(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c < 0x80 || (c >= 0xC0 && c != 0xD7 && c != 0xF7)) continue;
    switch (c) {
      case 0x80: case 0x8A: case 0x8C: case 0x8E: case 0x91: case 0x92: case 0x93: case 0x94:
      case 0x96: case 0x97: case 0x9A: case 0x9C: case 0x9E: case 0x9F:
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string detect(std::string_view bytes, const DetectOptions& options) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> ud(uchardet_new(), uchardet_delete);
  if (!ud) return {};
  if (uchardet_handle_data(ud.get(), bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(ud.get());
  const char* cs = uchardet_get_charset(ud.get());
  std::string guess = cs ? cs : "";
  std::string upper = guess;
  for (auto& c : upper) c = char(std::toupper((unsigned char)c));
  if (!options.allow_iso2022jp && upper.rfind("ISO-2022-JP", 0) == 0) return {};
  // The detector names plain ASCII; it is a subset of UTF-8.
  if (upper == "ASCII") return "UTF-8";
  // Simplified Chinese is the preferred reading of the GB family when a "cn" hint is given.
  if (options.tld_hint == "cn" && (upper == "GB2312" || upper == "GBK" || upper == "HZ-GB-2312" || upper == "EUC-CN"))
    return "GB18030";
  // On a few Chinese or Japanese characters the detector guesses a single-byte code page or nothing
  // (of 14 short notes in GBK it read 10 as Greek, Arabic or Windows-1252): bytes of the shape of
  // GB2312's, Big5's or Shift_JIS's common characters are read so, in that order.
  if (single_byte_guess(upper) && gb2312_shaped(bytes)) return "GB18030";
  if (single_byte_guess(upper) && big5_shaped(bytes)) return "BIG5";
  if (single_byte_guess(upper) && shift_jis_shaped(bytes)) return "SHIFT_JIS";
  // Its DOS, old Mac, Nordic, South European and Vietnamese code pages, which hardly any
  // text is in today, are its tie-breaks on a few accented letters ("señor" came out "seņor",
  // "naïve" "na´ve"): letters that Windows-1252 reads are Western.
  for (std::string_view rare : {"IBM852", "MAC-CENTRALEUROPE", "ISO-8859-3", "ISO-8859-10", "VISCII"})
    if (upper == rare && western_shaped(bytes)) return "WINDOWS-1252";
  return guess;
}

namespace {

struct CountCtx {
  std::size_t replacements = 0;
};

void count_substitute(const void* context, UConverterToUnicodeArgs* args, const char* codeUnits, int32_t length,
                      UConverterCallbackReason reason, UErrorCode* err) {
  auto* ctx = static_cast<CountCtx*>(const_cast<void*>(context));
  if (reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR || reason == UCNV_UNASSIGNED) {
    ctx->replacements++;
    *err = U_ZERO_ERROR;
    static const UChar kRep = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &kRep, 1, 0, err);
    return;
  }
  (void)codeUnits;
  (void)length;
}

}  // namespace

namespace {

// ISO-8859-16 from 0xA0 on (below it is Latin-1): the detector names it for Romanian text, and
// ICU's data has no converter for it.
constexpr char16_t kIso8859_16[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

}  // namespace

struct StreamDecoder::State {
  UConverter* cv = nullptr;  // none for ISO-8859-16, decoded from the table above
  CountCtx ctx;
  char16_t pending = 0;  // a high surrogate whose partner is in the next piece
  std::vector<UChar> buf;
  ~State() {
    if (cv) ucnv_close(cv);
  }
  void emit(char16_t u, std::string& out) {
    if (pending) {
      const char16_t hi = pending;
      pending = 0;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t(hi) - 0xD800) << 10) + (char32_t(u) - 0xDC00));
        return;
      }
      append_utf8(out, 0xFFFD);
      ctx.replacements++;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      pending = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
      ctx.replacements++;
    } else {
      append_utf8(out, u);
    }
  }
};

StreamDecoder::StreamDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

std::optional<StreamDecoder> StreamDecoder::open(std::string_view encoding) {
  std::string name(encoding);
  if (name.empty()) return std::nullopt;
  auto s = std::make_unique<State>();
  // ICU's data has no ISO-8859-16, which the detector names for Romanian text.
  if (text::ascii_iequals(name, "ISO-8859-16")) return StreamDecoder(std::move(s));
  // The detector's name for Korean text (Windows code page 949, a superset of EUC-KR) is not one of ICU's.
  if (text::ascii_iequals(name, "UHC")) name = "windows-949";
  // GB18030 reads all of GB2312 and GBK, which a text labelled with either often holds.
  for (std::string_view gb : {"GB2312", "GBK", "GB_2312-80", "EUC-CN", "CP936", "X-GBK"})
    if (text::ascii_iequals(name, gb)) name = "GB18030";
  UErrorCode st = U_ZERO_ERROR;
  s->cv = ucnv_open(name.c_str(), &st);
  if (U_FAILURE(st) || !s->cv) return std::nullopt;
  ucnv_setToUCallBack(s->cv, count_substitute, &s->ctx, nullptr, nullptr, &st);
  if (U_FAILURE(st)) return std::nullopt;
  s->buf.resize(32768);
  return StreamDecoder(std::move(s));
}

bool StreamDecoder::decode(std::string_view piece, bool last, std::string& out) {
  State& s = *s_;
  if (!s.cv) {
    for (unsigned char c : piece) append_utf8(out, c < 0xA0 ? char32_t(c) : char32_t(kIso8859_16[c - 0xA0]));
    return true;
  }
  const char* src = piece.data();
  const char* end = piece.data() + piece.size();
  while (true) {
    UChar* tgt = s.buf.data();
    UErrorCode st = U_ZERO_ERROR;
    ucnv_toUnicode(s.cv, &tgt, s.buf.data() + s.buf.size(), &src, end, nullptr, last, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return false;
    for (UChar* q = s.buf.data(); q < tgt; ++q) s.emit(*q, out);
    if (st != U_BUFFER_OVERFLOW_ERROR) break;
  }
  if (last && s.pending) {
    s.pending = 0;
    append_utf8(out, 0xFFFD);
    s.ctx.replacements++;
  }
  return true;
}

std::size_t StreamDecoder::replacements() const { return s_->ctx.replacements; }

std::optional<Decoded> decode(std::string_view bytes, std::string_view encoding) {
  std::size_t mark = 0;
  Bom bom = detect_bom(bytes, &mark);
  std::string name(encoding);
  if (bom == Bom::Utf8) name = "UTF-8";
  if (bom == Bom::Utf16Le) name = "UTF-16LE";
  if (bom == Bom::Utf16Be) name = "UTF-16BE";
  bytes.remove_prefix(mark);
  auto decoder = StreamDecoder::open(name);
  if (!decoder) return std::nullopt;
  Decoded out;
  out.text.reserve(bytes.size() + bytes.size() / 2);
  if (!decoder->decode(bytes, true, out.text)) return std::nullopt;
  out.replacements = decoder->replacements();
  out.chars = text::char_count(out.text);
  return out;
}

std::string bytes_to_text(std::string_view bytes) {
  std::size_t mark = 0;
  switch (detect_bom(bytes, &mark)) {
    case Bom::Utf8: {
      auto d = decode(bytes, "UTF-8");
      return d ? d->text : std::string();
    }
    case Bom::Utf16Le: {
      auto d = decode(bytes, "UTF-16LE");
      return d ? d->text : std::string();
    }
    case Bom::Utf16Be: {
      auto d = decode(bytes, "UTF-16BE");
      return d ? d->text : std::string();
    }
    case Bom::None:
      break;
  }
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string guess = detect(bytes.substr(0, 262144), {false, "cn"});
  if (!guess.empty()) {
    if (auto d = decode(bytes, guess); d && d->replacements * 100 <= std::max<std::size_t>(d->chars, 1)) return d->text;
  }
  if (auto d = decode(bytes, "GB18030")) return d->text;
  return latin1_to_utf8(bytes);
}

}  // namespace tessaro_lib::support::charset
