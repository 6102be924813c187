// libFuzzer entry: a frame from a phone. Every input ends in an envelope or the one mismatch
// text; an accepted frame is canonical (encoding it again gives the same text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mobile_trust/numeric/protocol.h"

namespace nm = tessaro_lib::mobile_trust::numeric;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = nm::decode_frame(text);
  if (frame.ok()) {
    auto again = nm::encode_frame(*frame);
    if (!again.ok() || *again != text) std::abort();
    (void)nm::check_start_message(*frame, {"https://svc.example", "u-1", "d-1"});
  } else if (frame.error() != nm::kMismatch) {
    std::abort();
  }
  if (auto v = nm::decode_canonical(text); v.ok()) {
    (void)nm::require_exact_keys(*v, {"request", "sig"});
    (void)nm::json_value_eq(*v, *v);
  }
  return 0;
}
