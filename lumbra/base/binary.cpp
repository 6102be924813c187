/*
 * Writes length-prefixed byte strings and reads them back through a cursor that checks its bounds.
 * The fixed-width reads test the bytes left before they touch memory, then move the pointer and
 * the count together, so a failed one leaves the cursor where it was. The signed, floating-point
 * and string reads build on the unsigned and length-prefixed ones and pass on their errors.
 */
#include "lumbra/base/binary.h"

#include "lumbra/base/vint.h"

namespace lumbra {

IoError fill_buffer_error() { return unexpected_eof("failed to fill whole buffer"); }

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  vint::append_u64(out, bytes.size());
  put_raw(out, bytes);
}

void put_str(std::vector<uint8_t>& out, std::string_view text) {
  put_bytes(out, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

IoResult<uint8_t> ByteReader::read_u8() {
  if (n_ < 1) return fail(fill_buffer_error());
  uint8_t v = *p_;
  ++p_;
  --n_;
  return v;
}

IoResult<uint16_t> ByteReader::read_u16_le() {
  if (n_ < 2) return fail(fill_buffer_error());
  uint16_t v = load_u16_le(p_);
  p_ += 2;
  n_ -= 2;
  return v;
}

IoResult<uint32_t> ByteReader::read_u32_le() {
  if (n_ < 4) return fail(fill_buffer_error());
  uint32_t v = load_u32_le(p_);
  p_ += 4;
  n_ -= 4;
  return v;
}

IoResult<uint64_t> ByteReader::read_u64_le() {
  if (n_ < 8) return fail(fill_buffer_error());
  uint64_t v = load_u64_le(p_);
  p_ += 8;
  n_ -= 8;
  return v;
}

IoResult<int64_t> ByteReader::read_i64_le() {
  LUMBRA_TRY_ASSIGN(uint64_t v, read_u64_le());
  return static_cast<int64_t>(v);
}

IoResult<double> ByteReader::read_f64_le() {
  LUMBRA_TRY_ASSIGN(uint64_t v, read_u64_le());
  double d;
  // Copies the bit pattern, the reverse of put_f64_le; a cast would convert the integer's numeric
  // value instead.
  std::memcpy(&d, &v, 8);
  return d;
}

IoResult<std::span<const uint8_t>> ByteReader::read_exact(size_t n) {
  if (n_ < n) return fail(fill_buffer_error());
  std::span<const uint8_t> out(p_, n);
  p_ += n;
  n_ -= n;
  return out;
}

IoResult<void> ByteReader::skip(size_t n) {
  if (n_ < n) return fail(fill_buffer_error());
  p_ += n;
  n_ -= n;
  return {};
}

IoResult<uint64_t> ByteReader::read_vint() {
  // Decodes through a local span, so p_ and n_ stay unchanged when the VInt is cut short.
  std::span<const uint8_t> s(p_, n_);
  LUMBRA_TRY_ASSIGN(uint64_t v, vint::read_u64(s));
  p_ = s.data();
  n_ = s.size();
  return v;
}

IoResult<std::span<const uint8_t>> ByteReader::read_bytes() {
  LUMBRA_TRY_ASSIGN(uint64_t len, read_vint());
  // Compared as 64 bits, before the cast to size_t could drop the high bits of a damaged length.
  if (len > n_) return fail(fill_buffer_error());
  return read_exact(static_cast<size_t>(len));
}

IoResult<std::string> ByteReader::read_string() {
  LUMBRA_TRY_ASSIGN(auto bytes, read_bytes());
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace lumbra
