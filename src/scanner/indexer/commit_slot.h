// The daemon's one place for its background commit: at most one commit thread exists in the
// process (the commit permit), and every batch handed to one either reaches its outcome once or
// comes back to the daemon whole. A broken invariant is answered with its code, never repaired:
// the daemon ends the process on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fts_queue/fts_queue.h"
#include "support/result.h"

namespace tessaro_lib::scanner::indexer {

// The written results waiting for the next commit.
struct PendingCommitBatch {
  std::vector<fts_queue::FtsCommitEntry> entries;
  std::vector<bool> moves;            // still 'processing': moved to committing right before the commit
  std::vector<std::uint64_t> marks;   // the last commit launched when each write started
  std::uint64_t bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> timer_started_at;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  void push(fts_queue::FtsCommitEntry entry, bool move, std::uint64_t mark, std::uint64_t indexed_bytes);
  // `other`'s entries after these, in their order; the earlier timer wins.
  void append(PendingCommitBatch&& other);
};

// What was indexed since the last launched commit.
struct CommitWindow {
  std::uint64_t docs = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
};

struct CommitRequest {
  std::string reason;
  std::uint64_t commit_id = 0;
  std::uint64_t docs = 0;
  std::uint64_t bytes = 0;
  bool final_batch = false;
};

enum class CommitFailureKind { SendFailed, EngineError, RecvFailed };
const char* failure_kind_text(CommitFailureKind kind);  // "send_failed", ...

struct CommitOutcome {
  bool committed = false;
  std::uint64_t docs = 0;  // committed
  CommitFailureKind failure = CommitFailureKind::EngineError;
  std::string debug_text() const;  // "Committed { docs: 12 }", "Failed(SendFailed)"
};

// The batch and request of one commit. Owning a start is owning the process-wide commit permit:
// destroying it, by any path, clears the permit.
class CommitStart {
 public:
  CommitStart(PendingCommitBatch batch, CommitRequest request);
  ~CommitStart();
  CommitStart(const CommitStart&) = delete;
  CommitStart& operator=(const CommitStart&) = delete;

  PendingCommitBatch batch;
  CommitRequest request;
};

bool commit_permit_held();
// The process-wide commit id sequence: the first id is 1, every launch attempt takes a new one.
std::uint64_t next_commit_id();

enum class ReclaimCause { SpawnFailed, SessionDrain };

// Shared by the slot and its commit thread.
struct CommitThreadState {
  enum class Phase { Prepared, Reclaimed, Running, Finalized };
  mutable std::mutex mu;
  Phase phase = Phase::Prepared;
  std::uint64_t commit_id = 0;
  ReclaimCause cause = ReclaimCause::SpawnFailed;
  std::unique_ptr<CommitStart> start;  // Prepared only
  std::string debug_text() const;      // "Prepared { commit_id: 7 }", ...; takes the lock
};

struct CommitThreadExit {
  bool cancelled = false;  // CancelledBeforeTakeover: the start was reclaimed first
  std::uint64_t commit_id = 0;
  CommitOutcome outcome;
  std::string debug_text() const;
};

// The commit's work on its thread; exceptions stand for a panicked commit.
using CommitBody = std::function<CommitOutcome(CommitStart&)>;
using ThreadSpawner = std::function<support::Result<std::thread>(std::string name, std::function<void()> body)>;

class CommitSlot {
 public:
  enum class Kind { Idle, Launching, Active };
  ~CommitSlot();
  Kind kind() const { return kind_; }
  bool idle() const { return kind_ == Kind::Idle; }
  // The claims of the last commit's batch, taken once it is reaped (the daemon drops their leases);
  // kept in the slot until then, so that a turn's check of a running commit copies nothing.
  std::vector<fts_queue::TaskClaim> take_claims() { return std::exchange(claims_, {}); }

 private:
  friend support::Status launch_commit_thread(CommitSlot&, PendingCommitBatch&, CommitWindow&, CommitRequest,
                                              CommitBody, std::function<void()>, const ThreadSpawner&);
  friend support::Result<std::optional<CommitOutcome>> reap_commit_slot(CommitSlot&);
  friend void reclaim_for_drain(CommitSlot&, PendingCommitBatch&);
  struct Exit;
  Kind kind_ = Kind::Idle;
  std::shared_ptr<CommitThreadState> state_;
  std::shared_ptr<Exit> exit_;
  std::thread thread_;
  std::vector<fts_queue::TaskClaim> claims_;
};

// Launches the batch on the thread "fts-commit-{id}"; `on_exit` runs last on that thread. A
// spawn failure gives the batch back whole ("FTS_COMMIT_THREAD_SPAWN_FAILED|{}"); every other
// error is a broken invariant.
support::Status launch_commit_thread(CommitSlot& slot, PendingCommitBatch& batch, CommitWindow& window,
                                     CommitRequest request, CommitBody body, std::function<void()> on_exit = {},
                                     const ThreadSpawner& spawn = {});
// Nothing yet, the outcome of a finished commit, or the code of a broken invariant.
support::Result<std::optional<CommitOutcome>> reap_commit_slot(CommitSlot& slot);
// A start its thread has not taken yet comes back to the batch (the session's drain).
void reclaim_for_drain(CommitSlot& slot, PendingCommitBatch& batch);

}  // namespace tessaro_lib::scanner::indexer
