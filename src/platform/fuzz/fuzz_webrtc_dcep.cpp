// libFuzzer entry: a DCEP message from the other side. Every input ends in OPEN, ACK or a
// WEBRTC_DCEP_INVALID text; an OPEN writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "platform/webrtc_sdp.h"

namespace rtc = tessaro_lib::platform::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = rtc::parse_dcep(bytes);
  if (!m) {
    if (m.error().rfind("WEBRTC_DCEP_INVALID|", 0) != 0) std::abort();
    return 0;
  }
  if (const auto* open = std::get_if<rtc::DcepOpen>(&*m)) {
    if (rtc::write_dcep_open(*open) != bytes) std::abort();
  } else if (bytes != rtc::write_dcep_ack()) {
    std::abort();
  }
  return 0;
}
