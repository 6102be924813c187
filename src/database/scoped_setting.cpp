/*
 * Records the old value only after the new one was set, so the destructor undoes exactly what the
 * constructor changed and runs nothing when it changed nothing.
 */
#include "database/scoped_setting.h"

namespace tessaro_lib::database {

namespace sql = support::sqlite;

ScopedSetting::ScopedSetting(sql::Connection& conn, std::string pragma, std::int64_t value)
    : conn_(conn), pragma_(std::move(pragma)) {
  auto before = sql::query_i64(conn_, "PRAGMA " + pragma_);
  if (!before.ok() || *before == value) return;
  if (conn_.execute_batch("PRAGMA " + pragma_ + "=" + std::to_string(value)).ok()) before_ = *before;
}

ScopedSetting::~ScopedSetting() {
  if (before_) (void)conn_.execute_batch("PRAGMA " + pragma_ + "=" + std::to_string(*before_));
}

}  // namespace tessaro_lib::database
