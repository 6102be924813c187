// The OCR commands: status, the switch, idle policy, acceleration, concurrency, retry of one file,
// one file's OCR status and its OCR-marked text.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::ocr_cmds {

support::Status bind_ocr_commands();

}  // namespace tessaro_lib::commands::ocr_cmds
