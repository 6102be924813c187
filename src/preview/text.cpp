// The beginning of a text file in its real encoding: a byte-order mark, UTF-8, or the
// detector's guess, named as the WHATWG Encoding Standard spells it.
#include <algorithm>
#include <array>
#include <cctype>

#include "preview/preview.h"
#include "preview/target_file.h"
#include "support/charset.h"
#include "support/text.h"

namespace tessaro_lib::preview {

namespace charset = support::charset;

namespace {

constexpr std::size_t kReadLimit = 262144;
constexpr std::size_t kCharLimit = 100000;

struct NamedEncoding {
  std::string_view detector;  // the detector's name, upper case
  std::string_view whatwg;    // the standard's name
  std::string_view converter; // what decodes it
};

// The detector's names mapped to the standard's. Its GB18030 guess covers GBK text, which the
// standard decodes with the gb18030 decoder under the name "GBK".
constexpr std::array<NamedEncoding, 38> kEncodings = {{
    {"GB18030", "GBK", "GB18030"},
    {"GB2312", "GBK", "GB18030"},
    {"GBK", "GBK", "GB18030"},
    {"EUC-CN", "GBK", "GB18030"},
    {"HZ-GB-2312", "GBK", "GB18030"},
    {"BIG5", "Big5", "Big5-HKSCS"},
    {"BIG5-HKSCS", "Big5", "Big5-HKSCS"},
    {"EUC-TW", "Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP", "EUC-JP"},
    {"SHIFT_JIS", "Shift_JIS", "windows-31j"},
    {"ISO-2022-JP", "ISO-2022-JP", "ISO-2022-JP"},
    {"EUC-KR", "EUC-KR", "windows-949"},
    {"UHC", "EUC-KR", "windows-949"},
    {"ISO-2022-KR", "EUC-KR", "windows-949"},
    {"KOI8-R", "KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U", "KOI8-U"},
    {"IBM866", "IBM866", "IBM866"},
    {"MAC-CYRILLIC", "x-mac-cyrillic", "x-mac-cyrillic"},
    {"MACCYRILLIC", "x-mac-cyrillic", "x-mac-cyrillic"},
    {"ISO-8859-1", "windows-1252", "windows-1252"},
    {"ISO-8859-2", "ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-9", "windows-1254", "windows-1254"},
    {"ISO-8859-11", "windows-874", "windows-874"},
    {"TIS-620", "windows-874", "windows-874"},
    {"ISO-8859-13", "ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-15", "ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16", "ISO-8859-16"},
    {"MACINTOSH", "macintosh", "macintosh"},
    {"MAC-CENTRALEUROPE", "windows-1250", "windows-1250"},
    {"UTF-16LE", "UTF-16LE", "UTF-16LE"},
    {"UTF-16BE", "UTF-16BE", "UTF-16BE"},
    {"VISCII", "windows-1258", "windows-1258"},
}};

// The standard's name and a converter for a detector guess; windows-125x names pass as they are.
std::pair<std::string, std::string> whatwg_encoding(const std::string& guess) {
  std::string upper = guess;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& e : kEncodings)
    if (upper == e.detector) return {std::string(e.whatwg), std::string(e.converter)};
  if (upper.rfind("WINDOWS-125", 0) == 0 && upper.size() == 12) {
    std::string name = "windows-125" + upper.substr(11);
    return {name, name};
  }
  if (upper == "CP1252") return {"windows-1252", "windows-1252"};
  // Nothing the standard names (or no guess): its default for an unlabelled legacy text.
  return {"windows-1252", "windows-1252"};
}

// Valid UTF-8 up to a last character that the read may have cut in two.
bool utf8_but_cut_tail(std::string_view bytes) {
  std::size_t bad_len = 0;
  const std::size_t at = charset::utf8_error(bytes, &bad_len);
  return at == std::string_view::npos || (bad_len == 0 && bytes.size() - at < 4);
}

}  // namespace

DecodedText decode_text(std::string_view bytes) {
  std::size_t mark = 0;
  switch (charset::detect_bom(bytes, &mark)) {
    case charset::Bom::Utf8: return {support::text::utf8_lossy(bytes.substr(mark)), "UTF-8"};
    case charset::Bom::Utf16Le: {
      auto d = charset::decode(bytes, "UTF-16LE");
      return {d ? d->text : std::string(), "UTF-16LE"};
    }
    case charset::Bom::Utf16Be: {
      auto d = charset::decode(bytes, "UTF-16BE");
      return {d ? d->text : std::string(), "UTF-16BE"};
    }
    case charset::Bom::None: break;
  }
  if (utf8_but_cut_tail(bytes)) return {support::text::utf8_lossy(bytes), "UTF-8"};
  std::string guess = charset::detect(bytes);
  std::string upper = guess;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // UTF-8 is not a candidate here: these bytes are not UTF-8.
  if (upper == "UTF-8") guess.clear();
  auto [name, converter] = whatwg_encoding(guess);
  auto d = charset::decode(bytes, converter);
  if (!d) return {charset::latin1_to_utf8(bytes), "windows-1252"};
  return {std::move(d->text), name};
}

support::Result<records::TextPreview> read_text_preview_smart(support::sqlite::Connection* conn,
                                                              std::optional<std::int64_t> file_id,
                                                              std::string_view path) {
  VX_TRY_ASSIGN(PreviewTarget t, resolve_target(conn, file_id, path));
  VX_TRY_ASSIGN(std::string bytes, read_head(t.path, kReadLimit + 1));
  const bool read_cut = bytes.size() > kReadLimit;
  if (read_cut) bytes.resize(kReadLimit);
  const bool has_mark = charset::detect_bom(bytes) != charset::Bom::None;
  DecodedText d = decode_text(bytes);
  if (has_mark ? !decoded_looks_like_text(d.text) : !looks_like_text(bytes))
    return support::err(kUnsupportedFormat);
  bool text_cut = false;
  std::size_t i = 0, chars = 0;
  while (i < d.text.size() && chars < kCharLimit) {
    support::text::next_char(d.text, i);
    ++chars;
  }
  if (i < d.text.size()) {
    d.text.resize(i);
    text_cut = true;
  }
  records::TextPreview out;
  out.content = std::move(d.text);
  out.truncated = read_cut || t.size > kReadLimit || text_cut;
  out.encoding = std::move(d.encoding);
  out.reason_code = kTextHeuristic;
  return out;
}

}  // namespace tessaro_lib::preview
