// Reading the file of a preview: a bounded head, or the whole file as a ZIP source. Every
// failure is the preview's read code.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::scanner::parsers::zip {
class Source;
}

namespace tessaro_lib::preview {

// At most `limit` bytes from the start (fewer at the end of the file).
support::Result<std::string> read_head(const std::string& path, std::size_t limit);
// The file as it is now, sized by its open handle (a stored size may be stale).
support::Result<std::shared_ptr<scanner::parsers::zip::Source>> open_zip_source(const std::string& path);

}  // namespace tessaro_lib::preview
