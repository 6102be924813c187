/*
 * Binds RecentFileItem to its JSON keys through one spec that is built on the first call and
 * shared by reference afterwards.
 */
#include "records/recent_file.h"

namespace tessaro_lib::records {

namespace json = support::json;

const json::RecordSpec<RecentFileItem>& json_record(const RecentFileItem*) {
  using S = RecentFileItem;
  // Key and member pointer are paired by hand, so a new member stays out of the JSON until it is
  // added here.
  static const auto spec = json::record<S>("RecentFileItem")
                               .req("icon_type", &S::icon_type)
                               .req("file_path", &S::file_path)
                               .req("last_active_at", &S::last_active_at)
                               .req("total_weight", &S::total_weight)
                               .req("decay_score", &S::decay_score)
                               .req("open_count", &S::open_count)
                               .req("is_dir", &S::is_dir)
                               .build();
  return spec;
}

}  // namespace tessaro_lib::records
