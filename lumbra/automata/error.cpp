/*
 * Creates the transducer package's errors and turns them into text. Each factory sets the kind and
 * only the fields that kind uses, and the message is put together from them on demand. Keys appear
 * as text where they are valid UTF-8 and as a list of byte values otherwise. A last function
 * converts such an error for callers that report I/O errors.
 */
#include "lumbra/automata/error.h"

namespace lumbra::automata {

FstError FstError::io(IoError e) {
  FstError f(FstErrorKind::Io);
  f.io_ = std::move(e);
  return f;
}

FstError FstError::format() { return FstError(FstErrorKind::Format); }

FstError FstError::version(uint64_t expected, uint64_t got) {
  FstError f(FstErrorKind::Version);
  f.expected_ = expected;
  f.got_ = got;
  return f;
}

FstError FstError::wrong_type(uint64_t expected, uint64_t got) {
  FstError f(FstErrorKind::WrongType);
  f.expected_ = expected;
  f.got_ = got;
  return f;
}

// The key is copied, so the error may outlive the caller's buffer.
FstError FstError::duplicate_key(std::span<const uint8_t> key) {
  FstError f(FstErrorKind::DuplicateKey);
  f.key_.assign(key.begin(), key.end());
  return f;
}

FstError FstError::out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> got) {
  FstError f(FstErrorKind::OutOfOrder);
  f.previous_.assign(previous.begin(), previous.end());
  f.key_.assign(got.begin(), got.end());
  return f;
}

FstError FstError::corrupted(std::string what) {
  FstError f(FstErrorKind::Corrupted);
  f.what_ = std::move(what);
  return f;
}

std::string FstError::message() const {
  switch (kind_) {
    case FstErrorKind::Io: return io_ ? io_->display() : std::string();
    case FstErrorKind::Format:
      return "Error opening FST: An unknown error occurred. The data is probably not\nan encoded transducer.";
    case FstErrorKind::Version:
      return "Error opening FST: expected API version " + std::to_string(expected_) + ", got API version " +
             std::to_string(got_) +
             ".\nThe data is either not a transducer or it was written in another transducer format "
             "version; it must be regenerated.";
    case FstErrorKind::WrongType:
      return "Error opening FST: expected type " + std::to_string(expected_) + ", got type " + std::to_string(got_) +
             ".";
    case FstErrorKind::DuplicateKey: return "Error inserting duplicate key: " + format_key(key_) + ".";
    case FstErrorKind::OutOfOrder:
      return "Error inserting out-of-order key: " + format_key(key_) + ". (Previous key was " +
             format_key(previous_) + ".) Keys must be\ninserted in lexicographic order.";
    case FstErrorKind::Corrupted: return "Fst data is corrupted: " + what_;
  }
  // Reached only if the kind holds none of the listed values; without a default case, compilers
  // can warn when a new kind is not handled.
  return {};
}

std::string FstError::debug() const {
  if (kind_ == FstErrorKind::Io) return "Io(" + (io_ ? io_->debug() : std::string()) + ")";
  return "Fst(" + message() + ")";
}

// Strict check: the lead byte gives the number n of continuation bytes, and each of those adds 6
// bits to the code point. C3 A9 starts with 3 and ends as 3 << 6 | 0x29 = 0xE9.
static bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a byte from 0xF8 up, cannot start a character.
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // Checking the bound first keeps a sequence cut off at the end from being read past it.
      if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses code points encoded longer than needed (C0 80 decodes to 0), those above 0x10FFFF,
    // and surrogates, such as ED A0 80, which gives 0xD800.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string format_key(std::span<const uint8_t> key) {
  // An empty key counts as valid text and yields an empty string, not "[]". Control characters are
  // passed on unescaped.
  if (valid_utf8(key)) return std::string(key.begin(), key.end());
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(key[i]);
  }
  out += "]";
  return out;
}

// An I/O error is copied out with its own kind intact. For the others only the message survives,
// so callers can no longer tell a duplicate key from corrupted data by kind.
IoError fst_error_into_io_error(const FstError& e) {
  if (const IoError* io = e.io_error()) return *io;
  return IoError(IoErrorKind::Other, e.message());
}

}  // namespace lumbra::automata
