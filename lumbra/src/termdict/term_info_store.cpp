/*
 * Packs term infos into blocks and reads one back by ordinal without decoding its neighbours. The
 * writer collects terms until a block is full, then puts the first term in full into the block's
 * meta and the others as bit-packed differences from it. A packed term's end is read as the start
 * of the next one, so packed ranges must lie end to end. serialize closes the last block and
 * writes header, metas and entries, which open splits again for get.
 */
#include "lumbra/src/termdict/term_info_store.h"

#include <algorithm>
#include <string>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/bitpack/bitpacker.h"

namespace lumbra::termdict {

namespace {

// Widths of 57 to 64 all become 64, which flush_block then refuses.
uint8_t width_of(uint64_t v) {
  uint8_t bits = bitpack::num_bits_u64(v);
  return bits <= 56 ? bits : 64;
}

uint32_t checked_len(const TermInfo::Range& r) {
  uint64_t len = r.len();
  if (len > UINT32_MAX) internal_fault("term byte range longer than 32 bits");
  return static_cast<uint32_t>(len);
}

// w bits at bit address a of data; bytes past the end read as zero.
uint64_t read_bits(const uint8_t* data, size_t size, uint64_t a, uint8_t w) {
  uint64_t byte = a / 8;
  uint64_t word = 0;
  if (byte < size) {
    if (size - byte >= 8) {
      word = load_u64_le(data + byte);
    } else {
      for (uint64_t i = 0; byte + i < size; ++i) word |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
    }
  }
  // The shift drops up to 7 of the 64 loaded bits, which leaves room for the widest allowed value
  // of 56 bits. For a = 13 and w = 5, loading starts at byte 1, the shift is 5 and the mask 31.
  word >>= a % 8;
  return w == 0 ? 0 : word & ((uint64_t{1} << w) - 1);
}

IoError corrupt(const std::string& what) { return invalid_data("term info store is corrupted: " + what); }

}  // namespace

void serialize_term_info(const TermInfo& info, std::vector<uint8_t>& out) {
  put_u32_le(out, info.doc_freq);
  put_u64_le(out, info.postings_range.start);
  put_u32_le(out, checked_len(info.postings_range));
  put_u64_le(out, info.positions_range.start);
  put_u32_le(out, checked_len(info.positions_range));
}

TermInfo deserialize_term_info(const uint8_t* p) {
  TermInfo t;
  t.doc_freq = load_u32_le(p);
  t.postings_range.start = load_u64_le(p + 4);
  t.postings_range.end = t.postings_range.start + load_u32_le(p + 12);
  t.positions_range.start = load_u64_le(p + 16);
  t.positions_range.end = t.positions_range.start + load_u32_le(p + 24);
  return t;
}

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  pending_.push_back(info);
  ++num_terms_;
  if (pending_.size() == TERM_INFO_BLOCK_LEN) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const TermInfo& ref = pending_[0];
  const TermInfo& last = pending_.back();
  uint32_t max_df = 0;
  // Starts at 1 because the first term's frequency sits unpacked in the meta.
  for (size_t j = 1; j < pending_.size(); ++j) max_df = std::max(max_df, pending_[j].doc_freq);
  uint8_t f = bitpack::num_bits_u64(max_df);
  // With ascending ranges, the span up to the last end bounds every difference. Starts 100, 130,
  // 150 and a last end of 180 give a span of 80, so g = 7, and 30, 50 and 80 are packed.
  uint8_t g = width_of(last.postings_range.end - ref.postings_range.start);
  uint8_t h = width_of(last.positions_range.end - ref.positions_range.start);
  if (g > 56 || h > 56) internal_fault("term info block spans 2^56 bytes or more");
  put_u64_le(metas_, entries_.size());
  serialize_term_info(ref, metas_);
  metas_.push_back(f);
  metas_.push_back(g);
  metas_.push_back(h);
  bitpack::PackedBitsWriter bits;
  for (size_t j = 1; j < pending_.size(); ++j) {
    bits.write(pending_[j].postings_range.start - ref.postings_range.start, g, entries_);
    bits.write(pending_[j].positions_range.start - ref.positions_range.start, h, entries_);
    bits.write(pending_[j].doc_freq, f, entries_);
  }
  // One extra pair of ends, without a frequency, gives the last term a next start to read.
  bits.write(last.postings_range.end - ref.postings_range.start, g, entries_);
  bits.write(last.positions_range.end - ref.positions_range.start, h, entries_);
  bits.flush(entries_);
  pending_.clear();
}

IoResult<void> TermInfoStoreWriter::serialize(Write& out) {
  // Without this, the terms of a part-filled block would be counted in num_terms_ but have no
  // meta.
  flush_block();
  std::vector<uint8_t> header;
  put_u64_le(header, metas_.size());
  put_u64_le(header, num_terms_);
  LUMBRA_TRY(out.write_all(header));
  LUMBRA_TRY(out.write_all(metas_));
  LUMBRA_TRY(out.write_all(entries_));
  return {};
}

IoResult<TermInfoStore> TermInfoStore::open(const FileSlice& slice) {
  LUMBRA_TRY_ASSIGN(OwnedBytes bytes, slice.read_bytes());
  return open(std::move(bytes));
}

IoResult<TermInfoStore> TermInfoStore::open(OwnedBytes bytes) {
  if (bytes.size() < 16) return fail(fill_buffer_error());
  uint64_t metas_len = load_u64_le(bytes.data());
  uint64_t num_terms = load_u64_le(bytes.data() + 8);
  bytes.advance(16);
  if (metas_len > bytes.size()) return fail(fill_buffer_error());
  // Rounds up without adding first, so a num_terms near 2^64 cannot overflow.
  uint64_t blocks = num_terms / TERM_INFO_BLOCK_LEN + (num_terms % TERM_INFO_BLOCK_LEN ? 1 : 0);
  if (metas_len % BLOCK_META_LEN != 0 || metas_len / BLOCK_META_LEN != blocks) {
    return fail(corrupt("block count does not match the number of terms"));
  }
  TermInfoStore s;
  s.num_terms_ = num_terms;
  auto [metas, entries] = bytes.split(metas_len);
  s.metas_ = std::move(metas);
  s.entries_ = std::move(entries);
  return s;
}

IoResult<TermInfo> TermInfoStore::get(uint64_t ordinal) const {
  if (ordinal >= num_terms_) return fail(corrupt("ordinal " + std::to_string(ordinal) + " past the last term"));
  uint64_t b = ordinal / TERM_INFO_BLOCK_LEN, k = ordinal % TERM_INFO_BLOCK_LEN;
  if (b * BLOCK_META_LEN + BLOCK_META_LEN > metas_.size()) return fail(corrupt("missing block meta"));
  const uint8_t* meta = metas_.data() + b * BLOCK_META_LEN;
  TermInfo ref = deserialize_term_info(meta + 8);
  // The first term has no packed entry, so term k sits at entry k - 1.
  if (k == 0) return ref;
  uint64_t offset = load_u64_le(meta);
  uint8_t f = meta[36], g = meta[37], h = meta[38];
  if (f > 56 || g > 56 || h > 56) return fail(corrupt("bit width above 56"));
  if (offset > entries_.size()) return fail(corrupt("entries offset past the entries"));
  const uint8_t* data = entries_.data() + offset;
  size_t size = entries_.size() - offset;
  uint64_t w = uint64_t{f} + g + h;
  // p is this term's entry and q the next one. With f = 3, g = 7, h = 5 and k = 2, w is 15: the
  // starts lie at bits 15 and 22, the frequency at 27, and the ends at 30 and 37.
  uint64_t p = (k - 1) * w, q = k * w;
  TermInfo t;
  t.postings_range.start = ref.postings_range.start + read_bits(data, size, p, g);
  t.postings_range.end = ref.postings_range.start + read_bits(data, size, q, g);
  t.positions_range.start = ref.positions_range.start + read_bits(data, size, p + g, h);
  t.positions_range.end = ref.positions_range.start + read_bits(data, size, q + g, h);
  t.doc_freq = static_cast<uint32_t>(read_bits(data, size, p + g + h, f));
  return t;
}

}  // namespace lumbra::termdict
