#include "fts_engine/barrier.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  namespace sql = support::sqlite;
  const auto deadline = std::chrono::steady_clock::now() + options.drain_limit;
  // The claims in flight when the wait starts. A claim made after that runs beside the caller's
  // work whether it waits or not, so only these have to end; waiting for a moment with no claim
  // at all could last as long as the indexer has work.
  struct Claim {
    int64_t file_id = 0;
    std::optional<std::string> claim_id;
    int64_t attempt_id = 0;
  };
  std::vector<Claim> claims;
  const std::uint64_t rounds = options.unclaimed ? options.unclaimed->rounds_begun() : 0;
  auto rounds_ended = [&] { return !options.unclaimed || options.unclaimed->oldest_open_round() > rounds; };
  {
    VX_TRY_ASSIGN(auto pooled, pool.get());
    VX_TRY_ASSIGN(auto st, pooled.get().prepare(
                               "SELECT file_id, claim_id, attempt_id FROM file_fts_tasks "
                               "WHERE status IN ('processing', 'processing_delete', 'committing')"));
    for (;;) {
      VX_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VX_TRY_ASSIGN(auto row, (sql::read_columns<std::int64_t, std::optional<std::string>, std::int64_t>(st)));
      auto& [file_id, claim_id, attempt_id] = row;
      claims.push_back(Claim{file_id, std::move(claim_id), attempt_id});
    }
  }
  for (;;) {
    if (claims.empty() && rounds_ended()) return {};
    if (!claims.empty()) {
      VX_TRY_ASSIGN(auto pooled, pool.get());
      VX_TRY_ASSIGN(auto st, pooled.get().prepare_cached(
                                 "SELECT EXISTS(SELECT 1 FROM file_fts_tasks WHERE file_id = ?1 AND claim_id IS ?2 "
                                 "AND attempt_id = ?3 AND status IN ('processing', 'processing_delete', 'committing'))"));
      std::vector<Claim> open;
      for (auto& c : claims) {
        VX_TRY_ASSIGN(bool still, sql::statement_query_row<bool>(*st, {c.file_id, c.claim_id, c.attempt_id},
                                                                   [](sql::Statement& s) { return s.get_bool(0); }));
        if (still) open.push_back(std::move(c));
      }
      claims = std::move(open);
    }
    if (claims.empty() && rounds_ended()) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return support::err("FTS_INFLIGHT_DRAIN_TIMEOUT|active=" + std::to_string(claims.size()) +
                          (rounds_ended() ? "" : "|unclaimed_rounds_open"));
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
