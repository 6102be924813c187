// Unit lists of files the pool took out of flight while the full-text daemon was paused, kept
// for 30 s so that taking the same file again a moment later does not enumerate it again (for a
// PDF that means reading every page's text and walking its objects).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ocr/office/pictures.h"
#include "ocr/pdf/pages.h"

namespace tessaro_lib::ocr {

// One recognition unit of a file: the whole image, a PDF page or picture, or a picture inside an
// Office document. Its index in the file's enumeration is its position.
struct OcrUnit {
  std::string source_id;
  std::string location;
  std::int64_t anchor = 0;
  std::variant<std::monostate, office::OfficeImageUnit, pdf::PdfUnitEntry> kind;  // monostate: the file is the image
};

namespace source_cache {

struct SourceCacheKey {
  std::string processing_version;
  std::string native_digest;  // SHA-256 of the native text the units were enumerated against
  std::string identity;       // the opened file's physical identity
  std::int64_t file_id = 0;
  std::int64_t file_version = 0;
  std::int64_t work_class = 0;
  bool operator==(const SourceCacheKey&) const = default;
};

inline constexpr std::chrono::seconds kMaxAge{30};
inline constexpr std::size_t kMaxEntries = 6;
inline constexpr std::uint64_t kMaxCost = 8u * 1024 * 1024;

// In-memory record size per unit plus the unit list's JSON length; writing stops once `budget`
// is used up, so an answer above `budget` means "too large".
std::uint64_t entry_cost(const std::vector<OcrUnit>& units, std::uint64_t budget = kMaxCost);

struct Parked {
  std::vector<OcrUnit> units;
  std::size_t resume = 0;  // units below it need no recognition
};

class SourceCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The parked entry of the key's file, removed whether it matches or not; answered only when
  // it matches the key in full and is at most 30 s old.
  std::optional<Parked> take(const SourceCacheKey& key, Clock::time_point now);
  // Replaces any entry of the same file; evicts the oldest to stay within 6 entries and 8 MiB.
  // A list too costly on its own is not kept.
  void park(SourceCacheKey key, std::vector<OcrUnit> units, std::size_t resume, Clock::time_point now);
  void expire(Clock::time_point now);
  void clear();
  // Age of the oldest entry, for a wake-up when it expires.
  std::optional<Clock::duration> oldest_age(Clock::time_point now);
  std::size_t size();

 private:
  struct Entry {
    SourceCacheKey key;
    std::vector<OcrUnit> units;
    std::size_t resume = 0;
    Clock::time_point stored_at;
    std::uint64_t cost = 0;
  };
  void expire_locked(Clock::time_point now);

  std::mutex mu_;
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace source_cache
}  // namespace tessaro_lib::ocr
