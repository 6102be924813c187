// The incoming-files commands: settings, the listing, a forced scan and the archive action.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scanner/incoming_watcher/incoming_watcher.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::commands::incoming_cmds {

using IncomingFolder = scanner::incoming_watcher::IncomingFolder;

nlohmann::ordered_json load_incoming_settings(support::sqlite::Connection& conn,
                                              const std::vector<IncomingFolder>& presets,
                                              const std::vector<IncomingFolder>& default_watched);
support::Status save_incoming_settings(support::sqlite::Connection& conn, bool enabled,
                                       const std::vector<std::string>& watched, const std::string& archive_mode,
                                       const std::vector<IncomingFolder>& presets);
support::Result<nlohmann::ordered_json> list_incoming_files(support::sqlite::Connection& conn, int64_t start,
                                                            int64_t end);
support::Status archive_incoming_files(support::sqlite::Connection& conn, const std::vector<int64_t>& ids,
                                       const std::string& action, const std::string& target,
                                       const std::string& archive_mode, int64_t now);

// A name search of the full-text index: (file id, relevance) in the search's order, or its error.
using NameSearch =
    std::function<support::Result<std::vector<std::pair<std::uint32_t, float>>>(const std::string& query)>;
// Up to three directories, best first, where files named like the incoming files already live.
support::Result<std::vector<std::string>> recommend_directories(support::sqlite::Connection& conn,
                                                                const std::vector<int64_t>& ids,
                                                                const NameSearch& search);

// Binds the incoming commands (after commands::bind_all()).
support::Status bind_incoming_commands();

}  // namespace tessaro_lib::commands::incoming_cmds
