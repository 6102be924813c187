#include "lumbra/sorted/sstable.h"

namespace lumbra::sorted {

IoResult<bool> Dictionary::ord_to_term(uint64_t ordinal, std::vector<uint8_t>& out) const {
  if (ordinal >= num_terms_) return false;
  // The index answers which block starts at or before the ordinal; only that block is read.
  const uint64_t block = index_.locate_with_ord(ordinal);
  auto addr = index_.get_block(block);
  if (!addr || addr->first_ordinal > ordinal) return fail(invalid_data("SSTable corruption"));
  LUMBRA_TRY_ASSIGN(OwnedBytes bytes, read_range(addr->byte_range.start, addr->byte_range.end));
  SSTableReader reader(DeltaReader(BlockReader(std::move(bytes)), kind_));
  for (uint64_t ord = addr->first_ordinal;; ++ord) {
    LUMBRA_TRY_ASSIGN(bool more, reader.advance());
    // The footer promised more keys than the block holds.
    if (!more) return fail(invalid_data("SSTable corruption"));
    if (ord == ordinal) {
      out.assign(reader.key().begin(), reader.key().end());
      return true;
    }
  }
}

}  // namespace lumbra::sorted
