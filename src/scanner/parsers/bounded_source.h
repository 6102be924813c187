// A reader over one open file, shared by the readers of one extraction, that never reads past
// the size admitted for the file. Copies share the handle and move independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/result.h"

namespace tessaro_lib::scanner::parsers {

class BoundedSourceReader {
 public:
  BoundedSourceReader(int fd, std::uint64_t bound);  // takes ownership of fd
  // Reads at most n bytes at the position; 0 at or past the bound.
  support::Result<std::size_t> read(char* buf, std::size_t n);
  support::Status seek(std::uint64_t pos);  // absolute
  void seek_end() { pos_ = bound_; }
  std::uint64_t position() const { return pos_; }
  std::uint64_t bound() const { return bound_; }
  // A fresh copy at position 0 over the same handle.
  BoundedSourceReader fresh() const {
    BoundedSourceReader c = *this;
    c.pos_ = 0;
    return c;
  }
  // Marks the shared handle unusable (a holder failed while reading).
  void poison();

 private:
  struct Shared {
    std::mutex mu;
    int fd = -1;
    bool poisoned = false;
    ~Shared();
  };
  std::shared_ptr<Shared> shared_;
  std::uint64_t bound_;
  std::uint64_t pos_ = 0;
};

// Reads from the position until the end or `limit` bytes.
support::Result<std::string> read_text_prefix(BoundedSourceReader reader, std::uint64_t limit);

}  // namespace tessaro_lib::scanner::parsers
