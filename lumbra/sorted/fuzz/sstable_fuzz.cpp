// Opens arbitrary bytes as a sorted string table (both value kinds used by the column store) and
// runs every lookup and walk on it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumbra/sorted/sstable.h"

using namespace lumbra;
using namespace lumbra::sorted;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (ValueKind kind : {ValueKind::None, ValueKind::Range}) {
    auto d = Dictionary::open_from_bytes(OwnedBytes(std::vector<uint8_t>(data, data + size)), kind);
    if (!d.ok()) continue;
    std::span<const uint8_t> probe(data, size < 6 ? size : 6);
    (void)d->find_term_ordinal(probe);
    (void)d->key_bounds_to_ordinal_bounds(KeyBound::excluded(probe), KeyBound::included(probe));
    (void)d->delta_reader_for_key_range(KeyBound::included(probe), KeyBound::unbounded(), 10);
    auto s = d->stream();
    if (!s.ok()) continue;
    for (int n = 0; n < 50000; ++n) {
      auto more = s->advance();
      if (!more.ok() || !*more) break;
      if (kind == ValueKind::Range) (void)s->range_value();
    }
  }
  // The block reader alone, over raw blocks.
  SSTableReader r(DeltaReader(BlockReader(OwnedBytes(std::vector<uint8_t>(data, data + size))), ValueKind::Range));
  for (int n = 0; n < 50000; ++n) {
    auto more = r.advance();
    if (!more.ok() || !*more) break;
  }
  return 0;
}
