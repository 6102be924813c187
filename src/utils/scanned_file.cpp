/*
 * Answers whether a file extension is one of a fixed set of plain-text ones, by a linear search
 * that ignores ASCII case.
 */
#include "utils/scanned_file.h"

#include <string_view>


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
  // The longest entry has six characters, so this early exit turns away only text that could not
  // match.
  if (ext.empty() || ext.size() >= 16) return false;
  for (std::string_view p : kPlainText) {
    if (p.size() != ext.size()) continue;
    // Only the input is folded, so table entries must be lower case: "Md" matches "md".
    size_t i = 0;
    while (i < p.size() && lower(ext[i]) == p[i]) ++i;
    if (i == p.size()) return true;
  }
  return false;
}



}  // namespace tessaro_lib::utils::path_utils
