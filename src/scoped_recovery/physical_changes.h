// The changed paths a scoped job carries ("physical_change_pending" / "physical_change_inflight"),
// kept bounded: 5000 paths or 1 MiB per list, 50,000 paths or 16 MiB over all open scoped jobs;
// beyond that a list becomes empty with overflow set.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scoped_recovery {

struct PhysicalChangePayload {
  std::vector<std::string> paths;
  bool overflow = false;
  std::optional<int64_t> epoch;
  bool empty() const { return paths.empty() && !overflow && !epoch; }
  bool operator==(const PhysicalChangePayload&) const = default;
};

inline constexpr size_t kMaxChangePaths = 5000;
inline constexpr size_t kMaxChangeBytes = 1'048'576;
inline constexpr uint64_t kMaxOpenChangePaths = 50'000;
inline constexpr uint64_t kMaxOpenChangeBytes = 16'777'216;

// Absent key: the empty marker; malformed: "PHYSICAL_CHANGE_PAYLOAD_INVALID:<key>[:field]".
support::Result<PhysicalChangePayload> parse_physical_change_payload(const nlohmann::json& payload,
                                                                     std::string_view key);
nlohmann::json serialize_physical_change_payload(const PhysicalChangePayload& p);
// Sorts, removes duplicates and enforces the per-list bounds; true when anything changed.
bool normalize_physical_change_paths(PhysicalChangePayload& p);
bool merge_physical_change_paths(PhysicalChangePayload& p, const std::vector<std::string>& more, bool overflow);
bool add_physical_change_path(PhysicalChangePayload& p, const std::string& path, bool overflow);
// Both markers replaced by empty overflowed ones (the in-flight one keeps its epoch); empty
// markers are left alone.
support::Status collapse_physical_changes(nlohmann::json& payload);
// Each present marker normalised; both collapsed when together they pass one job's bounds. True
// when the payload changed.
support::Result<bool> normalize_physical_change_markers(nlohmann::json& payload);
// Paths and compact JSON bytes of the two stored markers, saturating.
support::Result<std::pair<uint64_t, uint64_t>> physical_change_footprint(const nlohmann::json& payload);

// Replaces the payload's non-empty lists by empty overflowed ones (epochs kept) when the open
// scoped jobs other than `job_id` plus this payload pass the global bounds.
support::Status list_open_scoped_jobs(support::sqlite::Connection& c, int64_t job_id, nlohmann::json& payload);

}  // namespace tessaro_lib::scoped_recovery
