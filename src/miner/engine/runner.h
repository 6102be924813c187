// The periodic knowledge step: mining when enough new files appeared, then the relation
// aggregation.
#pragma once

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::miner::engine {

inline constexpr long long kMiningThreshold = 2000;

// Mines when MAX(files.id) - last_mined_max_id > 2000, then aggregates relations.
support::Status run_incremental();
// The aggregation steps in order; a failed step is logged and ends the run.
void aggregate_relations(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::miner::engine
