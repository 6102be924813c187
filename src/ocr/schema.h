// OCR tables, indexes and the triggers that keep the OCR work queue in step with the
// full-text queue. Run by the main schema pass at every start; every step is idempotent.
#pragma once

#include <string>
#include <string_view>

#include "support/sqlite.h"

namespace tessaro_lib::ocr::schema {

namespace sql = tessaro_lib::support::sqlite;

inline constexpr int kAssessmentRuleVersion = 1;

sql::SqlStatus create_projections(sql::Connection& conn);
sql::SqlStatus create_assessments(sql::Connection& conn);
sql::SqlStatus create_schedule(sql::Connection& conn);
sql::SqlStatus migrate_work_class(sql::Connection& conn);
sql::SqlStatus create_fts_activity(sql::Connection& conn);
sql::SqlStatus create_class_indexes(sql::Connection& conn);
// Stores the processing version; a change restarts registration and (after the first start)
// raises the OCR epoch. Joins the caller's transaction or opens a short IMMEDIATE one.
sql::SqlStatus bump_processing_version(sql::Connection& conn, std::string_view version);

// The registration statement for a file selector ("NEW.file_id", or "?1" bound to the id).
std::string registration_statement(std::string_view file_selector);

}  // namespace tessaro_lib::ocr::schema

namespace tessaro_lib::ocr {
// "paddle-onnx-1:" + the embedded manifest's package_version + ":params-6"; a manifest that
// does not parse gives a Conversion error.
support::sqlite::SqlResult<std::string> model_manifest_json();
support::sqlite::SqlResult<std::string> processing_version_from_manifest(std::string_view manifest_json);
}  // namespace tessaro_lib::ocr
