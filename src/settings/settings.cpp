#include "settings/settings.h"

namespace tessaro_lib::settings {

namespace sql = support::sqlite;

sql::SqlResult<std::int64_t> set_value(sql::Connection& c, std::string_view key, std::string_view value) {
  return c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {std::string(key), std::string(value)});
}

sql::SqlResult<std::optional<std::string>> get_value(sql::Connection& c, std::string_view key) {
  VX_TRY_ASSIGN(auto st, c.prepare_cached("SELECT value FROM settings WHERE key = ?"));
  auto r =
      sql::statement_query_row<std::string>(*st, {std::string(key)}, [](sql::Statement& s) { return s.get_text(0); });
  if (!r) {
    if (r.error_info().is_no_rows()) return std::optional<std::string>{};
    return std::move(r).take_error();
  }
  return std::optional<std::string>(std::move(r).value());
}

}  // namespace tessaro_lib::settings
