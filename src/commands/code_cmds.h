// Files that belong with one file (same folder, or shared characteristic words of its indexed
// text), and re-analysis of one file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::fts_engine {
class FtsEngineHandle;
}

namespace tessaro_lib::commands::code_cmds {

// Folders a chat application fills with received files (WeChat, WeCom, DingTalk, QQ).
bool is_chat_junk_dir(std::string_view path);
// Up to `top_keywords` characteristic words of the file's indexed text; empty when it has none.
std::vector<std::string> extract_content_keywords(const fts_engine::FtsEngineHandle* engine, std::uint32_t file_id);
// The words of "path name" for a file with too few content words, then the content words not
// among them.
std::vector<std::string> name_keywords(std::string_view path, std::string_view name,
                                       const std::vector<std::string>& content_words);

// Binds get_related_files and reanalyze_file (after commands::bind_all()).
support::Status bind_related_commands();

}  // namespace tessaro_lib::commands::code_cmds
