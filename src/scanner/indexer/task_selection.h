// The full-text pipeline's side of the task queue: the staged choice of claim candidates, the
// source class of a task, the generic count of the start diagnostics, the deletion-timing switch
// and the retirement of files found physically missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "fts_queue/fts_queue.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::database {
class PooledConnection;
}

namespace tessaro_lib::scanner::indexer {

namespace sql = support::sqlite;
using fts_queue::FtsTaskCandidate;

enum class TaskSourceClass { ProjectionOrRebuild, AfterError, ContentRefresh, Ordinary };
TaskSourceClass classify_task_source(std::string_view source, bool row_has_error);

// Claimable deletions only, in (updated_at, file_id) order.
support::Result<std::vector<FtsTaskCandidate>> peek_delete_candidates(sql::Connection& conn, int64_t limit);
// Deletions, then metadata of scan sources, of other sources, then priority and ordinary content;
// pending and done tasks of the files in `exclude_ids` (a JSON array, or empty) are left out.
support::Result<std::vector<FtsTaskCandidate>> select_claim_candidates(sql::Connection& conn, int64_t limit,
                                                                       std::string_view exclude_ids = {});

// A connection of a thread's own, opened on first use and dropped after an error, so that the
// next use opens it afresh.
class LazyConnection {
 public:
  using Opener = std::function<support::Result<sql::Connection>()>;
  explicit LazyConnection(Opener open) : open_(std::move(open)) {}
  // The connection, opened when it is not; `opened` is set when it was opened by this call.
  support::Result<sql::Connection*> get(bool* opened = nullptr);
  void drop() { conn_.reset(); }

 private:
  Opener open_;
  std::optional<sql::Connection> conn_;
};

// Where the reads of the metadata queue start. Files read unclaimed stay pending at the front of
// the queue's order until their commit settles them; a read whose first row came after such a
// prefix starts the next read of that statement at that row instead of testing the whole prefix
// against the table of held files again (tens of thousands of files in a large cold scan).
// Once the rows a walk found are held, the start moves past them, to its first row not held or past
// the walk's last row, since the walk saw every row before that point.
// A start is dropped, and the walk begins at the front again, whenever a row could have come before
// it: work queued (a scan stamps its rows when it takes the lock and may commit after a read), a held
// file let go while its task is still claimable before the start (or many let go at once, which the
// walk from the front tests for less than a probe of each), a start in the last seconds (a
// claim, a release, a revert or a recovery stamps its own second), an error or a new connection;
// and at least once a second, so that a row put there by anything else waits no longer.
class HeldWalkStarts {
 public:
  static constexpr int64_t kStampSlackSeconds = 2;
  static constexpr std::chrono::milliseconds kFullWalkEvery{1000};
  using Clock = std::chrono::steady_clock;
  // Before a read: `queued` counts the work queued, taken before the read; `read_at` its Unix second.
  void begin(uint64_t queued, int64_t read_at, Clock::time_point now);
  std::optional<fts_queue::WindowMarker> start(std::string_view status, std::string_view filter) const;
  // After one walk of `statuses` with `filter`, in one order up to `limit`, that gave `rows`.
  void walked(std::span<const std::string_view> statuses, std::string_view filter,
              const std::vector<FtsTaskCandidate>& rows, int64_t limit);
  // After begin, with the files held now: each start passes the rows of its last walk that are held,
  // never into the last seconds. Before let_go, which then tests the starts so moved.
  void advance(const std::unordered_set<int64_t>& held);
  // Drops each start before which one of `let_go` (a JSON array of files no longer held) is still
  // claimable.
  support::Status let_go(sql::Connection& conn, std::string_view file_ids);
  void clear() { walks_.clear(); }
  std::size_t size() const { return walks_.size(); }

 private:
  struct Walk {
    fts_queue::WindowMarker from;
    Clock::time_point from_front_at;  // when the walks that led to it last started at the front
    // The last walk's rows of this status, from `from` on, and the key just past its last row;
    // none once the start has passed what it could.
    std::vector<fts_queue::WindowMarker> found;
    std::optional<fts_queue::WindowMarker> past;
  };
  std::map<std::pair<std::string, std::string>, Walk> walks_;
  uint64_t queued_ = 0;
  int64_t read_at_ = 0;
  Clock::time_point now_{};
};

// The claim rounds' reads on a connection of their own (read-only), which keeps its table of the
// files held in flight between reads: a read writes only the ids that came or went since the one
// before, where a refill wrote every held id again (tens of thousands in a large cold scan).
class CandidateReader {
 public:
  using Opener = LazyConnection::Opener;
  explicit CandidateReader(Opener open);
  // select_claim_candidates without the files of `held` (its keys; the values are not read).
  // `queued` counts the work queued, taken before the read (see HeldWalkStarts). After an error the
  // connection is opened again, its table filled anew.
  support::Result<std::vector<FtsTaskCandidate>> read(int64_t limit, const std::unordered_map<int64_t, uint64_t>& held,
                                                      uint64_t queued);
  // Closes the connection (the next read opens it again).
  void close() { conn_.drop(); }
  // The starts the last read walked from (its log line tells them).
  std::size_t last_starts() const { return last_starts_; }

 private:
  support::Result<std::vector<FtsTaskCandidate>> read_on(sql::Connection& conn, int64_t limit,
                                                         const std::unordered_map<int64_t, uint64_t>& held);
  LazyConnection conn_;
  std::unordered_set<int64_t> in_table_;  // what the connection's table holds
  HeldWalkStarts starts_;
  std::size_t last_starts_ = 0;
};

support::Result<int64_t> query_count(sql::Connection& conn, std::string_view sql_text);
// The monotonic instant to time deletions from, only while "fts_delete_perf" admits debug records.
std::optional<std::chrono::steady_clock::time_point> delete_perf_timer();

struct PhysicalMissingPlan {
  std::string status;
  int64_t file_id = 0;
  int64_t dir_id = 0;
  int64_t state_version = 0;
};
// Nothing to do (nullopt), a plan, or an error text ("FTS_ADMISSION_PLAN_STALE" when the file
// is there). The connection goes back to the pool before the file system is touched.
support::Result<std::optional<PhysicalMissingPlan>> plan_physical_missing(database::PooledConnection conn,
                                                                          int64_t file_id, int64_t dir_id,
                                                                          std::optional<int64_t> expected_state_version);
// One IMMEDIATE transaction: each file deleted ("physical_missing", actor "fts_extract"), its
// tags dropped, a removal task queued. Tells how many files it retired.
support::Result<std::size_t> settle_physical_missing_plans(sql::Connection& conn,
                                                           const std::vector<PhysicalMissingPlan>& plans);
// True when the file was retired (its removal queued in place of the caller's task); false when
// its row had moved on or was no longer active, so the caller's claim is still its own to return.
support::Result<bool> confirm_physical_missing(int64_t file_id, int64_t dir_id,
                                               std::optional<int64_t> observed_state_version);

}  // namespace tessaro_lib::scanner::indexer
