// An integer setting of one connection (a PRAGMA such as wal_autocheckpoint) replaced for a piece
// of work and set back when it ends, however it ends: a pooled connection goes back as it came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/sqlite.h"

namespace tessaro_lib::database {

// The automatic checkpoint of bulk writers (the walk's batches, the full-text daemon's claims and
// settlements): at the usual 1,000 pages each of their transactions ran a checkpoint and its syncs.
inline constexpr std::int64_t kBulkCheckpointPages = 16384;

// The page cache (KiB, negative as SQLite takes it) every pooled or direct connection opens with.
inline constexpr std::int64_t kPooledCacheKiB = -8000;

// The largest page cache of a bulk writer (KiB, positive: the callers negate it), the walk's
// batches and the duplicate finder's build.
inline constexpr std::int64_t kBulkCacheKiB = 65536;

// The page cache of reads of rows at random: a small one keeps
// the interior pages every look-up passes; the operating system's page cache holds the rest.
inline constexpr std::int64_t kRandomReadCacheKiB = -1024;

class ScopedSetting {
 public:
  // Leaves the connection as it is when the setting cannot be read or set, or already has `value`.
  ScopedSetting(support::sqlite::Connection& conn, std::string pragma, std::int64_t value);
  ~ScopedSetting();
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  support::sqlite::Connection& conn_;
  std::string pragma_;
  std::optional<std::int64_t> before_;
};

}  // namespace tessaro_lib::database
