/*
 * Decides which failures count as busy and words the retry warning, for the retry templates in the
 * header.
 */
#include "scanner/sqlite_retry.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessaro_lib::scanner::sqlite_retry {

bool is_busy_error_text(std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  for (const char* busy : {"database is locked", "database table is locked", "database busy", "database is busy"})
    if (lower.find(busy) != std::string::npos) return true;
  return false;
}

bool is_busy_error(const support::Error& e) { return e.is_busy() || is_busy_error_text(e.text); }

namespace detail {
void warn_retry(std::string_view area, std::string_view operation, int attempt, int delay_ms, std::string_view error) {
  VX_WARN(kLogTarget, "[{}] {} hit SQLite lock (attempt {}/{}), retrying in {}ms: {}", area, operation, attempt,
          MAX_ATTEMPTS, delay_ms, error);
}
}  // namespace detail

}  // namespace tessaro_lib::scanner::sqlite_retry
