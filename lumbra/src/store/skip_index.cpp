/*
 * Records which documents and bytes each block covers, in layers that narrow a search step by
 * step. SkipIndexBuilder::insert fills blocks of eight checkpoints and passes one summary per
 * block to the next layer; serialize_into closes the rest and writes the layers coarsest first.
 * SkipIndex::open cuts those bytes back into layers, and seek descends through them, each hit
 * giving the byte position to start from in the layer below.
 */
#include "lumbra/src/store/skip_index.h"

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/base/vint.h"

namespace lumbra {

// Only the first checkpoint's starts are written; later starts equal the previous ends, so the
// list must be gapless. Ranges [0,10)/[0,500) and [10,25)/[500,900) are written as 2, 0, 0, 10,
// 500, 15, 400.
void encode_checkpoint_block(const std::vector<StoreCheckpoint>& cps, std::vector<uint8_t>& out) {
  vint::append_u64(out, cps.size());
  if (cps.empty()) return;
  vint::append_u64(out, cps[0].doc_start);
  vint::append_u64(out, cps[0].byte_start);
  for (const auto& c : cps) {
    vint::append_u64(out, c.doc_end - c.doc_start);
    vint::append_u64(out, c.byte_end - c.byte_start);
  }
}

namespace {
IoResult<uint32_t> vint32(std::span<const uint8_t> bytes, size_t& pos) {
  LUMBRA_TRY_ASSIGN(vint::Peeked p, vint::try_peek_u32(bytes.subspan(pos)));
  pos += p.consumed;
  return p.value;
}
}  // namespace

IoResult<std::vector<StoreCheckpoint>> decode_checkpoint_block(std::span<const uint8_t> bytes, size_t& pos) {
  if (pos > bytes.size()) return fail(invalid_data("checkpoint block out of range"));
  LUMBRA_TRY_ASSIGN(uint32_t k, vint32(bytes, pos));
  std::vector<StoreCheckpoint> out;
  if (k == 0) return out;
  // Checked before reserve, so a damaged count cannot ask for a huge allocation.
  if (k > kCheckpointsPerBlock) return fail(invalid_data("checkpoint block holds more than 8 checkpoints"));
  LUMBRA_TRY_ASSIGN(uint32_t doc, vint32(bytes, pos));
  std::span<const uint8_t> rest = bytes.subspan(pos);
  LUMBRA_TRY_ASSIGN(uint64_t byte, vint::read_u64(rest));
  // read_u64 shortens rest by what it consumed, which gives the new pos.
  pos = bytes.size() - rest.size();
  out.reserve(k);
  for (uint32_t i = 0; i < k; ++i) {
    LUMBRA_TRY_ASSIGN(uint32_t ndocs, vint32(bytes, pos));
    LUMBRA_TRY_ASSIGN(uint32_t nbytes, vint32(bytes, pos));
    StoreCheckpoint c;
    c.doc_start = doc;
    if (__builtin_add_overflow(doc, ndocs, &c.doc_end)) return fail(invalid_data("checkpoint document range overflows"));
    c.byte_start = byte;
    if (__builtin_add_overflow(byte, uint64_t{nbytes}, &c.byte_end)) return fail(invalid_data("checkpoint byte range overflows"));
    doc = c.doc_end;
    byte = c.byte_end;
    out.push_back(c);
  }
  return out;
}

// A full block climbs: its summary becomes the checkpoint inserted one level up. On the 64th
// insert, level 0 closes its eighth block, level 1 its first, and level 2 receives one pending
// entry.
void SkipIndexBuilder::insert(StoreCheckpoint cp) {
  for (size_t level = 0;; ++level) {
    if (level == layers_.size()) layers_.emplace_back();
    Layer& layer = layers_[level];
    if (!layer.pending.empty() && !cp.follows(layer.pending.back())) {
      internal_fault("assertion failed: checkpoint.follows(last_checkpoint)");
    }
    layer.pending.push_back(cp);
    if (layer.pending.size() < kCheckpointsPerBlock) return;
    uint64_t before = layer.buffer.size();
    encode_checkpoint_block(layer.pending, layer.buffer);
    StoreCheckpoint upper{layer.pending.front().doc_start, layer.pending.back().doc_end, before, layer.buffer.size()};
    layer.pending.clear();
    cp = upper;
  }
}

void SkipIndexBuilder::serialize_into(std::vector<uint8_t>& out) && {
  std::optional<StoreCheckpoint> carry;
  for (size_t level = 0; level < layers_.size(); ++level) {
    Layer& layer = layers_[level];
    if (carry) {
      // At most seven entries are pending here, as insert empties a full layer, so the carry still
      // fits in one block. The carry out of the last layer is dropped, because seek starts the
      // coarsest layer at byte 0.
      layer.pending.push_back(*carry);
      carry.reset();
    }
    if (!layer.pending.empty()) {
      uint64_t before = layer.buffer.size();
      encode_checkpoint_block(layer.pending, layer.buffer);
      carry = StoreCheckpoint{layer.pending.front().doc_start, layer.pending.back().doc_end, before,
                              layer.buffer.size()};
      layer.pending.clear();
    }
  }
  vint::append_u64(out, layers_.size());
  uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer.size();
    // Running ends, coarsest first: layers of 12 and 40 bytes give 12 and 52.
    vint::append_u64(out, end);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) put_raw(out, it->buffer);
}

IoResult<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  std::span<const uint8_t> s = bytes.as_span();
  LUMBRA_TRY_ASSIGN(uint64_t m, vint::read_u64(s));
  // Each end takes at least one byte, so a larger m is damage, caught before reserve.
  if (m > s.size()) return fail(invalid_data("skip index announces more layers than it holds"));
  std::vector<uint64_t> ends;
  ends.reserve(static_cast<size_t>(m));
  for (uint64_t i = 0; i < m; ++i) {
    LUMBRA_TRY_ASSIGN(uint64_t e, vint::read_u64(s));
    if (!ends.empty() && e < ends.back()) return fail(invalid_data("skip index layer ends out of order"));
    ends.push_back(e);
  }
  size_t header = bytes.len() - s.size();
  if (!ends.empty() && ends.back() > s.size()) return fail(invalid_data("skip index layer runs past its bytes"));
  SkipIndex idx;
  uint64_t start = 0;
  for (uint64_t e : ends) {
    idx.layers_.push_back(bytes.slice(header + start, header + e));
    start = e;
  }
  return idx;
}

std::optional<StoreCheckpoint> SkipIndex::seek(uint32_t doc) const {
  uint64_t s = 0;
  std::optional<StoreCheckpoint> found;
  for (const auto& layer : layers_) {
    found.reset();
    if (s > layer.len()) return std::nullopt;
    size_t pos = static_cast<size_t>(s);
    while (!found && pos < layer.len()) {
      auto block = decode_checkpoint_block(layer.as_span(), pos);
      if (!block.ok() || block->empty()) return std::nullopt;
      for (const auto& c : *block) {
        // Takes the first range that ends after doc; whether doc lies before its doc_start is left
        // to the caller.
        if (c.doc_end > doc) {
          found = c;
          break;
        }
      }
    }
    if (!found) return std::nullopt;
    // The hit's byte range points into the next finer layer. In the finest layer it points into
    // the block area instead, and the loop ends.
    s = found->byte_start;
  }
  return found;
}

std::vector<StoreCheckpoint> SkipIndex::checkpoints() const {
  std::vector<StoreCheckpoint> out;
  if (layers_.empty()) return out;
  const OwnedBytes& finest = layers_.back();
  size_t pos = 0;
  while (pos < finest.len()) {
    auto block = decode_checkpoint_block(finest.as_span(), pos);
    if (!block.ok() || block->empty()) break;
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

}  // namespace lumbra
