// Programming errors inside the engine (a bound violated on a byte view, a second terminate)
// abandon the operation with a fixed text. They are never used for bytes read from disk.
#pragma once

#include <stdexcept>
#include <string>

namespace lumbra {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void internal_fault(const std::string& what) { throw InternalFault(what); }

}  // namespace lumbra
