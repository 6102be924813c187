// The process-wide in-memory copy of the extension_registry table: icon type and semantic tag
// per extension, looked up without touching the database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.h"

struct sqlite3;
namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::ext_registry {

struct RegistryEntry {
  std::string ext;
  std::string icon_type;
  std::string semantic_tag;
};
using Snapshot = std::unordered_map<std::string, RegistryEntry>;

// Reads every row of extension_registry over the connection and swaps in the new map.
support::Status load_cache(support::sqlite::Connection& db);
support::Status load_cache(sqlite3* db);
// Replaces the map directly (the table's rows as read elsewhere; tests).
void replace_cache(Snapshot map);
// The map as it stands, shared: a page of rows looks its kinds up without copying the map.
std::shared_ptr<const Snapshot> snapshot();
std::string kind_for(const Snapshot& snap, std::string_view ext, bool is_dir);
std::optional<std::string> category_extensions(const Snapshot& snap, std::string_view category);
std::optional<std::string> lookup_entry(std::string_view ext);
bool is_code_or_config(std::string_view ext);
bool contains_extension(std::string_view ext);
// Full Unicode lower-casing.
std::string unicode_lower(std::string_view s);

}  // namespace tessaro_lib::ext_registry
