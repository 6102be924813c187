// libFuzzer entry: the web service's phone records (sessions, ICE, relays) read from arbitrary
// text. Every input ends in a record or a reader's failure; a list never passes its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/access_session.h"
#include "records/mobile_access.h"

namespace rec = tessaro_lib::records;
namespace mr = tessaro_lib::mobile_runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sessions = mr::read_mobile_session_list(text); sessions.ok() && sessions->size() > mr::kMaxPendingSessions)
    std::abort();
  (void)mr::read_access_session(text);
  (void)rec::read_ice(text);
  if (auto relays = rec::read_relay_list(text); relays.ok()) {
    if (relays->size() > rec::kMaxRelays) std::abort();
    for (const auto& r : *relays)
      if (r.messages && r.messages->size() > rec::kMaxRelayMessages) std::abort();
  }
  (void)rec::read_relay(text);
  (void)rec::read_stored_relay(text);
  (void)rec::read_api_error(text);
  return 0;
}
