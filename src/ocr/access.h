// How much searchable text a file carries on its own (its native text), which decides whether
// and how it is recognised: class 1 (none: every image, and documents without a term holding a
// letter or digit) or 2 (searchable native text).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::ocr::access {

// Whether some search term of the text holds a letter or digit (the full-text tokenizer's terms,
// its stop characters dropped). Without one, any letter or digit counts.
using TermProbe = std::function<bool(std::string_view)>;

struct NativeMeasure {
  std::int64_t characters = 0;            // characters of the trimmed lines
  std::int64_t effective_characters = 0;  // those that are letters or digits
  bool has_term = false;                  // the term probe found a term with a letter or digit
};

inline constexpr std::string_view kTruncatedLinePrefix = "[TRUNCATED_DUE_";
inline constexpr std::size_t kProbeBuffer = 128;

// One pass over the text: lines trimmed of white space, truncation-marker lines skipped; the
// probe is asked about 128-byte runs of letters, digits and white space until it succeeds.
NativeMeasure measure_native_text(std::string_view text, const TermProbe& probe);
int native_class(const NativeMeasure& m, std::string_view extension);

// Measures and records the file's assessment for `file_version`, asking for recognition again
// when the text or class changed; answers the class. Runs in the caller's transaction when one
// is open, else in its own IMMEDIATE one. "OCR_FILE_VERSION_CHANGED" when the file moved on.
support::Result<int> record_assessment(support::sqlite::Connection& conn, std::int64_t file_id,
                                       std::int64_t file_version, std::string_view native_text,
                                       std::string_view extension, const TermProbe& probe);

}  // namespace tessaro_lib::ocr::access
