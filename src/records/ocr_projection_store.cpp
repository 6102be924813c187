/*
 * Keeps projection maps as JSON rows in `ocr_projections`, found by file id and by the digest of
 * the projected text. The digest column is filled from the map itself, so a lookup has to pass
 * that same digest to reach the row. All three functions run on the caller's connection and open
 * no transaction, so a caller that stores a new map and then removes the others decides whether
 * the two steps belong together.
 */
#include "records/ocr_projection_store.h"

namespace tessaro_lib::records {

namespace sql = support::sqlite;

support::Status store_projection_map(sql::Connection& conn, std::int64_t file_id, std::int64_t file_version,
                                     const ProjectionMap& map) {
  // SQLite accepts this conflict clause only if a unique index covers exactly these two columns.
  auto r = conn.execute(
      "INSERT INTO ocr_projections (file_id, file_version, projected_sha256, map_json) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(file_id,projected_sha256) DO UPDATE SET "
      "file_version=excluded.file_version,map_json=excluded.map_json",
      {file_id, file_version, map.projected_sha256, write_projection_map(map)});
  if (!r.ok()) return std::move(r).take_error();
  return {};
}

support::Result<std::optional<ProjectionMap>> find_projection_map(sql::Connection& conn, std::int64_t file_id,
                                                                  std::string_view projected_sha256) {
  auto text = sql::query_text(conn, "SELECT map_json FROM ocr_projections WHERE file_id=?1 AND projected_sha256=?2",
                              {file_id, projected_sha256});
  if (!text.ok()) {
    // Only the no-row case becomes an empty optional; other failures are passed on, so an absent
    // map and a failed query stay distinguishable.
    if (text.error_info().is_no_rows()) return std::optional<ProjectionMap>();
    return std::move(text).take_error();
  }
  VX_TRY_ASSIGN(ProjectionMap map, read_projection_map(*text));
  return std::optional<ProjectionMap>(std::move(map));
}

support::Result<std::int64_t> remove_other_projection_maps(sql::Connection& conn, std::int64_t file_id,
                                                           std::string_view keep_projected_sha256) {
  // If the digest to keep is not stored, the file's other rows still go, leaving it without a map.
  return conn.execute("DELETE FROM ocr_projections WHERE file_id=?1 AND projected_sha256<>?2",
                      {file_id, keep_projected_sha256});
}

}  // namespace tessaro_lib::records
