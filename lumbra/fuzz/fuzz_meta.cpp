/*
 * Parses the input as index metadata text and serializes again whatever was accepted.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumbra/src/core/index_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one inventory serves all runs of the process.
  static auto inventory = lumbra::SegmentMetaInventory::create();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = lumbra::deserialize_index_meta(text, *inventory);
  if (r.ok()) (void)lumbra::serialize_index_meta(*r);
  return 0;
}
