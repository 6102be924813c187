// Block compression of the document store: none, or a u32 LE decompressed length followed by
// an LZ4 block (no frame).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lumbra/base/io_error.h"

namespace lumbra {

enum class Compressor : uint8_t { None = 0, Lz4 = 1 };

std::string_view compressor_json(Compressor c);

void compress_block(Compressor c, std::span<const uint8_t> block, std::vector<uint8_t>& out);
// Refuses announced sizes no LZ4 block of this length can produce before allocating.
IoResult<std::vector<uint8_t>> decompress_block(Compressor c, std::span<const uint8_t> stored);

}  // namespace lumbra
