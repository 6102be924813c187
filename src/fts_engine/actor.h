// The index actor: the one thread that owns the main index's writer. Every change of the index is
// a request on its bounded channel, answered on a reply channel the sender made for it. A batch
// hit by a system error is refused at its commit and rolled back; without a writer the actor
// refuses writes and tries to heal itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fts_engine/actor_status.h"
#include "lumbra/src/index/index.h"
#include "support/channel.h"
#include "support/clock.h"
#include "support/oneshot.h"

namespace tessaro_lib::fts_engine {

// The guard check of a claimed write, run on the actor thread right before the write.
struct GuardVerdict {
  enum class Kind { Accepted, Stale, Busy, Failed } kind = Kind::Accepted;
  std::string text;
};
struct WriteGuardCheck {
  std::int64_t file_id = 0;
  std::int64_t attempt_id = 0;
  std::function<GuardVerdict()> check;
};

struct MaintenanceOutcome {
  enum class Kind { Merged, Skipped } kind = Kind::Skipped;
  std::string text;  // Merged: the segment id; Skipped: the reason
};

template <class T>
using Reply = support::oneshot::Sender<T>;
using ActorResult = lumbra::Result<void, FtsActorError>;

struct AddDocumentRequest {
  FtsWriteOpDetail detail;
  lumbra::StoredDoc doc;
  Reply<lumbra::LResult<void>> reply;
};
// The task a delete belongs to, for the delete timing lines.
struct DeleteTiming {
  std::int64_t file_id = 0;
  std::int64_t attempt = 0;
};

struct DeleteTermRequest {
  std::optional<FtsWriteOpDetail> detail;
  std::optional<WriteGuardCheck> guard;
  lumbra::Term term;
  std::optional<DeleteTiming> timing;
  std::optional<std::chrono::steady_clock::time_point> enqueued_at;
  Reply<lumbra::Result<lumbra::Opstamp, FtsActorError>> reply;
};
struct UpsertDocumentRequest {
  FtsWriteOpDetail detail;
  std::optional<WriteGuardCheck> guard;
  lumbra::Term term;  // the file's file_id term: its documents are replaced
  lumbra::StoredDoc doc;
  Reply<ActorResult> reply;
};
// Writes the actor takes back to back, no other request between them: a guard they share, checked
// once at the first, cannot be outdated for a later one by a delete that reached the actor first.
struct UpsertBatchRequest {
  std::vector<UpsertDocumentRequest> writes;
};
struct DeleteAllRequest {
  Reply<lumbra::LResult<lumbra::Opstamp>> reply;
};
struct CommitRequest {
  Reply<lumbra::LResult<lumbra::Opstamp>> reply;
};
struct BarrierRequest {
  Reply<bool> reply;
};
struct MaintenanceRequest {
  std::string segment_id;  // 32 lowercase hex digits
  Reply<lumbra::LResult<MaintenanceOutcome>> reply;
};
// One merge of small committed segments while the pipeline is idle, answered once its result is
// in the index; writes and commits sent meanwhile are served. Merged: the new segment's id (empty
// when nothing of them was alive); Skipped: the reason.
struct CompactionRequest {
  Reply<lumbra::LResult<MaintenanceOutcome>> reply;
};
// The index was found damaged while open: the actor drops its writer (an uncommitted batch and
// a running merge with it) and from then on refuses every write without touching the disk, so
// the directory can move aside under it. Answered once the writer is gone.
struct RetireRequest {
  Reply<bool> reply;
};
using FtsActorRequest = std::variant<AddDocumentRequest, DeleteTermRequest, UpsertDocumentRequest, DeleteAllRequest,
                                     CommitRequest, BarrierRequest, MaintenanceRequest, CompactionRequest,
                                     RetireRequest, UpsertBatchRequest>;

inline constexpr std::uint64_t kWriterMemoryBudget = 100'663'296;  // 96 MiB, shared by the indexing threads

// Indexing threads of the writer for `cores`: a quarter of them, 1 to 4. The analysis of the text
// (segmentation, stemming, n-grams) runs on these threads; with two, a folder of ten thousand
// files kept them busy from the end of the walk to the last commit while the extraction workers
// waited for the index actor's answers. A thread beyond the first joins only behind a backlog, so
// small commits still leave one segment; a heavy stream leaves one per thread for the idle
// compaction to merge.
std::size_t writer_indexing_threads(unsigned cores);

// True for lock, I/O and system errors and for errors whose debug text names a killed writer, a
// failed worker thread, a memory map, an operating-system error or denied access.
bool is_system_error(const lumbra::LumbraError& e);
// Whether a writer rebuild is worth trying after this error.
bool worth_rebuild(const lumbra::LumbraError& e);
// Whether the error is a full disk (or a full quota).
bool is_disk_full(const lumbra::LumbraError& e);
// How soon a degraded engine tries to heal again after it ran into a full disk (a minute otherwise).
inline constexpr std::chrono::seconds kDiskFullRecoveryInterval{5};

// The engine calls a test can make fail.
enum class ActorFault { OpenWriter, AddDocument, PrepareCommit, ApplyCommit, ReloadReader, CollectGarbage };

// The size of one compaction merge. The merge runs on the writer's merge threads while the actor
// goes on serving writes and commits, so it need not be small: the log merge policy's levels (at
// least 8 segments of about the same size) decide what merges, up to `max_segments` sources and
// `max_docs` documents, and the repeated passes leave a few segments per level.
inline constexpr std::size_t kLargeSegmentsKept = 2;
// The actor's own merges keep about this many segments at most, running merges' ones included.
inline constexpr std::size_t kBulkMergeSegments = 13;
// A segment of fewer documents is fresh (a commit's): a group of them merges into one.
inline constexpr std::uint64_t kBulkFreshDocs = 10'000;
inline constexpr std::size_t kBulkMergeGroup = 10;
// Once the count is within this of the bound, this many fresh ones are enough for a merge.
inline constexpr std::size_t kBulkMergeHeadroom = 2;
inline constexpr std::size_t kBulkEarlyGroup = 4;
// Middle-sized segments merge, smallest first, until the result is large or holds this many.
inline constexpr std::size_t kBulkMiddleGroup = 8;
// Segments of more documents are left to the idle compaction: a bulk load of 800,000 documents
// leaves up to 8 such and never rewrites its largest ones while tasks wait.
inline constexpr std::uint64_t kBulkMergeLargeDocs = 100'000;
struct CompactionLimits {
  std::size_t max_segments = 64;
  std::uint64_t max_docs = 10'000'000;
};

// The segments of the next compaction merge: of the groups the log merge policy proposes, the one
// of the smallest segments that still leaves two or more once cut to the limits (smallest
// segments first); without one, the two smallest segments of at least 10,000 documents while more
// than `kLargeSegmentsKept` such are left and the smaller holds a quarter of the other, or else
// the same of two smaller ones. Empty when there is none.
struct CompactionPick {
  std::vector<lumbra::SegmentId> ids;
  std::uint64_t docs = 0;  // documents in them, deleted ones included
};
CompactionPick pick_compaction(const std::vector<lumbra::SegmentMeta>& segments, const CompactionLimits& limits);

// What the actor is given besides its channel; tests replace the clock and the sleeps and inject
// engine faults in place of an engine call.
struct ActorOptions {
  std::shared_ptr<support::Clock> clock = support::Clock::real();
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the clock's sleep
  std::function<std::optional<lumbra::LumbraError>(ActorFault)> fault;
  CompactionLimits compaction;
  // The actor's own merges after each commit keep the segments searches see within about this
  // many, a few more at moments as commits go on while merges run; 0: it merges only when asked.
  // Segments above `large_docs` documents are left out of them.
  std::size_t segment_bound = kBulkMergeSegments;
  std::uint64_t large_docs = kBulkMergeLargeDocs;
  // Installed on every writer the actor opens (IndexWriter::set_merge_gate); tests hold a merge.
  std::function<void()> merge_gate;
  // The same for the commits (IndexWriter::set_commit_gate): tests hold a commit's syncs or fail it.
  std::function<lumbra::LResult<void>()> commit_gate;
  std::size_t indexing_threads = 0;  // 0: writer_indexing_threads of the cores the process may use
  // Every engine error of a commit, a merge, a reader reload or a writer open: the handle looks
  // for damage of the index's files in them. Runs on the actor thread.
  std::function<void(const lumbra::LumbraError&)> on_engine_error;
};

struct ActorStart {
  support::chan::Receiver<FtsActorRequest> requests;
  lumbra::index::Index index;
  std::shared_ptr<FtsActorStatusStore> status;
  std::shared_ptr<lumbra::index::IndexReader> reader;
  std::uint64_t run_id = 1;
  ActorOptions options;
};

// Empties the slot, then tries four times (after 100, 300, 800 and 2000 ms) to open and probe a
// new writer; true when one is in the slot. `last_failure`, when given, gets the last try's error.
bool rebuild_writer(lumbra::index::Index& index, std::unique_ptr<lumbra::index::IndexWriter>& slot,
                    const lumbra::LumbraError& error, FtsActorStatusStore& status, const ActorOptions& options,
                    std::optional<lumbra::LumbraError>* last_failure = nullptr);

// The thread body; returns once the request channel is closed and empty.
void run_index_actor(ActorStart start);

// "segments=.., docs=.., max_docs=.., deleted=.." of the last commit, or "segment_meta_error=..".
std::string segment_summary(const lumbra::index::Index& index);
// The same followed by ", sample=[id:docs=../max=..,del=..; ...]" (at most five, sorted).
std::string segment_summary_with_sample(const lumbra::index::Index& index);

}  // namespace tessaro_lib::fts_engine
