/*
 * Reads the OCR switch from row 1 of ocr_settings and changes it there; the setter answers with a
 * fresh load.
 */
#include "ocr/settings.h"

namespace tessaro_lib::ocr::settings {

namespace sql = support::sqlite;

support::Result<OcrSwitch> load(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto row, sql::connection_query_row<OcrSwitch>(
                              conn, "SELECT enabled, epoch FROM ocr_settings WHERE id = 1", {},
                              [](const sql::Statement& st) { return sql::read_row<OcrSwitch, bool, std::int64_t>(st); }));
  return row;
}

support::Result<OcrSwitch> set_enabled(sql::Connection& conn, bool enabled) {
  // Setting 1 over a stored 1 matches no row, while 1 to 0 takes epoch 4 to 5.
  VX_TRY(conn.execute("UPDATE ocr_settings SET enabled = ?1, epoch = epoch + 1 WHERE id = 1 AND enabled <> ?1",
                      {std::int64_t(enabled ? 1 : 0)}));
  return load(conn);
}

}  // namespace tessaro_lib::ocr::settings
