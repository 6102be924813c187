// A protector for tests: the same sealed form as the real one under a key held in memory; two
// instances play two users. `fail_protect` / `fail_unprotect` inject a missing key.
#pragma once

#include <openssl/rand.h>

#include <atomic>

#include "platform/data_protection.h"

namespace tessaro_lib::platform::fake {

class FakeDataProtector final : public DataProtector {
 public:
  FakeDataProtector() : key_(32, '\0') { RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), 32); }
  std::atomic<bool> fail_protect{false};
  std::atomic<bool> fail_unprotect{false};

  support::Result<std::string> protect(std::string_view secret, std::string_view context) override {
    if (fail_protect) return support::err("no protection key");
    return seal_with_key(key_, secret, context);
  }
  support::Result<std::string> unprotect(std::string_view stored, std::string_view context) override {
    if (fail_unprotect) return support::err("no protection key");
    return open_with_key(key_, stored, context);
  }

 private:
  std::string key_;
};

}  // namespace tessaro_lib::platform::fake
