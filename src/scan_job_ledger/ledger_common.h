// Helpers shared by the ledger's translation units and the file-state ledger (not for other modules).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "scan_job_ledger/ledger.h"
#include "support/sqlite.h"

namespace tessaro_lib::scan_job_ledger::detail {

namespace sql = support::sqlite;
using json = nlohmann::json;


inline constexpr const char* kOpen = "'queued', 'running', 'stale', 'unreachable'";
// Claimable at ?N: written out where used, with the parameter number of `now`.
inline std::string claimable(int now_param, std::string_view alias = "") {
  const std::string a(alias);
  return "(" + a + "status IN ('queued', 'stale', 'unreachable') OR (" + a + "status = 'running' AND COALESCE(" + a +
         "lease_expires_at, 0) < ?" + std::to_string(now_param) + "))";
}

// One row or none; other failures as text.
template <class T, class Map>
Result<std::optional<T>> query_opt(Connection& c, std::string_view q, const sql::Params& p, Map&& map) {
  auto r = sql::connection_query_row<T>(c, q, p, std::forward<Map>(map));
  if (r.ok()) return std::optional<T>(std::move(r).value());
  if (r.error_info().is_no_rows()) return std::optional<T>();
  return support::err(r.error());
}

// Runs `f` inside BEGIN IMMEDIATE ... COMMIT; the guard rolls back on any failure.
template <class F>
auto in_immediate(Connection& c, F&& f) -> decltype(f()) {
  // Errors keep their database kind, so callers can tell a busy database from other failures.
  auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
  if (!tx.ok()) return std::move(tx).take_error();
  auto r = f();
  if (!r.ok()) return r;
  if (auto cm = tx->commit(); !cm.ok()) return std::move(cm).take_error();
  return r;
}

// Parses a payload text; NULL-like (empty) reads as an empty object.
Result<json> parse_payload(const std::string& text);
// The payload must be an object to take the ledger's keys.
Status require_object(const json& payload);
json stats_value(const ScanStats& s);
json result_value(const ScanResult& r);
Result<ScanResult> result_from_value(const json& v);
Result<ScanStats> stats_from_value(const json& v);

}  // namespace tessaro_lib::scan_job_ledger::detail
