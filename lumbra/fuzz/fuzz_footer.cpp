/*
 * Splits the input with Footer::extract and, on success, runs the version check and reads the
 * slice returned beside the footer.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumbra/src/directory/footer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumbra::FileSlice file(lumbra::OwnedBytes(std::vector<uint8_t>(data, data + size)));
  auto r = lumbra::Footer::extract(file);
  if (r.ok()) {
    (void)r->first.is_compatible();
    (void)r->second.read_bytes();
  }
  return 0;
}
