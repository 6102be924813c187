// The preview commands: detect_file_preview, read_text_preview_smart, read_archive_preview and
// resolve_markdown_preview_asset.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::preview_cmds {

support::Status bind_preview_commands();

}  // namespace tessaro_lib::commands::preview_cmds
