// A small ZIP writer for the feedback archive: Deflate members with Unix permission bits, written
// in memory (the archive is capped at 10 MiB) and in the order given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::diagnostics {

class ZipWriter {
 public:
  // `mode` is the member's Unix mode (regular file bits included); `mtime` Unix seconds.
  explicit ZipWriter(std::uint32_t mode = 0100600, std::uint64_t mtime = 0, int level = 6)
      : mode_(mode), mtime_(mtime), level_(level) {}
  support::Status add(std::string_view name, std::string_view bytes);
  // The central directory and the end record; the archive's bytes afterwards.
  support::Result<std::string> finish();

 private:
  std::uint32_t mode_;
  std::uint64_t mtime_;
  int level_;
  std::string out_, central_;
  std::uint16_t count_ = 0;
  bool finished_ = false;
};

}  // namespace tessaro_lib::diagnostics
