// The OCR store's hand-off of a file's full-text task to the projection of its recognised text:
// queueing the projection (the task's native state saved in the OCR document) and restoring
// that state when the projection settles.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::ocr::store {

// Queues each file's task for the projection, in the caller's transaction. Files that are not
// active, have no OCR document or whose task is not settled are skipped.
support::Status requeue_projection(support::sqlite::Connection& conn, const std::vector<int64_t>& file_ids,
                                   int64_t now);
// The same in its own IMMEDIATE transaction; any failure rolls the whole list back.
support::Status requeue_projection_batch(support::sqlite::Connection& conn, const std::vector<int64_t>& file_ids,
                                         int64_t now);
// Restores the saved native state of a claimed projection task (a dirty task goes back to
// pending), clears the snapshot and records `projection_error`. Returns the tasks restored.
support::sqlite::SqlResult<int64_t> complete_projection(support::sqlite::Connection& conn, int64_t file_id,
                                                        const std::string& claim_id, int64_t attempt_id,
                                                        const std::optional<std::string>& projection_error);
// The text a reader may see of a file's stored index text. This build keeps no OCR assessment
// that could withhold projected text, so the stored text is visible as it is.
support::Result<std::string> visible_text(support::sqlite::Connection& conn, std::uint32_t file_id,
                                          std::string stored_text);

}  // namespace tessaro_lib::ocr::store

namespace tessaro_lib::ocr::runtime {
// Wakes one waiting OCR scheduler, or leaves a wake-up for its next wait.
void notify_work_available();
// The scheduler's wait: true when woken, false on time-out.
bool wait_for_work(std::chrono::milliseconds timeout);
}  // namespace tessaro_lib::ocr::runtime
