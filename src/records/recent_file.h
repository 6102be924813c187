// One entry of the ranked recent-files list, as the front end receives it.
#pragma once

#include <cstdint>
#include <string>

#include "support/json.h"

namespace tessaro_lib::records {

struct RecentFileItem {
  std::string icon_type;
  std::string file_path;
  std::string last_active_at;
  std::int32_t total_weight = 0;
  double decay_score = 0;  // non-finite values are written as null
  std::int32_t open_count = 0;
  bool is_dir = false;
};

const support::json::RecordSpec<RecentFileItem>& json_record(const RecentFileItem*);

}  // namespace tessaro_lib::records
