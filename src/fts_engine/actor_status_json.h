// JSON forms of the index actor's health record (keys in ascending order, absent values null).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fts_engine/actor_status.h"

namespace tessaro_lib::fts_engine {

// Turns a file name's tail into its exported form; empty: kept as it is (in-process logs only).
using PathTailRedactor = std::function<std::string(const std::string&)>;

nlohmann::json write_batch_counters(const FtsActorBatchCounters& c);
nlohmann::json write_actor_status(const FtsActorStatus& s, const PathTailRedactor& redact);

}  // namespace tessaro_lib::fts_engine
