/*
 * Builds the record of one file from metadata the caller supplies; whether it can be analysed is
 * judged by the extension alone.
 */
#include "scanner/scanned_file.h"

#include "pinyin/pinyin.h"
#include "scanner/parsers/extract.h"

namespace tessaro_lib::scanner {

utils::path_utils::ScannedFile new_file_record(std::string path, std::string filename, std::string extension, uint64_t size,
                            uint64_t created_at, uint64_t modified_at, uint64_t accessed_at,
                            std::vector<std::string> keywords) {
  utils::path_utils::ScannedFile f;
  // Made of metadata, not content: path a.txt, size 5 and modification time 9 give "a.txt:5:9".
  f.file_hash = path + ":" + std::to_string(size) + ":" + std::to_string(modified_at);
  f.can_analyze = utils::path_utils::is_plain_text_extension(extension) || parsers::is_rich_document_ext(extension);
  // Both conversions must come before the moves below, which take the strings away.
  f.filename_pinyin = to_pinyin_text(filename);
  f.path_pinyin = to_pinyin_text(path);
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

}  // namespace tessaro_lib::scanner
