#include "fts_engine/barrier.h"

#include <thread>

#include "database/pool.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::fts_engine {

namespace {
constexpr const char* kTarget = "tessaro_lib::fts_engine";
}

support::Status wait_inflight_drain(database::DbPool& pool, const BarrierOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.drain_limit;
  for (;;) {
    int64_t active = 0;
    {
      VX_TRY_ASSIGN(auto pooled, pool.get());
      auto n = support::sqlite::query_i64(
          pooled.get(),
          "SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('processing', 'processing_delete', 'committing')");
      if (!n) return support::err(n.error());
      active = *n;
    }
    if (active == 0) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return support::err("FTS_INFLIGHT_DRAIN_TIMEOUT|active=" + std::to_string(active));
    std::this_thread::sleep_for(options.poll);
  }
}

support::Status drain_and_request(database::DbPool& pool, IndexActor* actor, const BarrierOptions& options,
                                  bool writes_frozen) {
  if (writes_frozen && actor) actor->fail_frozen_writes();
  VX_TRY(wait_inflight_drain(pool, options));
  if (!actor) {
    VX_DEBUG(kTarget, "[FTS] Barrier passed after the in-flight drain: no index actor runs");
    return {};
  }
  if (!actor->initialized()) return support::err("FTS_ENGINE_NOT_INITIALIZED");
  return actor->barrier();
}

}  // namespace tessaro_lib::fts_engine

namespace tessaro_lib::scanner::scan {

bool path_is_within(std::string_view path, std::string_view root) {
  // Text with a drive letter or a UNC start is Windows-style and compared without case; on Linux a
  // backslash is part of a name.
  auto windows_style = [](std::string_view t) {
    const bool drive = t.size() >= 2 && t[1] == ':' && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    return drive || t.rfind("\\\\", 0) == 0;
  };
  if (windows_style(path) || windows_style(root))
    return utils::path_utils::is_same_or_under(support::text::to_lower(path), support::text::to_lower(root));
  return utils::path_utils::is_same_or_under(path, root);
}

}  // namespace tessaro_lib::scanner::scan
