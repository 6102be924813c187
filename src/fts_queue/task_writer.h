// The task-queue writer: one background thread that queues pending full-text tasks for a list
// of files on behalf of callers that wait until the rows are in the database. The queue and its
// thread come to life with the first job of the process and live until it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/oneshot.h"
#include "support/result.h"

namespace tessaro_lib::fts_queue {

inline constexpr std::size_t kTaskQueueCapacity = 10000;

struct FtsTaskJob {
  // kind InsertPendingSync
  int64_t dir_id = 0;
  std::vector<int64_t> file_ids;
  std::string source;
  support::oneshot::Sender<support::Status> reply;
};

// Blocks up to 5 s to enqueue and 30 s for the answer. An empty list succeeds at once.
support::Status run_insert_pending_sync(int64_t dir_id, const std::vector<int64_t>& file_ids,
                                        std::string_view source);
support::Status send_task_job(FtsTaskJob job);
// The writer's work for one job (on the writer thread, or a test's).
support::Status insert_pending_tasks(int64_t dir_id, const std::vector<int64_t>& file_ids, std::string_view source);

}  // namespace tessaro_lib::fts_queue
