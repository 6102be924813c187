// Term ordinal -> TermInfo in constant time: blocks of 256 terms, the first kept whole in the
// block's meta, the others bit-packed relative to it with per-block widths.
#pragma once

#include <cstdint>
#include <vector>

#include "lumbra/base/file_slice.h"
#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"
#include "lumbra/base/write.h"
#include "lumbra/src/termdict/term_info.h"

namespace lumbra::termdict {

inline constexpr size_t TERM_INFO_BLOCK_LEN = 256;
inline constexpr size_t TERM_INFO_LEN = 28;
inline constexpr size_t BLOCK_META_LEN = 39;

void serialize_term_info(const TermInfo& info, std::vector<uint8_t>& out);
TermInfo deserialize_term_info(const uint8_t* p);

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { pending_.reserve(TERM_INFO_BLOCK_LEN); }
  // The k-th call stores the term of ordinal k.
  void write_term_info(const TermInfo& info);
  void flush_block();
  // Flushes a partial block, then writes the whole store.
  IoResult<void> serialize(Write& out);
  uint64_t num_terms() const { return num_terms_; }

 private:
  std::vector<uint8_t> metas_;
  std::vector<uint8_t> entries_;
  std::vector<TermInfo> pending_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  TermInfoStore() = default;
  static IoResult<TermInfoStore> open(const FileSlice& slice);
  static IoResult<TermInfoStore> open(OwnedBytes bytes);

  uint64_t num_terms() const { return num_terms_; }
  // Fails (InvalidData) for an ordinal past the store or a damaged block; allocates nothing otherwise.
  IoResult<TermInfo> get(uint64_t ordinal) const;

 private:
  uint64_t num_terms_ = 0;
  OwnedBytes metas_;
  OwnedBytes entries_;
};

}  // namespace lumbra::termdict
