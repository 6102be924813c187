// libFuzzer entry: a session description from the other side. Every input ends in a
// description or a WEBRTC_SDP_INVALID text; what is read writes back and reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webrtc_sdp.h"

namespace rtc = tessaro_lib::platform::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sdp = rtc::parse_sdp(text);
  if (!sdp) {
    if (sdp.error().rfind("WEBRTC_SDP_INVALID|", 0) != 0) std::abort();
    return 0;
  }
  auto d = rtc::read_data_channel_description(*sdp);
  if (!d) {
    if (d.error().rfind("WEBRTC_SDP_INVALID|", 0) != 0 && d.error().rfind("WEBRTC_CANDIDATE_INVALID|", 0) != 0)
      std::abort();
    return 0;
  }
  auto again = rtc::parse_sdp(rtc::write_data_channel_description(*d, 1, true));
  if (!again) std::abort();
  auto d2 = rtc::read_data_channel_description(*again);
  if (!d2 || d2->ice_ufrag != d->ice_ufrag || d2->fingerprint != d->fingerprint ||
      d2->candidates.size() != d->candidates.size())
    std::abort();
  return 0;
}
