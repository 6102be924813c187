#include "scoped_recovery/physical_changes.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "scoped_recovery/checkpoint.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;
using nlohmann::json;

namespace {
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
    VX_TRY_ASSIGN(auto marker, parse_physical_change_payload(payload, key));
    f.paths = sat_add(f.paths, marker.paths.size());
    if (auto it = payload.find(key); it != payload.end()) f.bytes = sat_add(f.bytes, it->dump().size());
  }
  return f;
}
}  // namespace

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

support::Status list_open_scoped_jobs(sql::Connection& c, int64_t job_id, json& payload) {
  VX_TRY_ASSIGN(Footprint total, footprint(payload));
  int64_t after = 0;
  for (;;) {
    VX_TRY_ASSIGN(auto page, (sql::query_all<std::pair<int64_t, std::string>>(
                                 c,
                                 "SELECT id, COALESCE(payload_json,'{}') FROM scan_jobs WHERE kind='scoped_subtree_resync'"
                                 " AND status IN ('queued','running','stale','unreachable') AND id>?1 AND id<>?2"
                                 " ORDER BY id LIMIT 256",
                                 {after, job_id}, [](sql::Statement& s) {
                                   return sql::read_row<std::pair<int64_t, std::string>, int64_t, std::string>(s);
                                 })));
    if (page.empty()) break;
    for (const auto& [id, text] : page) {
      VX_TRY_ASSIGN(json other, parse_scoped_job_payload(text));
      VX_TRY_ASSIGN(Footprint f, footprint(other));
      total.paths = sat_add(total.paths, f.paths);
      total.bytes = sat_add(total.bytes, f.bytes);
      after = id;
    }
  }
  if (total.paths <= kMaxOpenChangePaths && total.bytes <= kMaxOpenChangeBytes) return {};
  for (const char* key : {"physical_change_pending", "physical_change_inflight"}) {
    VX_TRY_ASSIGN(auto marker, parse_physical_change_payload(payload, key));
    if (marker.paths.empty() && !marker.overflow) continue;
    marker.paths.clear();
    marker.overflow = true;
    payload[key] = serialize_physical_change_payload(marker);
  }
  return {};
}

}  // namespace tessaro_lib::scoped_recovery
