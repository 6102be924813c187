/*
 * Keeps the lists of changed paths in a job's payload within fixed budgets. A payload can hold a
 * pending and an inflight marker; they are parsed strictly, sorted and stripped of duplicates, and
 * measured by path count and JSON size. A list over budget is not cut short: its paths are dropped
 * and overflow is set in their place. The functions edit the JSON or struct in memory, so saving
 * the result is up to the caller.
 */
#include "scoped_recovery/physical_changes.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "scoped_recovery/checkpoint.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;
using nlohmann::json;

namespace {
// Stops at the maximum instead of wrapping, because a wrapped sum would look small and pass the
// budget checks.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b; }

support::Error invalid(std::string_view key, std::string_view field = {}) {
  std::string t = "PHYSICAL_CHANGE_PAYLOAD_INVALID:" + std::string(key);
  if (!field.empty()) t += ":" + std::string(field);
  return support::err(t);
}

struct Footprint {
  uint64_t paths = 0, bytes = 0;
};
support::Result<Footprint> footprint(const json& payload) {
  Footprint f;
  for (const char* key : {"physical_change_pending", "physical_change_inflight"}) {
    // Parsing comes first because it rejects a payload that is not an object, which the find below
    // relies on. An absent marker adds nothing.
    VX_TRY_ASSIGN(auto marker, parse_physical_change_payload(payload, key));
    f.paths = sat_add(f.paths, marker.paths.size());
    if (auto it = payload.find(key); it != payload.end()) f.bytes = sat_add(f.bytes, it->dump().size());
  }
  return f;
}
}  // namespace

// An absent marker is valid and gives an empty result, but a marker that is there must have both
// paths and overflow. Epoch may be left out, and an empty path string is an error.
support::Result<PhysicalChangePayload> parse_physical_change_payload(const json& payload, std::string_view key) {
  PhysicalChangePayload out;
  if (!payload.is_object()) return invalid(key);
  auto it = payload.find(std::string(key));
  if (it == payload.end()) return out;
  const json& m = *it;
  if (!m.is_object()) return invalid(key);
  auto paths = m.find("paths");
  if (paths == m.end() || !paths->is_array()) return invalid(key, "paths");
  for (const auto& p : *paths) {
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) return invalid(key, "path");
    out.paths.push_back(p.get<std::string>());
  }
  auto overflow = m.find("overflow");
  if (overflow == m.end() || !overflow->is_boolean()) return invalid(key, "overflow");
  out.overflow = overflow->get<bool>();
  if (auto epoch = m.find("epoch"); epoch != m.end()) {
    if (!epoch->is_number_integer()) return invalid(key, "epoch");
    // A value such as 9223372036854775808 fits uint64_t but would turn negative when read as
    // int64_t, so it is refused.
    if (epoch->is_number_unsigned() && epoch->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return invalid(key, "epoch");
    out.epoch = epoch->get<int64_t>();
  }
  return out;
}

json serialize_physical_change_payload(const PhysicalChangePayload& p) {
  json out{{"paths", p.paths}, {"overflow", p.overflow}};
  if (p.epoch) out["epoch"] = *p.epoch;
  return out;
}

// Sorting brings equal paths together, as unique removes just neighbours. The size is that of the
// JSON text, with quotes and commas: ["a","b"] counts 9 bytes. A list exactly at a limit is kept.
bool normalize_physical_change_paths(PhysicalChangePayload& p) {
  const PhysicalChangePayload before = p;
  std::stable_sort(p.paths.begin(), p.paths.end());
  p.paths.erase(std::unique(p.paths.begin(), p.paths.end()), p.paths.end());
  if (p.paths.size() > kMaxChangePaths || json(p.paths).dump().size() > kMaxChangeBytes) {
    p.paths.clear();
    p.overflow = true;
  }
  return !(p == before);
}

// Compares with the state before the insert and ignores what the normalizing call returns: adding
// "a" to a list that already holds "a" makes that call report a change, yet the final result is
// the same and this returns false.
bool merge_physical_change_paths(PhysicalChangePayload& p, const std::vector<std::string>& more, bool overflow) {
  const PhysicalChangePayload before = p;
  p.paths.insert(p.paths.end(), more.begin(), more.end());
  p.overflow = p.overflow || overflow;
  normalize_physical_change_paths(p);
  return !(p == before);
}

bool add_physical_change_path(PhysicalChangePayload& p, const std::string& path, bool overflow) {
  return merge_physical_change_paths(p, {path}, overflow);
}

// Lists nothing: it adds this payload's markers to those stored by the other open scoped jobs and,
// if the sum is over the shared budget, collapses this payload alone. The job's own row is left
// out of the query because the payload passed in stands for it. The cast to BLOB makes length
// count bytes, not characters.
support::Status list_open_scoped_jobs(sql::Connection& c, int64_t job_id, json& payload) {
  VX_TRY_ASSIGN(Footprint own, footprint(payload));
  // Lists without paths are what the budget would leave: nothing to sum.
  if (own.paths == 0) return {};
  // The other open jobs' lists, summed by SQLite; a payload it cannot read holds no list.
  VX_TRY_ASSIGN(auto others,
                (sql::connection_query_row<std::pair<int64_t, int64_t>>(
                    c,
                    "SELECT COALESCE(SUM(COALESCE(json_array_length(payload_json,'$.physical_change_pending.paths'),0)"
                    " + COALESCE(json_array_length(payload_json,'$.physical_change_inflight.paths'),0)),0),"
                    " COALESCE(SUM(COALESCE(length(CAST(json_extract(payload_json,'$.physical_change_pending') AS BLOB)),0)"
                    " + COALESCE(length(CAST(json_extract(payload_json,'$.physical_change_inflight') AS BLOB)),0)),0)"
                    " FROM scan_jobs WHERE kind='scoped_subtree_resync' AND status IN ('queued','running','stale','unreachable')"
                    " AND id<>?1 AND json_valid(payload_json)",
                    {job_id}, [](sql::Statement& s) {
                      return sql::read_row<std::pair<int64_t, int64_t>, int64_t, int64_t>(s);
                    })));
  const uint64_t paths = sat_add(own.paths, static_cast<uint64_t>(std::max<int64_t>(others.first, 0)));
  const uint64_t bytes = sat_add(own.bytes, static_cast<uint64_t>(std::max<int64_t>(others.second, 0)));
  if (paths <= kMaxOpenChangePaths && bytes <= kMaxOpenChangeBytes) return {};
  return collapse_physical_changes(payload);
}

// Both markers are parsed before either is replaced, so an invalid one leaves the payload
// untouched. The inflight marker keeps its epoch, the pending one loses it, and a marker with
// nothing in it is not turned into an overflow.
support::Status collapse_physical_changes(json& payload) {
  VX_TRY_ASSIGN(auto pending, parse_physical_change_payload(payload, "physical_change_pending"));
  VX_TRY_ASSIGN(auto inflight, parse_physical_change_payload(payload, "physical_change_inflight"));
  if (pending.overflow || !pending.paths.empty())
    payload["physical_change_pending"] = serialize_physical_change_payload({{}, true, std::nullopt});
  if (!inflight.empty())
    payload["physical_change_inflight"] = serialize_physical_change_payload({{}, true, inflight.epoch});
  return {};
}

support::Result<bool> normalize_physical_change_markers(json& payload) {
  bool changed = false;
  for (const char* key : {"physical_change_pending", "physical_change_inflight"}) {
    if (!payload.is_object() || !payload.contains(key)) continue;
    VX_TRY_ASSIGN(auto marker, parse_physical_change_payload(payload, key));
    if (normalize_physical_change_paths(marker)) {
      payload[key] = serialize_physical_change_payload(marker);
      changed = true;
    }
  }
  VX_TRY_ASSIGN(Footprint f, footprint(payload));
  // Two lists that each fit can still be too much together. The bytes here also cover the whole
  // marker, not just its paths, so even a single list that passed above can be collapsed.
  if (f.paths > kMaxChangePaths || f.bytes > kMaxChangeBytes) {
    const json before = payload;
    VX_TRY(collapse_physical_changes(payload));
    changed = changed || payload != before;
  }
  return changed;
}

support::Result<std::pair<uint64_t, uint64_t>> physical_change_footprint(const json& payload) {
  VX_TRY_ASSIGN(Footprint f, footprint(payload));
  return std::make_pair(f.paths, f.bytes);
}

}  // namespace tessaro_lib::scoped_recovery
