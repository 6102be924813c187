// Relation aggregation: search sessions and opened files become scores between knowledge
// entities; file events become per-file and per-package counters; relations decay and are pruned.
// Every step resumes from its watermark row in relation_aggregation_state.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::miner::relations {

support::Status aggregate_sessions(support::sqlite::Connection& conn);
support::Status aggregate_package_behavior(support::sqlite::Connection& conn);
support::Status apply_decay(support::sqlite::Connection& conn);
// kind "SESSION", "OPEN" or "CLICK"; any other kind counts as evidence with score 0.
support::Status upsert_feature(support::sqlite::Connection& conn, std::int64_t source, std::int64_t target,
                               std::string_view kind, double score);

}  // namespace tessaro_lib::miner::relations
