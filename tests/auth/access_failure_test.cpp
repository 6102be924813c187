// How a failed access-session request is sorted: not verifiable now, a senseless answer, or
// passed on as it is.
#include <gtest/gtest.h>

#include "auth/access_session.h"

namespace {

using tessaro_lib::mobile_runtime::read_access_session_response;

// Text after HTTP_ is read as an unsigned 16-bit number, with a plus sign and leading zeros
// allowed, and 500 to 599 is transient: 000599 is 599 and gets the mark, 499 and 600 do not.
// 65536500 must be refused as too large, since wrapped to 16 bits it would come out as 500. A
// marked failure keeps its whole original text behind the prefix, so the first code and message
// remain readable.
TEST(AccessFailure, TransientAndMalformedFailuresAreMarkedAndTheRestPassUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP_503|request failed", "MOBILE_ACCESS_UNVERIFIED|HTTP_503|request failed"},
      {"HTTP_+500", "MOBILE_ACCESS_UNVERIFIED|HTTP_+500"},
      {"HTTP_0500", "MOBILE_ACCESS_UNVERIFIED|HTTP_0500"},
      {"HTTP_000599|x", "MOBILE_ACCESS_UNVERIFIED|HTTP_000599|x"},
      {"TIMEOUT|request timed out", "MOBILE_ACCESS_UNVERIFIED|TIMEOUT|request timed out"},
      {"NETWORK_ERROR|down", "MOBILE_ACCESS_UNVERIFIED|NETWORK_ERROR|down"},
      {"INTERNAL_ERROR", "MOBILE_ACCESS_UNVERIFIED|INTERNAL_ERROR"},
      {"RESPONSE_READ_ERROR|cut", "MOBILE_ACCESS_UNVERIFIED|RESPONSE_READ_ERROR|cut"},
      {"INVALID_RESPONSE|response exceeds byte limit", "MOBILE_ACCESS_CHECK_FAILED|INVALID_RESPONSE|response exceeds byte limit"},
      {"EMPTY_RESPONSE", "MOBILE_ACCESS_CHECK_FAILED|EMPTY_RESPONSE"},
      {"HTTP_499", "HTTP_499"},
      {"HTTP_600", "HTTP_600"},
      {"HTTP_-500", "HTTP_-500"},
      {"HTTP_+", "HTTP_+"},
      {"HTTP_", "HTTP_"},
      {"HTTP_5O0", "HTTP_5O0"},
      {"HTTP_65536500", "HTTP_65536500"},  // overflows 16 bits
      {"HTTP_404|not found", "HTTP_404|not found"},
      {"UNAUTHORIZED|signed out", "UNAUTHORIZED|signed out"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(read_access_session_response(in), out) << in;
}

}  // namespace
