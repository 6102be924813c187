// The index actor's health record: recent write events, writer recovery attempts and the actor's
// current figures, shared by the actor thread and its clients. The lock is held only to copy
// values in or out, never while the engine or a channel is waited on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::fts_engine {

enum class FtsWriteOp : std::uint8_t {
  AddDocument,
  UpsertDocument,
  DeleteTerm,
  DeleteAllDocuments,
  Commit,
  MaybeMergeMaintenance,
  Barrier
};
enum class FtsWriteStage : std::uint8_t {
  Send,
  Recv,
  AddDocument,
  DeleteTerm,
  DeleteAllDocuments,
  PrepareCommit,
  ApplyCommit,
  TaintedReject,
  DegradedReject
};
enum class FtsWriteStatus : std::uint8_t { Submitted, Success, Error, Rejected };
enum class FtsWriteBoundary : std::uint8_t { Adapter, Actor };
enum class FtsWritePhase { QueuedWrite, CommitBoundary, DirectReply };

const char* name_of(FtsWriteOp op);
const char* name_of(FtsWriteStage stage);
const char* name_of(FtsWriteStatus status);
const char* name_of(FtsWriteBoundary boundary);
const char* name_of(FtsWritePhase phase);

// What a write concerns; diagnostics never see a raw path (a hash and the name's tail instead).
struct FtsWriteOpDetail {
  std::optional<std::int64_t> dir_id;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> content_len;
  std::optional<std::string> path_hash;
  std::optional<std::string> path_tail;
  std::optional<std::string> ext;
  std::optional<std::int64_t> file_id;
};

// The detail of one file's write: 16 hex digits of SHA-256 of the path, the last 80 characters
// of its name and its lower-cased extension.
FtsWriteOpDetail write_event_file_detail(std::int64_t file_id, std::int64_t dir_id, std::string_view path,
                                         std::uint64_t file_size, std::optional<std::uint64_t> content_len);

struct FtsWriteEvent {
  std::optional<std::uint64_t> elapsed_ms;
  FtsWriteOpDetail detail;
  std::optional<std::string> error_debug;
  std::uint64_t actor_run_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t batch_id = 0;
  FtsWriteBoundary boundary = FtsWriteBoundary::Adapter;
  bool writer_killed_observed = false;
  FtsWriteStatus status = FtsWriteStatus::Submitted;
  FtsWriteOp op = FtsWriteOp::AddDocument;
  FtsWriteStage stage = FtsWriteStage::Send;
};

struct FtsRecoveryAttempt {
  std::string reason;
  std::optional<std::string> error_debug;
  std::uint64_t actor_run_id = 0;
  std::uint64_t batch_id = 0;
  bool success = false;
};

struct FtsActorBatchCounters {
  std::uint64_t adds = 0, upserts = 0, deletes = 0, delete_all = 0;
  bool any() const { return adds || upserts || deletes || delete_all; }
};

inline constexpr std::size_t kActorChannelCapacity = 100;
inline constexpr std::size_t kKeptErrorChars = 2048;

struct FtsActorStatus {
  bool initialized = true;
  std::optional<std::uint64_t> actor_run_id;
  bool actor_healthy = true;
  std::uint8_t global_status = 0;
  std::size_t channel_len = 0;
  std::size_t channel_capacity = kActorChannelCapacity;
  std::uint64_t batch_id = 1;
  FtsActorBatchCounters batch_counters;
  std::optional<std::string> tainted_error;
  bool degraded_mode = false;
  std::uint64_t degraded_attempts = 0;
  std::uint64_t system_error_count = 0;
  bool writer_available = false;
  std::optional<std::uint64_t> last_success_seq, last_submitted_seq, first_observed_failure_seq;
  std::vector<FtsWriteEvent> recent_write_events;
  std::vector<FtsRecoveryAttempt> recent_recovery_attempts;
};

// The actor's error kinds; their code texts come from error_code_of.
struct FtsActorError {
  enum class Kind : std::uint8_t { StaleClaim, GuardDbBusy, GuardDbError, ActorUnavailable, WriterError, CommitError };
  Kind kind = Kind::WriterError;
  std::string message;
};
// "FTS_STALE_CLAIM" alone, else "CODE|message".
std::string error_code_of(const FtsActorError& e);
// A degraded actor's answer to a write it refused without trying it.
inline constexpr std::string_view kDegradedRefusal = "FTS_ACTOR_UNAVAILABLE|Engine DEGRADED";

// The last n characters (code points) of a text.
std::string keep_last_chars(std::string_view text, std::size_t n);

// Actor global status: 0 healthy, 1 degraded, 2 hard failure.
enum class ActorHealth : std::uint8_t { Healthy = 0, Degraded = 1, HardFailure = 2 };

struct BatchPublish {
  std::uint64_t batch_id = 1;
  FtsActorBatchCounters counters;
  std::optional<std::string> tainted_error;  // debug text
  bool degraded_mode = false;
  std::uint64_t degraded_attempts = 0;
  std::uint64_t system_error_count = 0;
  bool writer_available = false;
};

FtsWriteEvent build_write_event(std::uint64_t run_id, std::uint64_t batch_id, FtsWriteBoundary boundary,
                                FtsWriteStage stage, FtsWriteOp op, FtsWriteOpDetail detail, FtsWriteStatus status,
                                std::optional<std::uint64_t> elapsed_ms, std::optional<std::string_view> error);

class FtsActorStatusStore {
 public:
  static constexpr std::size_t kEventRing = 256;
  static constexpr std::size_t kRecoveryRing = 32;

  void set_actor_run_id(std::uint64_t id);
  void mark_actor_started(std::uint64_t id, bool writer_available, bool degraded_mode);
  void publish_batch_status(const BatchPublish& p);
  void push_write_event(FtsWriteEvent event);
  // A client-side event, stamped with the run id and the current batch id.
  void record_write_event(FtsWriteOp op, FtsWriteStage stage, FtsWriteOpDetail detail, FtsWriteStatus status,
                          std::optional<std::string_view> error = std::nullopt);
  void push_recovery_attempt(std::uint64_t run_id, std::uint64_t batch_id, std::string reason, bool success,
                             std::optional<std::string_view> error);
  FtsActorStatus snapshot(std::size_t channel_len) const;
  // Never waits: none while the lock is held elsewhere (crash reports).
  std::optional<FtsActorStatus> try_snapshot(std::size_t channel_len) const;

  // Read by other threads without the lock.
  std::atomic<std::uint8_t> global_status{0};
  // The writer works: neither degraded nor failed for good.
  bool healthy() const { return global_status.load() == 0; }
  std::atomic<std::int64_t> last_commit_at_secs{0};

 private:
  FtsActorStatus snapshot_locked(std::size_t channel_len) const;
  mutable std::mutex mu_;
  std::optional<std::uint64_t> run_id_;
  std::deque<FtsWriteEvent> events_;
  std::deque<FtsRecoveryAttempt> attempts_;
  std::optional<std::string> tainted_error_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t batch_id_ = 1;
  FtsActorBatchCounters counters_;
  std::uint64_t degraded_attempts_ = 0;
  std::uint64_t system_error_count_ = 0;
  bool degraded_mode_ = false;
  bool writer_available_ = false;
};

// The compact diagnostic line "[LUMBRA_ACTOR_DIAG] {json}" after a system error.
void log_actor_diagnostic(const FtsActorStatusStore& store, std::size_t channel_len, FtsWritePhase phase,
                          std::uint64_t system_error_count);

}  // namespace tessaro_lib::fts_engine
