// Stand-ins and small helpers the trust tests share.
#pragma once

#include <string>

#include "mobile_trust/crypto.h"
#include "records/account.h"
#include "support/hash.h"
#include "support/result.h"
#include "support/text.h"

namespace vx_test {

// A secure random source that has nothing to give.
class FailingRandom final : public tessaro_lib::mobile_trust::crypto::RandomSource {
 public:
  bool fill(void*, std::size_t) override { return false; }
};

// "OK", or the failure text.
template <class T>
std::string err_of(const tessaro_lib::support::Result<T>& r) {
  return r.ok() ? "OK" : r.error();
}
inline std::string err_of(const tessaro_lib::support::Status& s) { return s.ok() ? "OK" : s.error(); }

// The service's answer to a sign-in of `user` on `device`.
inline tessaro_lib::records::AuthResponse signed_in(const std::string& user, const std::string& device = "d-1") {
  tessaro_lib::records::AuthResponse a;
  a.access_token = "at";
  a.refresh_token = "rt-" + user;
  a.expires_in = 900;
  a.user = {user, user + "@example.org"};
  a.device = {device};
  return a;
}

// Bytes of a hexadecimal text the test knows to be valid.
inline std::string hex(std::string_view h) { return *tessaro_lib::support::hash::from_hex(h); }

inline std::string b64(std::string_view bytes) { return tessaro_lib::support::text::encode_base64url(bytes); }

}  // namespace vx_test
