#include "recent/recent.h"

#include "database/database.h"
#include "platform/recent_sources.h"
#include "platform/shell.h"
#include "recent/db.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::recent {

namespace {

constexpr const char* kTarget = "tessaro_lib::recent";

// Records the uses over one connection; true when any was new.
bool record_all(support::sqlite::Connection& conn, const std::vector<platform::RecentUse>& uses, const char* fail) {
  bool changed = false;
  for (const auto& u : uses) {
    auto r = db::record_event(conn, u);
    if (!r.ok()) VX_WARN(kTarget, "{}{}: {}", fail, u.file_path, r.error());
    else changed = changed || *r;
  }
  return changed;
}

void notify(platform::Shell* app) {
  if (app) (void)app->emit(kRecentChangedEvent, "null");  // a failed notice is ignored
}

}  // namespace

support::Status cold_boot_scan(platform::Shell* app, platform::RecentSources& sources) {
  VX_DEBUG(kTarget, "[RECENT] 开始跨平台冷启动扫描...");
  std::vector<platform::RecentUse> uses;
  if (auto scan = sources.cold_scan(); !scan.ok()) VX_ERROR(kTarget, "[RECENT] Cold Boot Error: {}", scan.error());
  else uses = std::move(*scan);
  if (!uses.empty()) VX_DEBUG(kTarget, "[RECENT] 冷启动发现 {} 条历史记录，开始写入数据库...", uses.size());
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  const bool changed = record_all(conn.get(), uses, "[RECENT] Failed to insert event ");
  if (changed) notify(app);
  VX_INFO(kTarget, "[RECENT] Cold boot sync complete: discovered={}, changed={}", uses.size(), changed);
  return {};
}

bool schedule_live_watcher(platform::Shell* app, std::shared_ptr<platform::RecentSources> sources) {
  VX_DEBUG(kTarget, "[RECENT] Live watcher scheduled");
  auto st = support::thread::spawn_detached("recent-watcher", [app, sources] {
    auto r = sources->watch([app](std::vector<platform::RecentUse> uses) {
      auto conn = database::get_connection();
      if (!conn.ok()) return;  // the change is read again next time
      if (record_all(conn->get(), uses, "[RECENT] Watcher upsert error ")) notify(app);
    });
    if (!r.ok()) VX_ERROR(kTarget, "[RECENT] Watcher Error: {}", r.error());
  });
  if (!st.ok()) {
    VX_ERROR(kTarget, "[RECENT] Failed to start the live watcher: {}", st.error());
    return false;
  }
  return true;
}

}  // namespace tessaro_lib::recent
