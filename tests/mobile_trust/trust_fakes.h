// Stand-ins the trust tests share.
#pragma once

#include "mobile_trust/crypto.h"

namespace vx_test {

// A secure random source that has nothing to give.
class FailingRandom final : public tessaro_lib::mobile_trust::crypto::RandomSource {
 public:
  bool fill(void*, std::size_t) override { return false; }
};

}  // namespace vx_test
