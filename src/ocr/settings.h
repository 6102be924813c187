// The OCR switch and epoch of the ocr_settings row.
#pragma once

#include <cstdint>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::ocr::settings {

struct OcrSwitch {
  bool enabled = false;
  std::int64_t epoch = 0;
};

support::Result<OcrSwitch> load(support::sqlite::Connection& conn);
// The epoch rises by one only when the stored value really changes.
support::Result<OcrSwitch> set_enabled(support::sqlite::Connection& conn, bool enabled);

}  // namespace tessaro_lib::ocr::settings
