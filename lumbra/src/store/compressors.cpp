/*
 * Packs and unpacks document store blocks. compress_block and decompress_block must agree on the
 * layout: for Lz4, a four-byte little-endian length ahead of the LZ4 data; for None, the bytes
 * unchanged. The length lets the reader size its buffer and check the result.
 */
#include "lumbra/src/store/compressors.h"

#include <lz4.h>

#include "lumbra/base/binary.h"

namespace lumbra {

std::string_view compressor_json(Compressor c) { return c == Compressor::None ? "none" : "lz4"; }

void compress_block(Compressor c, std::span<const uint8_t> block, std::vector<uint8_t>& out) {
  out.clear();
  if (c == Compressor::None) {
    out.assign(block.begin(), block.end());
    return;
  }
  // LZ4_compressBound gives the worst-case size, so out is first made that large behind the length
  // field and cut to the real size at the end.
  const int bound = LZ4_compressBound(static_cast<int>(block.size()));
  out.resize(4 + static_cast<size_t>(bound));
  uint32_t len = static_cast<uint32_t>(block.size());
  // Lowest byte first: length 300 is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data() + 4),
                               static_cast<int>(block.size()), bound);
  out.resize(4 + static_cast<size_t>(n > 0 ? n : 0));
}

IoResult<std::vector<uint8_t>> decompress_block(Compressor c, std::span<const uint8_t> stored) {
  if (c == Compressor::None) return std::vector<uint8_t>(stored.begin(), stored.end());
  if (stored.size() < 4) return fail(invalid_data(""));
  const uint32_t n = load_u32_le(stored.data());
  // Limits what n may announce: 10 compressed bytes allow at most 10 * 255 + 16 = 2566. The fixed
  // cap also keeps n within int for the call below.
  const size_t compressed = stored.size() - 4;
  // An LZ4 block expands at most about 255 times; anything larger is damage, not data.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(compressed) * 255 + 16 || n > 0x7E000000u) {
    return fail(invalid_data("doc store block announces " + std::to_string(n) + " bytes from " +
                             std::to_string(compressed) + " compressed bytes, data corruption"));
  }
  std::vector<uint8_t> out(n);
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(compressed), static_cast<int>(n));
  if (got < 0) return fail(invalid_data("lz4 block decoding failed: malformed input or output buffer too small"));
  if (static_cast<uint32_t>(got) != n) {
    return fail(invalid_data("doc store block not completely decompressed, data corruption"));
  }
  return out;
}

}  // namespace lumbra
