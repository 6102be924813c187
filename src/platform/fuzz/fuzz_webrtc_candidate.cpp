// libFuzzer entry: one ICE candidate attribute value. Every input ends in a candidate or a
// WEBRTC_CANDIDATE_INVALID text; a candidate writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webrtc_sdp.h"

namespace rtc = tessaro_lib::platform::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = rtc::parse_candidate(text);
  if (!c) {
    if (c.error().rfind("WEBRTC_CANDIDATE_INVALID|", 0) != 0) std::abort();
    return 0;
  }
  auto again = rtc::parse_candidate(rtc::write_candidate(*c));
  if (!again || again->address != c->address || again->port != c->port || again->type != c->type ||
      again->priority != c->priority || again->extensions != c->extensions)
    std::abort();
  return 0;
}
