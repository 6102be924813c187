// Character-set detection and decoding: byte-order marks, UTF-8 validation, uchardet guesses
// decoded with ICU converters that report how many characters had to be replaced.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::support::charset {

enum class Bom { None, Utf8, Utf16Le, Utf16Be };

// The mark at the start of the bytes (EF BB BF from 3 bytes, FF FE / FE FF from 2) and its length.
Bom detect_bom(std::string_view bytes, std::size_t* mark_len = nullptr);

// Offset of the first byte of the first malformed UTF-8 sequence, or npos when valid.
// `error_len` gets the length of the bad sequence, 0 when the input only ends early.
std::size_t utf8_error(std::string_view bytes, std::size_t* error_len = nullptr);

struct DetectOptions {
  bool allow_iso2022jp = false;  // escape-based Japanese guesses are ignored when false
  std::string_view tld_hint;     // "cn" reads a GB2312 or GBK guess as GB18030, its superset
};

// uchardet's guess for the bytes ("UTF-8", "GB18030", "SHIFT_JIS", ...); empty when unsure. Where
// it guesses a single-byte code page or nothing for bytes shaped as GB2312's characters (a short
// Chinese note), the guess is "GB18030".
std::string detect(std::string_view bytes, const DetectOptions& options = {});

struct Decoded {
  std::string text;
  std::size_t replacements = 0;  // U+FFFD produced for malformed input
  std::size_t chars = 0;         // characters of the result
};

// Decodes with the named ICU converter, replacing malformed sequences. A byte-order mark at
// the start overrides the name and is removed. Nothing when the converter is unknown.
std::optional<Decoded> decode(std::string_view bytes, std::string_view encoding);

// The same for a stream, piece by piece: a character cut between two pieces is completed by the
// next. No byte-order mark is looked for.
class StreamDecoder {
 public:
  // Nothing when the code page is unknown.
  static std::optional<StreamDecoder> open(std::string_view encoding);
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  ~StreamDecoder();
  // Appends the piece's text to `out`; `last` ends the stream (a character left open becomes
  // U+FFFD). False on a converter failure.
  bool decode(std::string_view piece, bool last, std::string& out);
  std::size_t replacements() const;

 private:
  struct State;
  explicit StreamDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Strict UTF-16 to UTF-8; nothing on an unpaired surrogate. An odd last byte is ignored.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian);

// The shared byte-to-text decoder: a mark selects UTF-8/UTF-16, valid UTF-8 is kept as is,
// anything else is decoded in the detected character set (GB18030 when nothing fits).
std::string bytes_to_text(std::string_view bytes);

// The converter of a Windows code page number, as Office files give one (an .xls's CODEPAGE
// record, an RTF document's \ansicpg or its fonts' character sets).
std::string windows_code_page_converter(unsigned code_page);

// Latin-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// Appends the UTF-8 form of a code point (invalid ones become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

}  // namespace tessaro_lib::support::charset
