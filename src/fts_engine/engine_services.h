// What other services see of the full-text engine: the documents the start-up identity check
// samples, and the side of storage maintenance that asks for segment figures and merges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fts_engine/engine.h"
#include "index_lifecycle/index_lifecycle.h"
#include "storage_maintenance/storage_maintenance.h"

namespace tessaro_lib::fts_engine {

// The committed documents of the handle's current searcher; null while the handle is not ready.
std::shared_ptr<index_lifecycle::IdentityIndex> identity_index(const std::shared_ptr<FtsEngineHandle>& handle);

// The index's part of the runtime health: "INDEX_DAMAGED" while a damage found at open or while
// open is not mended, "INDEX_REBUILD_IN_PROGRESS" while the new index is filled, "INDEX_WRITER_UNHEALTHY" while
// the index actor reports a failure; the detail names the damaged file and where its copy went.
struct IndexHealth {
  std::vector<std::string> codes;
  std::string damage, aside, repair_error;
};
IndexHealth index_health(const FtsEngineHandle& handle);

// What the maintenance side needs of the full-text runtime besides the engine.
struct MaintenanceSources {
  std::function<std::optional<std::uint64_t>()> recovery_paused_until;  // Unix seconds
  std::function<bool()> queue_idle;  // false when unknown
  std::function<void(std::string_view status, bool active)> emit_progress;
};

class EngineMaintenanceRuntime final : public storage_maintenance::FtsMaintenanceRuntime {
 public:
  EngineMaintenanceRuntime(std::shared_ptr<FtsEngineHandle> handle, std::filesystem::path index_dir,
                           MaintenanceSources sources);
  storage_maintenance::FtsIdleSnapshot idle_snapshot() override;
  std::vector<storage_maintenance::SegmentFigures> segment_summaries() override;
  // Merged: Completed; Skipped: Skipped with the reason; an error: Failed with its text.
  storage_maintenance::SegmentMaintenanceAnswer request_segment_maintenance(const std::string& segment_id) override;
  storage_maintenance::SegmentMaintenanceAnswer request_compaction() override;
  void emit_progress(std::string_view status, bool active) override;

 private:
  std::shared_ptr<FtsEngineHandle> handle_;
  std::filesystem::path dir_;
  MaintenanceSources sources_;
};

}  // namespace tessaro_lib::fts_engine
