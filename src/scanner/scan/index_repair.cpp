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
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto queued = rebuild_all_directory_indexes(conn.get());
  if (!queued.ok()) {
    VX_ERROR(kTarget, "[INDEXER] Index rebuild after damage could not be queued: {}", queued.error());
    return support::err(queued.error());
  }
  std::uint64_t marked = 0;
  for (const auto& d : *queued) marked += d.counts.marked;
  fts->mark_rebuild_queued();
  VX_WARN(kTarget, "[INDEXER] Index rebuild after damage queued: rows={}, damaged copy kept at {}", marked,
          aside.string());
  if (wake) wake();
  // The new index is complete once no full-text work is left; the watch holds only a weak
  // reference, so a handle that goes away ends it.
  std::weak_ptr<fts_engine::FtsEngineHandle> weak = fts;
  auto st = support::thread::spawn_detached("fts-index-repair", [weak] {
    int calm = 0;
    while (auto h = weak.lock()) {
      auto pending = fts_queue::has_pending_work();
      calm = pending.ok() && !*pending ? calm + 1 : 0;
      if (calm >= 2) {
        h->finish_repair();
        return;
      }
      h.reset();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  if (!st.ok()) VX_WARN(kTarget, "[INDEXER] Failed to watch the index rebuild: {}", st.error());
  return aside;
}

}  // namespace tessaro_lib::scanner::scan
