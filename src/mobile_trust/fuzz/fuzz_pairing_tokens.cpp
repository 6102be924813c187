// libFuzzer entry: a pairing token and its two records from arbitrary text. Readers end in a
// record or a failure; the checker answers only its two fixed kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mobile_trust/token.h"

namespace mt = tessaro_lib::mobile_trust;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mt::read_token_header(text);
  if (auto claims = mt::read_pairing_claims(text); claims.ok()) (void)claims->is_well_formed();
  static const std::string key = [] {
    std::string k(65, '\x01');
    k[0] = '\x04';
    return k;
  }();
  mt::TokenExpectation e;
  e.viewer_key_id = mt::NoValue{};
  e.viewer_nonce = mt::NoValue{};
  auto r = mt::verify_pairing_token(text, key, e, "x");
  if (!r.ok() && r.error() != mt::text_of(mt::IdentityProofError::Encoding) &&
      r.error() != mt::text_of(mt::IdentityProofError::Binding))
    std::abort();
  return 0;
}
