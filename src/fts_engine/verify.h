// The check of an open index's files: a file flipped or cut under the running program is found by
// re-reading it against its footer's checksum, a bounded share of the index per pass so that a
// large index costs little at a time. A size that changed is found at every pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "lumbra/src/index/index.h"

namespace tessaro_lib::fts_engine {

// The program's cadence: every file's size each minute and 32 MiB of checksums, so that a
// gigabyte index is read in full about twice an hour.
inline constexpr std::chrono::seconds kIndexVerifyInterval{60};
inline constexpr std::uint64_t kIndexVerifyBytesPerPass = 32u << 20;

class IndexVerifier {
 public:
  struct Pass {
    std::size_t files = 0;       // checksums verified
    std::uint64_t bytes = 0;     // bytes they cover
    std::optional<lumbra::LumbraError> damage;  // the first damage found, naming the file
  };
  // `dir` is the index's directory. Files of segments the meta file no longer lists (a merge
  // just collected them) are no damage.
  Pass run(const lumbra::index::Index& index, const std::filesystem::path& dir, std::uint64_t byte_budget);

 private:
  const void* index_ = nullptr;
  std::map<std::string, std::uint64_t> sizes_;  // by name: the size when last verified
  std::string cursor_;                          // the name verified last
};

}  // namespace tessaro_lib::fts_engine
