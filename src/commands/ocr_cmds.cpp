/*
 * Answers the front end's OCR commands: status queries, the settings, the retry of one file and
 * the recognised text as marked blocks. bind_ocr_commands registers the bodies by name; each reads
 * its arguments and does its work inside guarded, which reduces errors to one code. A setter
 * fetches the runtime service first, stores the value in the database next and touches the runtime
 * last, so a failed write leaves the running recognition unchanged. The database, the current
 * configuration and the OcrRuntime service are the state these commands share.
 */
#include "commands/ocr_cmds.h"

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "config/config.h"
#include "database/database.h"
#include "fts_engine/engine.h"
#include "ocr/acceleration/acceleration.h"
#include "ocr/projection.h"
#include "ocr/runtime/runtime.h"
#include "ocr/settings.h"
#include "ocr/store.h"
#include "processing_status/processing.h"
#include "records/ocr.h"
#include "scanner/indexer/documents.h"
#include "settings/settings.h"
#include "support/hash.h"
#include "support/log.h"

namespace tessaro_lib::commands::ocr_cmds {

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::ocr_cmds";
constexpr std::size_t kContentLimit = 100000;
using support::Result;
namespace sql = support::sqlite;

// Every body failure is logged and reaches the front end as one code.
support::Error command_error(const std::string& text) {
  VX_WARN(kTarget, "[OCR] Command failed: {}", text);
  return support::err("OCR_OPERATION_FAILED");
}

// Replaces an error returned by the body with the common code. A check made before guarded is
// called keeps its own code, which is how OCR_INVALID_IDLE_POLICY reaches the front end.
template <class F>
Result<Answer> guarded(F&& body) {
  auto r = body();
  if (!r) return command_error(r.error());
  return std::move(*r);
}

// Joins the runtime's live status with the switch and file counts from the database.
// set_ocr_enabled answers with it too, so the front end gets the state after the change without
// asking again.
Result<Answer> status_summary(Call& c) {
  VX_TRY_ASSIGN(auto rt, c.service<ocr::runtime::OcrRuntime>());
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto sw, ocr::settings::load(*conn));
  VX_TRY_ASSIGN(auto counts, ocr::store::summary_cache().counts(*conn, sw.epoch, std::chrono::steady_clock::now()));
  // Deferred assessments are never cached.
  VX_TRY_ASSIGN(bool deferred, sql::query_bool(*conn, "SELECT EXISTS (SELECT 1 FROM ocr_work WHERE assessed_class = 3)"));
  auto s = rt->status();
  s.enabled = sw.enabled;
  // Failures recorded in the database replace whatever error the runtime reports, so they show
  // even while the runtime itself has none.
  if (counts.failed_projection || deferred) s.error = "OCR_RUNTIME_FAILED";
  // The runtime's own JSON is parsed back so that the counts can be appended to it; ordered_json
  // keeps its keys in their order.
  auto j = nlohmann::ordered_json::parse(ocr::runtime::status_to_json(s));
  j["pending_search_updates"] = counts.pending_search_updates;
  j["completed_files"] = counts.documents.success;
  j["partial_files"] = counts.documents.partial;
  j["failed_files"] = counts.documents.failed;
  return Answer(std::move(j));
}

Result<Answer> get_ocr_status(Call& c) {
  return guarded([&] { return status_summary(c); });
}

Result<Answer> set_ocr_enabled(Call& c) {
  const bool on = c.get_bool("enabled");
  return guarded([&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto rt, c.service<ocr::runtime::OcrRuntime>());
    {
      // The inner block gives this connection up before the restart and before status_summary
      // takes one of its own.
      VX_TRY_ASSIGN(auto conn, database::get_connection());
      VX_TRY(ocr::settings::set_enabled(*conn, on));
      // Deferred work goes back to class 0, whether OCR is switched on or off. Otherwise
      // status_summary, called below, would go on reporting these rows as OCR_RUNTIME_FAILED.
      VX_TRY(conn->execute("UPDATE ocr_work SET assessed_class = 0 WHERE assessed_class = 3"));
      // The projection pass is set back to its start only if some work row has projection 3;
      // without one, the schedule and its revision stay as they are.
      VX_TRY(conn->execute("UPDATE ocr_schedule SET projection_cursor = 0, projection_complete = 0, revision = "
                           "revision + 1 WHERE EXISTS (SELECT 1 FROM ocr_work WHERE projection = 3)"));
    }
    // Comes after the writes, so that the restarted runtime finds the new switch and the reset
    // rows.
    rt->restart();
    return status_summary(c);
  });
}

// Stores one OCR configuration key and applies it in memory under the configuration lock.
support::Status store_config(std::string_view key, std::string_view value,
                             const std::function<void(config::AppConfig&)>& apply) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  support::Status stored;
  // The callback returns nothing, so a failed write is carried out through `stored`, which starts
  // as success. The row is written before apply runs: if that fails, the configuration in memory
  // keeps its old value. The setting is stored under the prefixed key, such as
  // "config.ocr_idle_policy".
  VX_TRY(config::modify_current_config([&](config::AppConfig& cfg) {
    auto r = settings::set_value(*conn, std::string("config.") + std::string(key), value);
    if (!r) {
      stored = support::Status(std::move(r).take_error());
      return;
    }
    apply(cfg);
  }));
  return stored;
}

Result<Answer> set_ocr_idle_policy(Call& c) {
  const auto value = c.get_string("value");
  if (value != "unload" && value != "keep_partial") return support::err("OCR_INVALID_IDLE_POLICY");
  const bool keep = value == "keep_partial";
  return guarded([&]() -> Result<Answer> {
    // Fetched before anything is stored: without a runtime the command fails and the saved policy
    // stays.
    VX_TRY_ASSIGN(auto rt, c.service<ocr::runtime::OcrRuntime>());
    VX_TRY(store_config("ocr_idle_policy", value, [&](config::AppConfig& cfg) {
      cfg.ocr_idle_policy = keep ? config::OcrIdlePolicy::KeepPartial : config::OcrIdlePolicy::Unload;
    }));
    // Changes one field of a copy and hands the whole back, so the other runtime settings keep
    // their values.
    auto s = rt->settings();
    s.idle_policy = keep ? ocr::runtime::IdlePolicy::KeepPartial : ocr::runtime::IdlePolicy::Unload;
    rt->set_settings(std::move(s));
    return Answer(value);
  });
}

Result<Answer> set_ocr_acceleration(Call& c) {
  const auto value = c.get_string("value");
  if (value != "auto" && value != "cpu") return support::err("OCR_INVALID_ACCELERATION");
  const bool cpu = value == "cpu";
  return guarded([&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto rt, c.service<ocr::runtime::OcrRuntime>());
    VX_TRY(store_config("ocr_acceleration", value, [&](config::AppConfig& cfg) {
      cfg.ocr_acceleration = cpu ? config::OcrAcceleration::Cpu : config::OcrAcceleration::Auto;
    }));
    rt->set_acceleration(cpu ? ocr::acceleration::Preference::Cpu : ocr::acceleration::Preference::Auto);
    // Answers the runtime's acceleration status after the change, not the preference that was
    // sent.
    return Answer(nlohmann::ordered_json::parse(ocr::acceleration::status_json(rt->acceleration_status())));
  });
}

Result<Answer> set_ocr_concurrency(Call& c) {
  const auto value = c.get_uint("value");
  return guarded([&]() -> Result<Answer> {
    // Checked inside guarded, so a value such as 3 is logged as OCR_INVALID_CONCURRENCY while the
    // front end receives OCR_OPERATION_FAILED.
    if (value != 1 && value != 2 && value != 4 && value != 6) return support::err("OCR_INVALID_CONCURRENCY");
    VX_TRY_ASSIGN(auto rt, c.service<ocr::runtime::OcrRuntime>());
    VX_TRY(store_config("ocr_image_concurrency", std::to_string(value),
                        [&](config::AppConfig& cfg) { cfg.ocr_image_concurrency = value; }));
    // The answer is built from the runtime's snapshot, which also says whether it is still
    // adjusting.
    const auto snap = rt->set_image_concurrency(std::uint32_t(value));
    nlohmann::ordered_json j;
    j["target"] = snap.target;
    j["adjusting"] = snap.adjusting;
    j["error"] = snap.error;
    return Answer(std::move(j));
  });
}

Result<Answer> retry_file_ocr(Call& c) {
  const auto id = c.get_int("fileId");
  return guarded([&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto rt, c.service<ocr::runtime::OcrRuntime>());
    {
      VX_TRY_ASSIGN(auto conn, database::get_connection());
      VX_TRY(ocr::store::request_retry(*conn, id));
    }
    // Reached only once the retry is stored; a failed request leaves the runtime's stop error in
    // place.
    rt->clear_stop_error();
    return Answer(nullptr);
  });
}

// Answers null for a file without an ocr_documents row. The counts come from the OCR tables, the
// status from the processing outcome.
Result<Answer> load_file_ocr_status(std::int64_t id) {
  struct Row {
    std::string status;
    std::int64_t total;
    bool truncated;
    std::int64_t failed;
    std::optional<std::string> digest;
  };
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto row = sql::connection_query_row<Row>(
      *conn,
      "SELECT status, total_units, projection_truncated, (SELECT count(*) FROM ocr_units u WHERE u.file_id = o.file_id "
      "AND u.error IS NOT NULL), search_digest FROM ocr_documents o WHERE file_id = ?1",
      {id}, [](const sql::Statement& st) {
        return sql::read_row<Row, std::string, std::int64_t, bool, std::int64_t, std::optional<std::string>>(st);
      });
  if (!row) {
    // No row is an ordinary answer here; any other query error is passed on to guarded.
    if (row.error_info().is_no_rows()) return Answer(nullptr);
    return std::move(row).take_error();
  }
  VX_TRY_ASSIGN(auto outcome, processing_status::load_outcome(*conn, id, processing_status::ResultStage::Ocr));
  // "complete" is renamed "success", "partial" and "failed" pass unchanged, and a missing or
  // different outcome stays "not_started".
  std::string status = "not_started";
  if (outcome == "complete") status = "success";
  else if (outcome == "partial" || outcome == "failed") status = *outcome;
  nlohmann::ordered_json j;
  j["status"] = status;
  // Unit errors are hidden while the status is "not_started": three failed units are then answered
  // as 0, though total_units is still given.
  j["failed_units"] = status == "not_started" ? 0 : row->failed;
  j["total_units"] = row->total;
  j["projection_truncated"] = row->truncated;
  j["search_revision"] = row->digest ? nlohmann::ordered_json(*row->digest) : nlohmann::ordered_json(nullptr);
  return Answer(std::move(j));
}

// Each missing piece (document, OCR switch, stored text, projection map) ends in a null answer,
// not an error. The database checks come first, so the index is not read for a file that has
// nothing to show.
Result<Answer> load_ocr_content_blocks(Call& c, std::uint32_t id) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(bool has, ocr::store::has_document(*conn, id));
  if (!has) return Answer(nullptr);
  // With OCR off no recognised text is shown, so there are no OCR-marked blocks to answer.
  VX_TRY_ASSIGN(auto sw, ocr::settings::load(*conn));
  if (!sw.enabled) return Answer(nullptr);
  VX_TRY_ASSIGN(auto engine, c.service<fts_engine::FtsEngineHandle>());
  VX_TRY_ASSIGN(auto stored, scanner::indexer::load_stored_document(*engine, id, false));
  if (!stored) return Answer(nullptr);
  VX_TRY_ASSIGN(auto visible, ocr::store::visible_text(*conn, id, std::move(*stored)));
  // The map is looked up by the SHA-256 of the very text it will divide. If none is found for that
  // hash, null is answered rather than blocks cut from a different text.
  VX_TRY_ASSIGN(auto map, ocr::store::load_projection_map(*conn, id, support::hash::sha256_hex(visible)));
  if (!map) return Answer(nullptr);
  VX_TRY_ASSIGN(auto segments, ocr::projection::preview_segments(visible, *map, kContentLimit));
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  for (auto& s : segments) blocks.push_back({{"text", std::move(s.text)}, {"ocr", s.ocr}});
  nlohmann::ordered_json j;
  j["blocks"] = std::move(blocks);
  j["revision"] = map->projected_sha256;
  return Answer(std::move(j));
}

Result<Answer> get_file_ocr_status(Call& c) {
  const auto id = c.get_int("fileId");
  return guarded([&] { return load_file_ocr_status(id); });
}

Result<Answer> get_ocr_content_blocks(Call& c) {
  const auto id = static_cast<std::uint32_t>(c.get_uint("fileId"));
  return guarded([&] { return load_ocr_content_blocks(c, id); });
}

}  // namespace

// Stops at the first command that cannot be bound and returns its error; the names after it are
// then not bound by this call.
support::Status bind_ocr_commands() {
  VX_TRY(commands::bind_async("get_ocr_status", get_ocr_status));
  VX_TRY(commands::bind_async("set_ocr_enabled", set_ocr_enabled));
  VX_TRY(commands::bind_async("set_ocr_idle_policy", set_ocr_idle_policy));
  VX_TRY(commands::bind_async("set_ocr_acceleration", set_ocr_acceleration));
  VX_TRY(commands::bind_async("set_ocr_concurrency", set_ocr_concurrency));
  VX_TRY(commands::bind_async("retry_file_ocr", retry_file_ocr));
  VX_TRY(commands::bind_async("get_file_ocr_status", get_file_ocr_status));
  VX_TRY(commands::bind_async("get_ocr_content_blocks", get_ocr_content_blocks));
  return {};
}

}  // namespace tessaro_lib::commands::ocr_cmds
