#include "scanner/scan/index_repair.h"

#include <chrono>
#include <thread>

#include "database/database.h"
#include "database/locations.h"
#include "fts_engine/engine.h"
#include "fts_queue/fts_queue.h"
#include "scanner/scan/rebuild.h"
#include "support/log.h"
#include "support/thread.h"
#include "system_cmds/system_cmds.h"

namespace tessaro_lib::scanner::scan {

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::scan";
}

support::Result<std::filesystem::path> repair_damaged_index(const std::shared_ptr<fts_engine::FtsEngineHandle>& fts,
                                                            const std::function<void()>& wake) {
  // The new index is of the current schema: the marker learns it before the index appears.
  const auto locations = database::current_locations();
  VX_TRY_ASSIGN(auto aside, fts->replace_damaged_index([&] {
    if (auto conn = database::get_connection(); conn.ok())
      (void)system_cmds::engine_schema_is_current(conn->get(), locations.fts_index_dir / "meta.json",
                                                  locations.data_dir / "engine_version.txt");
  }));
  // The rows are queued again for the new index. A failure here (a busy or full database) must
  // not leave an empty index that calls itself "rebuilding" for good: the watch below retries.
  auto queue_rows = [aside](fts_engine::FtsEngineHandle& h) -> support::Result<void> {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    VX_TRY_ASSIGN(auto queued, rebuild_all_directory_indexes(conn.get()));
    std::uint64_t marked = 0;
    for (const auto& d : queued) marked += d.counts.marked;
    h.mark_rebuild_queued();
    VX_WARN(kTarget, "[INDEXER] Index rebuild after damage queued: rows={}, {}", marked,
            aside.empty() ? std::string("no damaged copy to keep") : "damaged copy kept at " + aside.string());
    return support::ok_status();
  };
  bool queued = true;
  if (auto q = queue_rows(*fts); !q.ok()) {
    VX_ERROR(kTarget, "[INDEXER] Index rebuild after damage could not be queued: {}", q.error());
    queued = false;
  } else if (wake) {
    wake();
  }
  // The new index is complete once no full-text work is left; the watch holds only a weak
  // reference, so a handle that goes away ends it.
  std::weak_ptr<fts_engine::FtsEngineHandle> weak = fts;
  auto st = support::thread::spawn_detached("fts-index-repair", [weak, queued, queue_rows, wake]() mutable {
    int calm = 0;
    while (auto h = weak.lock()) {
      if (!queued) {
        queued = queue_rows(*h).ok();
        if (queued && wake) wake();
      } else {
        auto pending = fts_queue::has_pending_work();
        calm = pending.ok() && !*pending ? calm + 1 : 0;
        if (calm >= 2) {
          h->finish_repair();
          return;
        }
      }
      h.reset();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  if (!st.ok()) VX_WARN(kTarget, "[INDEXER] Failed to watch the index rebuild: {}", st.error());
  return aside;
}

}  // namespace tessaro_lib::scanner::scan
