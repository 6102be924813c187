// Projection maps kept in `ocr_projections`, one per file and projected text digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/ocr.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::records {

// Inserts the map of a file's projected text; a row for the same file and projected digest gets
// the new file version and map.
support::Status store_projection_map(support::sqlite::Connection& conn, std::int64_t file_id,
                                     std::int64_t file_version, const ProjectionMap& map);
// The stored map of the file's text with this digest; nothing when none is stored. A stored text
// that does not read as a map gives the reader's error.
support::Result<std::optional<ProjectionMap>> find_projection_map(support::sqlite::Connection& conn,
                                                                  std::int64_t file_id,
                                                                  std::string_view projected_sha256);
// Removes the maps of the file's other projected texts; gives the number removed.
support::Result<std::int64_t> remove_other_projection_maps(support::sqlite::Connection& conn, std::int64_t file_id,
                                                           std::string_view keep_projected_sha256);

}  // namespace tessaro_lib::records
