#include "scanner/indexer/candidate_source.h"

namespace tessaro_lib::scanner::indexer {

std::uint8_t candidate_source_rank(std::string_view source) {
  if (source == "desktop") return 0;
  if (source == "desktop_shortcut") return 1;
  if (source == "recent_activity") return 2;
  if (source == "content_scan") return 3;
  return 4;
}

}  // namespace tessaro_lib::scanner::indexer
