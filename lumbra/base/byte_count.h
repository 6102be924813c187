// A byte total with a human-readable text in decimal units ("1.50 MB", "999 B").
#pragma once

#include <cstdint>
#include <string>

namespace lumbra {

struct ByteCount {
  uint64_t bytes = 0;
  std::string to_string() const;
};

}  // namespace lumbra
