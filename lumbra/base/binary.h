// Plain binary encodings of the index files: little-endian fixed-width integers, VInt-prefixed
// byte strings, and a bounds-checked reader over bytes from disk.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra/base/io_error.h"

namespace lumbra {

inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_u16_le(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_i64_le(std::vector<uint8_t>& out, int64_t v) { put_u64_le(out, static_cast<uint64_t>(v)); }
inline void put_f64_le(std::vector<uint8_t>& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put_u64_le(out, bits);
}
inline void put_raw(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// VInt of the length, then the bytes.
void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void put_str(std::vector<uint8_t>& out, std::string_view text);

inline uint16_t load_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64_le(const uint8_t* p) {
  return static_cast<uint64_t>(load_u32_le(p)) | (static_cast<uint64_t>(load_u32_le(p + 4)) << 32);
}

// A cursor over bytes that may be damaged: every read checks what is left and reports
// "failed to fill whole buffer" (UnexpectedEof) instead of reading past the end.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : p_(bytes.data()), n_(bytes.size()) {}
  ByteReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  size_t remaining() const { return n_; }
  bool at_end() const { return n_ == 0; }
  const uint8_t* position() const { return p_; }
  std::span<const uint8_t> rest() const { return {p_, n_}; }

  IoResult<uint8_t> read_u8();
  IoResult<uint16_t> read_u16_le();
  IoResult<uint32_t> read_u32_le();
  IoResult<uint64_t> read_u64_le();
  IoResult<int64_t> read_i64_le();
  IoResult<double> read_f64_le();
  // The next n bytes (a view into the input).
  IoResult<std::span<const uint8_t>> read_exact(size_t n);
  IoResult<void> skip(size_t n);
  // A VInt of up to 64 bits; "Reach end of buffer while reading VInt" (InvalidData) when the
  // input ends before the stop byte.
  IoResult<uint64_t> read_vint();
  // VInt length then that many bytes.
  IoResult<std::span<const uint8_t>> read_bytes();
  IoResult<std::string> read_string();

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

IoError fill_buffer_error();

}  // namespace lumbra
