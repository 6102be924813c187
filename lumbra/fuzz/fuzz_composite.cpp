/*
 * Opens the input as a composite file and, if that succeeds, reads whichever parts exist for
 * fields 0 to 15 at indexes 0 and 1.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumbra/src/directory/composite_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumbra::FileSlice file(lumbra::OwnedBytes(std::vector<uint8_t>(data, data + size)));
  auto c = lumbra::CompositeFile::open(file);
  if (!c.ok()) return 0;
  for (uint32_t field = 0; field < 16; ++field) {
    for (uint64_t idx = 0; idx < 2; ++idx) {
      if (auto part = c->open_read_with_idx(field, idx)) (void)part->read_bytes();
    }
  }
  return 0;
}
