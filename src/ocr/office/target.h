// Office packages (word-processing, spreadsheet and presentation ZIPs): resolving the target of
// a part's relationship to a package entry name without leaving the package.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::ocr::office {

// The "/"-separated entry name a relationship of `owner_part` points to. Errors: "relationship
// escapes package" (more ".." than folders) and "invalid package target" (a ":" or "\").
support::Result<std::string> resolve_package_target(std::string_view owner_part, std::string_view target);

}  // namespace tessaro_lib::ocr::office
