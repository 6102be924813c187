// One element of the "items" of collection-manifest.json in the diagnostics archive: a piece
// of material the feedback export considered, whether it went in and why.
#pragma once

#include <cstdint>
#include <string>

#include "support/json.h"

namespace tessaro_lib::diagnostics {

struct CollectionManifestItem {
  std::string category;
  std::string name;
  std::uint64_t original_bytes = 0;
  std::string status;       // a fixed text of the export, e.g. "included"
  std::string reason_code;  // a fixed text of the export, e.g. "selected"
};
const support::json::RecordSpec<CollectionManifestItem>& json_record(const CollectionManifestItem*);

// The item as the manifest's pretty layout writes it (two spaces a level, starting at `depth`).
std::string write_manifest_item(const CollectionManifestItem& item, int depth = 0);

}  // namespace tessaro_lib::diagnostics
