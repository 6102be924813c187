#include "scanner/watcher/change_records.h"

namespace tessaro_lib::scanner::watcher {

std::vector<ChangeRecord> change_records(const std::vector<std::pair<std::string, std::uint8_t>>& pairs,
                                         std::uint8_t action, std::uint8_t remembered) {
  std::vector<ChangeRecord> out;
  out.reserve(pairs.size());
  for (const auto& [path, flag] : pairs) out.push_back({path, flag, action, remembered});
  return out;
}

}  // namespace tessaro_lib::scanner::watcher
