/*
 * Walks length-prefixed blocks held in a queue of byte slices and exposes one block's content at a
 * time. read_block takes a block from the front slice, so a block must lie wholly within one
 * slice. Flagged content goes through zstd_decompress into a reused buffer, other content is
 * viewed in place, and either way the span from buffer() holds only until the next read_block.
 */
#include "lumbra/sorted/block_reader.h"

#include <zstd.h>

#include <cstring>
#include <string>

namespace lumbra::sorted {

namespace {

// One decompression context per thread: creating one per block costs more than decoding it.
struct DCtx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~DCtx() { ZSTD_freeDCtx(ctx); }
};

// Null when the context could not be created, so callers must check.
ZSTD_DCtx* thread_dctx() {
  thread_local DCtx d;
  return d.ctx;
}

}  // namespace

// The content of out is meaningful only on success.
IoResult<void> zstd_decompress(std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  out.clear();
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return fail(invalid_data("zstd: not a valid frame"));
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    // The error and unknown results are the largest unsigned values, so both must be ruled out
    // before this comparison.
    if (declared > MAX_BLOCK_CONTENT) return fail(invalid_data("zstd: block content too large"));
    ZSTD_DCtx* dctx = thread_dctx();
    if (!dctx) return fail(IoError(IoErrorKind::OutOfMemory, "zstd: cannot create a decompression context"));
    out.resize(declared);
    size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return fail(invalid_data(std::string("zstd: ") + ZSTD_getErrorName(n)));
    if (n != declared) return fail(invalid_data("zstd: frame shorter than declared"));
    return {};
  }
  // No declared size: stream into a growing buffer, 1 MiB first.
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return fail(IoError(IoErrorKind::OutOfMemory, "zstd: cannot create a decompression context"));
  out.resize(1u << 20);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t used = 0;
  IoResult<void> result;
  // This context belongs to the call, so errors leave the loop by break to reach the free below.
  for (;;) {
    ZSTD_outBuffer o{out.data() + used, out.size() - used, 0};
    size_t r = ZSTD_decompressStream(ctx, &o, &in);
    used += o.pos;
    if (ZSTD_isError(r)) {
      result = fail(invalid_data(std::string("zstd: ") + ZSTD_getErrorName(r)));
      break;
    }
    if (r == 0) break;  // frame complete
    // Input used up with output room to spare means the decoder is waiting for more. A full output
    // proves nothing, as decoded bytes may still be pending.
    if (in.pos == in.size && o.pos < o.size) {
      result = fail(invalid_data("zstd: truncated frame"));
      break;
    }
    if (used == out.size()) {
      if (out.size() >= MAX_BLOCK_CONTENT) {
        result = fail(invalid_data("zstd: block content too large"));
        break;
      }
      out.resize(std::min(out.size() * 2, MAX_BLOCK_CONTENT));
    }
  }
  ZSTD_freeDCtx(ctx);
  out.resize(result.ok() ? used : 0);
  return result;
}

IoResult<bool> BlockReader::read_block() {
  // Reset first, so that buffer() is empty after an end or an error.
  block_ = {};
  while (!slices_.empty() && slices_.front().is_empty()) slices_.pop_front();
  if (slices_.empty()) return false;
  OwnedBytes& s = slices_.front();
  if (s.size() < 4) return fail(unexpected_eof("failed to read block_len"));
  uint32_t len;
  std::memcpy(&len, s.data(), 4);  // little-endian host
  s.advance(4);
  // The length counts the flag byte: 5 means a flag and 4 content bytes, and below 2 there is no
  // content.
  if (len < 2) {
    // End marker: nothing after it in this sequence is a block.
    slices_.clear();
    return false;
  }
  // Emptiness is tested first because size() - 1 would wrap at zero.
  if (s.is_empty() || s.size() - 1 < len - 1) return fail(unexpected_eof("failed to read block content"));
  uint8_t flag = s[0];
  s.advance(1);
  OwnedBytes content = s.advance(len - 1);
  if (flag == 1) {
    LUMBRA_TRY(zstd_decompress(content.as_span(), decompressed_));
    block_ = decompressed_;
  } else {
    // Stored as is: read in place, the slice keeps the bytes alive until the next block.
    current_ = std::move(content);
    block_ = current_.as_span();
  }
  return true;
}

}  // namespace lumbra::sorted
