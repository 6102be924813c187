/*
 * Calls write until every byte is taken, dropping the accepted prefix each time; an empty span
 * succeeds without calling write.
 */
#include "lumbra/base/write.h"

namespace lumbra {

IoResult<void> Write::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto r = write(bytes);
    if (!r.ok()) {
      if (r.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(std::move(r).error());
    }
    if (*r == 0) return fail(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*r);
  }
  return {};
}

}  // namespace lumbra
