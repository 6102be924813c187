// libFuzzer entry: one data-channel frame as a phone could send it. Every input ends in a message
// or one of the three refusal texts, and a message decodes the same when given again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mobile_access/messages.h"

namespace mr = tessaro_lib::mobile_runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the frame kind, as the channel reports it.
  const bool text = data[0] != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = mr::accept_frame(text, bytes);
  if (!r.ok()) {
    const auto& e = r.error();
    if (e != mr::kFrameTooLarge && e != mr::kInvalidMessage && e != mr::kBusinessTooLarge) std::abort();
    return 0;
  }
  if (!text || bytes.size() > mr::kMaxFrameBytes) std::abort();
  auto again = mr::decode_message(bytes);
  if (!again.ok() || !(*again == *r)) std::abort();
  return 0;
}
