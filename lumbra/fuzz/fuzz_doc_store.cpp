// Drives the store reader and, on the same bytes, the stored-document decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumbra/src/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  (void)lumbra::decode_stored_doc(bytes, 1);
  (void)lumbra::decode_stored_doc(bytes, 2);
  auto r = lumbra::StoreReader::open(lumbra::FileSlice(lumbra::OwnedBytes(bytes)), 2);
  if (!r.ok()) return 0;
  // Ids 0 to 63 are asked for whatever the store holds, so lookups beyond its last document run
  // too.
  for (uint32_t d = 0; d < 64; ++d) (void)r->get(d);
  size_t seen = 0;
  // The callback returns false at the 4096th document, to bound the walk.
  r->iter_raw(nullptr, [&](uint32_t, lumbra::LResult<lumbra::OwnedBytes>) { return ++seen < 4096; });
  return 0;
}
