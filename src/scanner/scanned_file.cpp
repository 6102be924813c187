#include "scanner/scanned_file.h"

#include <string_view>

#include "pinyin/pinyin.h"
#include "scanner/parsers/extract.h"

namespace tessaro_lib::utils::path_utils {
namespace {

constexpr std::string_view kPlainText[] = {
    "txt", "text", "md",   "rst",  "adoc", "rtf", "log",  "csv",  "tsv",   "json",  "jsonl", "ndjson",
    "yaml", "yml", "toml", "ini",  "conf", "xml", "js",   "ts",   "jsx",   "tsx",   "vue",   "html",
    "htm", "css",  "scss", "sass", "less", "rs",  "py",   "java", "c",     "cpp",   "h",     "hpp",
    "go",  "php",  "rb",   "swift", "kt",  "cs",  "sh",   "bash", "zsh",   "ps1",   "sql"};
static_assert(sizeof(kPlainText) / sizeof(kPlainText[0]) == 47);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_plain_text_extension(std::string_view ext) {
  if (ext.empty() || ext.size() >= 16) return false;
  for (std::string_view p : kPlainText) {
    if (p.size() != ext.size()) continue;
    size_t i = 0;
    while (i < p.size() && lower(ext[i]) == p[i]) ++i;
    if (i == p.size()) return true;
  }
  return false;
}

ScannedFile new_file_record(std::string path, std::string filename, std::string extension, uint64_t size,
                            uint64_t created_at, uint64_t modified_at, uint64_t accessed_at,
                            std::vector<std::string> keywords) {
  ScannedFile f;
  f.file_hash = path + ":" + std::to_string(size) + ":" + std::to_string(modified_at);
  f.can_analyze = is_plain_text_extension(extension) || scanner::parsers::is_rich_document_ext(extension);
  f.filename_pinyin = scanner::to_pinyin_text(filename);
  f.path_pinyin = scanner::to_pinyin_text(path);
  f.path = std::move(path);
  f.filename = std::move(filename);
  f.extension = std::move(extension);
  f.size = size;
  f.modified_at = modified_at;
  f.keywords = std::move(keywords);
  f.created_at = created_at;
  f.accessed_at = accessed_at;
  return f;
}

}  // namespace tessaro_lib::utils::path_utils
