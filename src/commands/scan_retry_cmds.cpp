/*
 * Binds one command that makes a waiting retry due and then prompts the coordinator. The database
 * is changed first, so that the requested pass finds the job already due.
 */
#include "commands/scan_retry_cmds.h"

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "coordinator/coordinator.h"
#include "database/database.h"
#include "processing_status/processing.h"
#include "processing_status/results.h"

namespace tessaro_lib::scan_retry_cmds {

namespace {

support::Result<commands::Answer> retry_processing_scan_scope(commands::Call& c) {
  const int64_t job_id = c.get_int("jobId");
  // The early return of a failed connection ends this lambda alone, so it goes through
  // query_failed below like a failed retry. The connection is also given up before the pass is
  // requested.
  auto changed = [&]() -> support::Status {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    return processing_status::retry_now(conn.get(), job_id);
  }();
  if (!changed.ok()) return support::err(processing_status::query_failed(changed.error()));
  // Due at once: the coordinator's next pass probes and runs it.
  if (auto coord = std::static_pointer_cast<coordinator::Coordinator>(c.state(commands::kCoordinatorStateKind)))
    coord->request_pass();
  return commands::Answer(nullptr);
}

}  // namespace

support::Status bind_scan_retry_commands() {
  return commands::bind_async("retry_processing_scan_scope", retry_processing_scan_scope);
}

}  // namespace tessaro_lib::scan_retry_cmds
