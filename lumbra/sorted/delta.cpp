/*
 * Writes and reads blocks of keys, where each key is stored as the number of bytes kept from its
 * predecessor plus a suffix. A block's payload is its values followed by its key entries, framed
 * by a four-byte length and a compression flag. DeltaWriter gathers entries until flush_block
 * emits them. DeltaReader yields the entries one by one, and SSTableReader applies them to a
 * running key.
 */
#include "lumbra/sorted/delta.h"

#include <zstd.h>

#include "lumbra/base/binary.h"
#include "lumbra/sorted/vint.h"

namespace lumbra::sorted {

// Bytes count as written once accepted, even while buffered, so offsets are right before a flush.
// A write that would overflow the buffer empties it first, and one of 8192 bytes or more then
// bypasses it.
IoResult<size_t> CountingBufferedWriter::write(std::span<const uint8_t> bytes) {
  if (buf_.size() + bytes.size() > 8192) {
    if (!buf_.empty()) {
      LUMBRA_TRY(inner_->write_all(buf_));
      buf_.clear();
    }
    if (bytes.size() >= 8192) {
      LUMBRA_TRY(inner_->write_all(bytes));
      written_ += bytes.size();
      return bytes.size();
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  written_ += bytes.size();
  return bytes.size();
}

IoResult<void> CountingBufferedWriter::flush() {
  if (!buf_.empty()) {
    LUMBRA_TRY(inner_->write_all(buf_));
    buf_.clear();
  }
  return inner_->flush();
}

DeltaWriter::DeltaWriter(Write& out, ValueKind kind) : out_(out), values_(kind) { block_.reserve(8000); }

void DeltaWriter::write_suffix(size_t keep, std::span<const uint8_t> suffix) {
  size_t add = suffix.size();
  // Small pairs share one byte, keep in the low half: keep 3 and add 2 give 0x23.
  if (keep < 16 && add < 16) {
    block_.push_back(static_cast<uint8_t>(keep | (add << 4)));
  } else {
    // As a packed byte, 1 would mean keep 1, add 0, a key that is a prefix of its predecessor.
    // Strictly ascending keys never produce that, which frees 1 as the marker for two vints.
    block_.push_back(1);
    vint::serialize_into_vec(keep, block_);
    vint::serialize_into_vec(add, block_);
  }
  block_.insert(block_.end(), suffix.begin(), suffix.end());
}

IoResult<std::optional<ByteRange>> DeltaWriter::flush_block() {
  if (block_.empty()) return std::optional<ByteRange>();
  uint64_t start = out_.written_bytes();
  scratch_.clear();
  values_.serialize_block(scratch_);
  size_t c = scratch_.size() + block_.size();
  std::vector<uint8_t> header;
  if (c > COMPRESSION_THRESHOLD) {
    scratch_.insert(scratch_.end(), block_.begin(), block_.end());
    compressed_.resize(ZSTD_compressBound(c));
    size_t n = ZSTD_compress(compressed_.data(), compressed_.size(), scratch_.data(), c, 3);
    if (ZSTD_isError(n)) return fail(IoError(IoErrorKind::Other, std::string("zstd: ") + ZSTD_getErrorName(n)));
    // Compression is kept only if it saves bytes; otherwise the block is stored raw with flag 0.
    if (n < c) {
      put_u32_le(header, static_cast<uint32_t>(n + 1));
      header.push_back(1);
      LUMBRA_TRY(out_.write_all(header));
      LUMBRA_TRY(out_.write_all(std::span<const uint8_t>(compressed_.data(), n)));
    } else {
      put_u32_le(header, static_cast<uint32_t>(c + 1));
      header.push_back(0);
      LUMBRA_TRY(out_.write_all(header));
      LUMBRA_TRY(out_.write_all(scratch_));
    }
  } else {
    put_u32_le(header, static_cast<uint32_t>(c + 1));
    header.push_back(0);
    LUMBRA_TRY(out_.write_all(header));
    LUMBRA_TRY(out_.write_all(scratch_));
    // Here scratch_ holds just the values, so the keys are written separately.
    LUMBRA_TRY(out_.write_all(block_));
  }
  block_.clear();
  return std::optional<ByteRange>(ByteRange{start, out_.written_bytes()});
}

IoResult<bool> DeltaReader::advance() {
  if (!started_ || pos_ >= block_.size()) {
    started_ = true;
    LUMBRA_TRY_ASSIGN(bool more, blocks_.read_block());
    if (!more) {
      block_ = {};
      pos_ = 0;
      return false;
    }
    block_ = blocks_.buffer();
    // load returns where the values end and the key entries begin.
    LUMBRA_TRY_ASSIGN(pos_, values_.load(block_));
    idx_ = 0;
  } else {
    ++idx_;
  }
  if (pos_ >= block_.size()) return false;
  uint8_t h = block_[pos_++];
  uint64_t keep, add;
  if (h == 1) {
    keep = vint::deserialize(block_, pos_);
    add = vint::deserialize(block_, pos_);
  } else {
    keep = h & 0x0F;
    add = h >> 4;
  }
  // Compared with the bytes left, since pos_ + add could overflow.
  if (add > block_.size() - pos_) return fail(invalid_data("sstable key entry runs past its block"));
  if (idx_ >= values_.len()) return fail(invalid_data("sstable block holds fewer values than keys"));
  keep_ = keep;
  suffix_ = block_.subspan(pos_, add);
  pos_ += add;
  return true;
}

IoResult<bool> SSTableReader::advance() {
  LUMBRA_TRY_ASSIGN(bool more, delta_.advance());
  if (!more) return false;
  // Checked here because DeltaReader does not hold the previous key. The first entry must
  // therefore keep 0.
  if (delta_.keep() > key_.size()) return fail(invalid_data("sstable key entry keeps more than the previous key"));
  // "abcd" with keep 2 and suffix "x" becomes "abx".
  key_.resize(delta_.keep());
  auto s = delta_.suffix();
  key_.insert(key_.end(), s.begin(), s.end());
  return true;
}

}  // namespace lumbra::sorted
