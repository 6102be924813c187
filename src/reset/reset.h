// The two data resets: the full one (library, index, settings except the device identity) and
// the clearing of the file index (managed directories, smart folders and settings stay). The
// callers hold the exclusions; these only run the steps in order.
#pragma once

#include <filesystem>
#include <functional>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::reset {

// Settings rows the full reset keeps, in this order.
inline constexpr const char* kKeptSettings[] = {"auth.device_fingerprint", "analytics.last_successful_activity_utc_day",
                                               "analytics.activity_rate_limited_until"};

// Empties the library tables one statement at a time, stopping at the first failure; with
// `with_directories` also the managed directories and smart folders. No transaction of its own:
// the resets run it inside theirs, together with the settings step.
support::Status clear_library_tables(support::sqlite::Connection& conn, bool with_directories);

// Empties the settings table except the kept rows and marks the (now empty) index current, in
// one immediate transaction (the caller's, when one is open); on failure the table is unchanged.
support::Status preserve_identity_settings(support::sqlite::Connection& conn);

// What the resets need of the full-text engine: delete every document and commit. The index
// actor provides it once it runs; until then the engine's index directory is emptied.
using EngineReset = std::function<support::Status()>;
EngineReset empty_index_directory(std::filesystem::path fts_index_dir);

support::Status clear_all_data_blocking(const EngineReset& engine);
support::Status clear_file_index_blocking(const EngineReset& engine);

}  // namespace tessaro_lib::reset
