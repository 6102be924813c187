/*
 * Text helpers for UTF-8 held in std::string: repair, case mapping, width folding, character
 * stepping, trimming and base64. Nearly all non-ASCII work rests on two walkers, next_char and
 * prev_char, which move an index by one character and give U+FFFD for bytes that do not decode.
 * Lower-casing, composing and repairing first look for input that needs little or no work (plain
 * ASCII, valid UTF-8, already composed text) and go to ICU or rebuild the string only when that
 * fails. ICU case mapping uses the root locale, so results do not depend on the machine's
 * language. The functions keep no state between calls, apart from one kana table built on first
 * use.
 */
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "support/charset.h"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tessaro_lib::support::text {

namespace {

// Length of the well-formed sequence at s[i], or 0 with `bad` set to how many bytes form the
// maximal invalid subpart.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b = at(i);
  if (b < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte alone; later bytes take the full 80-BF. The four
  // narrowed cases keep out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
  // (F4).
  unsigned lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned c = at(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // The k bytes before this one were a good prefix, so they count as one error and the
      // offending byte is looked at afresh. For E2 82 41 the mismatch is at k = 2: bad is 2, and
      // 41 is then read as 'A'.
      bad = k;
      return 0;
    }
  }
  return need;
}

std::string from_unicode(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

char ascii_lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_valid_utf8(std::string_view s) { return charset::utf8_error(s) == std::string_view::npos; }

// Only A-Z and a-z are matched across case; bytes from 0x80 up must be identical, so "É" and "é"
// differ here.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Every path of a walk passes here, and nearly all are valid: one check, one copy.
  if (is_valid_utf8(s)) return std::string(s);
  // Each maximal invalid subpart becomes one U+FFFD, so 'a' E2 82 'b' gives three characters.
  // sequence_at sets bad to at least 1 whenever it returns 0, which keeps the loop moving.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    std::size_t n = sequence_at(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

// Steps back from n while it points at a continuation byte, so a cut there does not split a
// character. For "é" (C3 A9) and n = 1, s[1] is a continuation byte and the result is 0.
std::size_t floor_char_boundary(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string_view ligature_letters(char32_t c) {
  static constexpr std::string_view kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  // The range test comes first and guards the index. U+FB03 gives index 3, "ffi"; a character
  // outside the block gives an empty view.
  return c >= 0xFB00 && c <= 0xFB06 ? kLetters[c - 0xFB00] : std::string_view();
}

namespace {
// U+FF00-FFBF in UTF-8 is EF BC-BE and a continuation byte: the code point there, else 0.
char32_t halfwidth_block_at(std::string_view s, std::size_t i) {
  // Too few bytes left also gives 0, so callers may probe past the end, as width_fold_at does at i
  // + 3.
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xEF) return 0;
  const auto b = static_cast<unsigned char>(s[i + 1]), c = static_cast<unsigned char>(s[i + 2]);
  if (b < 0xBC || b > 0xBE || (c & 0xC0) != 0x80) return 0;
  // For EF BD B1: BD - BC is 1, which adds 0x40, and B1 & 3F adds 0x31, giving U+FF71.
  return 0xFF00u + (static_cast<char32_t>(b - 0xBC) << 6) + (c & 0x3Fu);
}

// The full-width forms of U+FF61-FF9D, as the compatibility decomposition gives them.
const std::array<char32_t, 0xFF9D - 0xFF61 + 1>& full_width_kana() {
  // Built once, on first use; initialization of a local static is thread-safe. An entry stays the
  // half-width character itself when ICU has no normalizer or the result is not exactly one
  // character.
  static const auto table = [] {
    std::array<char32_t, 0xFF9D - 0xFF61 + 1> t{};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    for (char32_t c = 0xFF61; c <= 0xFF9D; ++c) {
      char32_t to = c;
      if (U_SUCCESS(status)) {
        UErrorCode st = U_ZERO_ERROR;
        const icu::UnicodeString n = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), st);
        if (U_SUCCESS(st) && n.countChar32() == 1) to = static_cast<char32_t>(n.char32At(0));
      }
      t[c - 0xFF61] = to;
    }
    return t;
  }();
  return table;
}
}  // namespace

// Folds the character at i and gives the index just past what was consumed, or nothing when there
// is no fold. A kana followed by a voicing mark is consumed together with it, which is why the end
// can be i + 6.
std::optional<WidthFold> width_fold_at(std::string_view s, std::size_t i) {
  const char32_t c = halfwidth_block_at(s, i);
  if (c == 0) return std::nullopt;
  if (const char a = ascii_of_full_width(c)) return WidthFold{static_cast<char32_t>(a), i + 3};
  // A mark with no kana before it: its spacing form.
  if (c == 0xFF9E) return WidthFold{0x309B, i + 3};
  if (c == 0xFF9F) return WidthFold{0x309C, i + 3};
  if (c < 0xFF61 || c > 0xFF9D) return std::nullopt;
  const char32_t kana = full_width_kana()[c - 0xFF61];
  const char32_t mark = halfwidth_block_at(s, i + 3);
  if (mark == 0xFF9E || mark == 0xFF9F) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // composePair is negative when the two do not combine. U+FF76 then U+FF9E becomes U+30AB with
    // U+3099, composed to U+30AC. When there is no such pair the kana is returned alone, and the
    // mark is folded on the next call to its spacing form.
    const UChar32 both = U_SUCCESS(status) ? nfc->composePair(static_cast<UChar32>(kana), mark == 0xFF9E ? 0x3099 : 0x309A) : -1;
    if (both >= 0) return WidthFold{static_cast<char32_t>(both), i + 6};
  }
  return WidthFold{kana, i + 3};
}

// A cheap test before rewriting: 0xEF is only ever a lead byte in valid UTF-8, so text without it
// is dismissed by the byte search alone.
bool has_width_variants(std::string_view s) {
  for (std::size_t i = s.find('\xEF'); i != std::string_view::npos; i = s.find('\xEF', i + 1)) {
    const char32_t c = halfwidth_block_at(s, i);
    if (ascii_of_full_width(c) != 0 || (c >= 0xFF61 && c <= 0xFF9F)) return true;
  }
  return false;
}

// Whole blocks are tested, not single letters. Hangul syllables (U+AC00-D7A3) fall outside, so a
// line break between them is not taken as removable by unspaced_line_break_end.
bool is_unspaced_script(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3134F);
}

// With the break at s[i] and the text ahead of it in `before`, gives the index where text resumes
// if the break can be dropped without a space, else npos. A second newline after the break is
// below 0xE0 and gives npos, so blank lines survive. A '\r' left at the end of `before` is skipped
// as blank.
std::size_t unspaced_line_break_end(std::string_view before, std::string_view s, std::size_t i) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t j = i + 1;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  // Both sides need a character of three bytes or more: no ASCII text is decoded.
  if (j >= s.size() || static_cast<unsigned char>(s[j]) < 0xE0) return std::string_view::npos;
  std::size_t at = j;
  if (!is_unspaced_script(next_char(s, at))) return std::string_view::npos;
  std::size_t e = before.size();
  while (e > 0 && blank(before[e - 1])) --e;
  return e > 0 && is_unspaced_script(prev_char(before, e)) ? j : std::string_view::npos;
}

std::string width_variants_folded(std::string_view s) {
  std::string out;
  // Folding never lengthens the text: three bytes become one or three, and a kana with its mark
  // goes from six to three, so this is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (auto f = width_fold_at(s, i)) {
      charset::append_utf8(out, f->c);
      i = f->end;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes. That equals the number of code points only for
// valid UTF-8; a stray continuation byte adds nothing.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {
// Appends the lower-cased s to out; with `compose`, width variants are folded and the result is
// put in NFC as well. s must not point into out, because the resize below may move its buffer.
void lower_into(std::string& out, std::string_view s, bool compose) {
  // Plain ASCII (most names and paths) lower-cases as ICU would, eight bytes at a time and written
  // in place: a search lower-cases a thousand names and paths. Any other byte starts over in ICU.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  const std::size_t at = out.size(), n = s.size();
  out.resize(at + n);
  char* to = out.data() + at;
  std::size_t i = 0;
  bool ascii = true;
  for (; i + 8 <= n; i += 8) {
    // memcpy reads the word without any alignment requirement on the string data.
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) {
      ascii = false;
      break;
    }
    // The high bit of each byte: at least 'A', above 'Z'; the difference marks 'A'..'Z'.
    const std::uint64_t upper = ((w + kOnes * (0x80 - 'A')) ^ (w + kOnes * (0x80 - 'Z' - 1))) & kHigh;
    // 0x80 >> 2 is 0x20, the case bit. For 'A' (41), 41 + 3F = 80 sets the high bit and 41 + 25 =
    // 66 does not, so they differ and it becomes 61. For 'a' (61) the sums A0 and 86 both have it,
    // so nothing changes. Bytes are below 0x80 here, so no sum carries into its neighbour.
    w |= upper >> 2;
    std::memcpy(to + i, &w, 8);
  }
  for (; ascii && i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) ascii = false;
    else to[i] = ascii_lower_byte(s[i]);
  }
  if (ascii) return;
  // Drops everything written so far and redoes the whole of s, not just the rest: ICU needs the
  // letters before a sigma to choose its form, and a combining mark may join the ASCII letter
  // before it.
  out.resize(at);
  std::string fixed = utf8_lossy(s);
  // Width folding comes before lower-casing, so that a full-width 'A' turns into plain 'A' and
  // then 'a'.
  if (compose && has_width_variants(fixed)) fixed = width_variants_folded(fixed);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(fixed);
  u.toLower(icu::Locale::getRoot());
  if (compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // The check avoids building a second string for text already in NFC. If ICU fails at either
    // step, the lower-cased but uncomposed text is kept.
    if (U_SUCCESS(status) && !nfc->isNormalized(u, status) && U_SUCCESS(status)) {
      icu::UnicodeString nfc_form = nfc->normalize(u, status);
      if (U_SUCCESS(status)) u = std::move(nfc_form);
    }
  }
  u.toUTF8String(out);  // appends
}
}  // namespace

void append_lower(std::string& out, std::string_view s) { lower_into(out, s, false); }

void append_lower_composed(std::string& out, std::string_view s) { lower_into(out, s, true); }

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lower(out, s);
  return out;
}

std::string to_lower_composed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lower_composed(out, s);
  return out;
}

std::string composed(std::string_view s) {
  // ASCII is NFC by definition, so ICU is not needed.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  // On the UTF-8 itself: a large text is checked, and only rewritten when it needs to be, without a
  // UTF-16 copy of it.
  std::string repaired;
  // `repaired` is declared outside the branch because s becomes a view of it and is used until the
  // end.
  if (!is_valid_utf8(s)) s = repaired = utf8_lossy(s);
  const icu::StringPiece piece(s.data(), static_cast<std::int32_t>(s.size()));
  if (nfc->isNormalizedUTF8(piece, status) || U_FAILURE(status)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(s.size()));
  // Cleared because ICU functions return at once when handed a failing status. If normalizing then
  // fails, the valid but uncomposed text is returned.
  status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  return U_SUCCESS(status) ? out : std::string(s);
}

// The result can be longer than the input: "ß" becomes "SS".
std::string to_upper(std::string_view s) {
  std::string fixed = utf8_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(fixed);
  u.toUpper(icu::Locale::getRoot());
  return from_unicode(u);
}

// Maps one character without its neighbours, so a capital sigma comes out as the ordinary small
// one; append_lower_at handles the word-final form.
void append_lower_char(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // Most characters (all of CJK) have no lower-case mapping: a property lookup, no string.
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    charset::append_utf8(out, c);
    return;
  }
  // Goes through a string because one character may lower-case to several: U+0130 becomes 'i' and
  // a combining dot.
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Needs end > 0. Moves end back to the start of the character before it. It steps over at most
// three continuation bytes, decodes forward, and accepts the result only if it stops exactly at
// the old end. For 'a' 80 with end = 2, decoding from 'a' stops at 1, so just the stray byte is
// consumed, as U+FFFD.
char32_t prev_char(std::string_view s, std::size_t& end) {
  std::size_t b = end - 1;
  for (int k = 0; k < 3 && b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80; ++k) --b;
  std::size_t i = b;
  const char32_t c = next_char(s, i);
  if (i == end) {
    end = b;
    return c;
  }
  --end;
  return 0xFFFD;
}

namespace {
// Unicode's Final_Sigma: a cased letter before the sigma and none after it, each past the
// characters case mapping passes over.
bool final_sigma(std::string_view s, std::size_t at, std::size_t after) {
  // Walks outward from the sigma, to the left from `at` or to the right from `after`, until a
  // character decides; reaching the edge of the text means no cased letter.
  auto cased_beside = [&](bool before) {
    std::size_t i = before ? at : after;
    while (before ? i > 0 : i < s.size()) {
      const auto c = static_cast<UChar32>(before ? prev_char(s, i) : next_char(s, i));
      // Tested before the cased property, since a character can have both and must then be passed
      // over. An apostrophe is such a passed-over character, so a sigma with letters on both sides
      // of one is not final.
      if (u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) continue;
      return static_cast<bool>(u_hasBinaryProperty(c, UCHAR_CASED));
    }
    return false;
  };
  return cased_beside(true) && !cased_beside(false);
}
}  // namespace

// Needs end <= s.size(). Gives the index of the first non-ASCII byte in [from, end), or end. The
// word loop only finds the group of eight; the byte loop below finds the exact place.
std::size_t ascii_run_end(std::string_view s, std::size_t from, std::size_t end) {
  std::size_t j = from;
  // Eight bytes at a time while none has its high bit set.
  for (std::uint64_t w; j + 8 <= end; j += 8) {
    std::memcpy(&w, s.data() + j, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (j < end && static_cast<unsigned char>(s[j]) < 0x80) ++j;
  return j;
}

// Lower-cases the one character at i and moves i past it, for callers that need to relate output
// to input positions. s has to be the whole text, not a slice, since a sigma's form depends on
// what surrounds it. Needs i < s.size().
void append_lower_at(std::string_view s, std::size_t& i, std::string& out) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out += ascii_lower_byte(s[i]);
    ++i;
    return;
  }
  // Copied without a property lookup.
  if (uncased_three_bytes_at(s, i)) {
    out.append(s.substr(i, 3));
    i += 3;
    return;
  }
  const std::size_t at = i;
  const char32_t cp = next_char(s, i);
  if (cp == 0x03A3) {
    out += final_sigma(s, at, i) ? "\u03C2" : "\u03C3";
    return;
  }
  append_lower_char(cp, out);
}

// Folding is for comparing, not display: "ß" becomes "ss", so it matches "SS". No composing is
// done, so differently composed spellings stay different.
std::string fold_case(std::string_view s) {
  std::string fixed = utf8_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(fixed);
  u.foldCase();
  return from_unicode(u);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower_byte);
  return out;
}

// Needs i < s.size(), and always moves i forward. A sequence that is cut short or broken costs one
// byte and gives U+FFFD, so E2 82 41 yields two of them before 'A', where utf8_lossy would write
// one.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else { ++i; return 0xFFFD; }
  if (i + len > s.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    // Each continuation byte adds six bits. E3 81 82 starts as 3, becomes C1, then U+3042.
    cp = (cp << 6) | (d & 0x3F);
  }
  i += len;
  return cp;
}

bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// The two halves differ: in ASCII, symbols such as '+' and '$' count too, while above it only
// Unicode's punctuation categories do, so '×' does not.
bool is_punctuation(char32_t c) { return c < 0x80 ? is_ascii_punct(c) : u_ispunct(static_cast<UChar32>(c)) != 0; }

// True for an empty string. A malformed byte decodes to U+FFFD, a symbol, and makes it false.
bool is_punctuation_only(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!is_punctuation(next_char(s, i))) return false;
  return true;
}

// The zero-width space U+200B is not included, so the trim functions leave it in place.
bool is_white_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_letter_or_digit(char32_t c) {
  // Setting bit 0x20 folds case without letting in neighbours: '@' becomes 60, just below 'a', and
  // '[' becomes 7B, just above 'z'.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  // Numbers without the alphabetic property, such as '²', are accepted here.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_combining_mark(char32_t c) {
  // No mark lies below U+0300, so common text skips the lookup.
  if (c < 0x300) return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t j = start;
    char32_t c = next_char(s, j);
    // A decode that does not stop exactly at end means malformed bytes, which are kept. For 'a' E3
    // 80 80, start goes back to 1, U+3000 is decoded up to 4, and end becomes 1.
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Strict decoding: padding is required, and line breaks or other characters outside the alphabet
// give nullopt. Empty input decodes to an empty string, not to nullopt.
std::optional<std::string> decode_base64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group; one character alone
        // carries six bits, too few for a byte.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four six-bit values make 24 bits, or three bytes. "QQ==" gives 0x410000, which is 'A'.
    // "QR==" gives 0x411000, whose leftover bits are not zero, so it is refused and each byte
    // string has one accepted spelling.
    const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Canonical: the bits under the padding are zero.
    if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF))) return std::nullopt;
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // A short last group leaves its absent bytes as zero bits, and '=' replaces the characters
    // that would carry only those. The single byte 41 gives "QQ==".
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) bits |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) bits |= std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += n > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out = encode_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> decode_base64url(std::string_view text) {
  std::string b64(text);
  for (char& c : b64) {
    // The standard alphabet's own characters and padding are refused before the mapping, since
    // afterwards they could not be told from '-' and '_'.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // A remainder of one cannot come from whole bytes. The others are padded back, two characters
  // with "==" and three with "=", and decode_base64 makes the remaining checks.
  if (b64.size() % 4 == 1) return std::nullopt;
  b64.append((4 - b64.size() % 4) % 4, '=');
  return decode_base64(b64);
}

}  // namespace tessaro_lib::support::text
