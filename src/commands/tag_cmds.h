// Tag suggestions, file keywords, the standard tag names and keyword clustering:
// generate_tags, get_file_keywords, get_standard_tags_info and cluster_files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/tags.h"
#include "support/result.h"

namespace tessaro_lib::commands::tag_cmds {

// At most eight suggestions for a text, a file name and an optional file time.
std::vector<records::GeneratedTag> generate_tags(std::string_view text, std::string_view filename,
                                                 const std::optional<std::string>& file_time);

support::Status bind_tag_commands();

}  // namespace tessaro_lib::commands::tag_cmds
