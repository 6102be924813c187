/*
 * Makes segment ids from random bits, reads them from text and prints them again. Parsing strips
 * an outer wrapping, reduces the text to 32 digits and packs them two to a byte. Printing walks
 * the bytes in the same order, so the output of uuid_string or meta_string parses back to an equal
 * id; the shorter forms are cut from the same digits.
 */
#include "lumbra/src/core/segment_id.h"

#include <random>

#include "lumbra/base/io_error.h"

namespace lumbra {

SegmentId SegmentId::generate_random() {
  // One device per thread, because concurrent calls on a shared std::random_device would be a data
  // race.
  static thread_local std::random_device rd;
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // The low four bits stay random: 0xAB becomes 0x0B, then 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return SegmentId(b);
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<SegmentId, std::string> SegmentId::parse(std::string_view t) {
  std::string_view s = t;
  // The wrapped forms are 9 + 36 and 1 + 36 + 1 characters long, so what remains of them must be
  // hyphenated.
  if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return fail(std::string("invalid format: expected urn:uuid: prefix"));
    s = s.substr(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return fail(std::string("invalid format: expected braces"));
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool hyphen_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_pos) {
        // The position counts from after a stripped prefix or brace.
        if (s[i] != '-') return fail("invalid group separator at position " + std::to_string(i));
      } else {
        digits.push_back(s[i]);
      }
    }
  } else if (s.size() == 32) {
    digits = std::string(s);
  } else {
    return fail("invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(t.size()));
  }
  std::array<uint8_t, 16> b;
  // digits holds exactly 32 characters here: 36 less the four hyphens, or the whole text. "1f"
  // gives 1 << 4 | 15 = 31. Version and variant bits are not checked.
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexval(digits[2 * i]), lo = hexval(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string("invalid character: expected a hexadecimal digit"));
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return SegmentId(b);
}

std::string SegmentId::uuid_string() const {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string SegmentId::short_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::meta_string() const {
  std::string u = uuid_string();
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" + u.substr(20);
}

std::string SegmentId::debug() const { return "Seg(" + quote_text(short_string()) + ")"; }

}  // namespace lumbra
