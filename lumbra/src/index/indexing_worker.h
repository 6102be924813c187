// The operations the writer sends to its indexing threads, the writer's status, and the loop of
// one indexing thread: it fills one segment at a time until its memory budget is used or its
// channel ends, applies the deletes that concern it and hands it to the segment updater.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "lumbra/src/common/error.h"
#include "lumbra/src/index/delete_queue.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/index/operation_channel.h"
#include "lumbra/src/indexer/write_out_help.h"
#include "lumbra/src/store/stored_doc.h"

namespace lumbra::index {

class SegmentUpdater;
}  // namespace lumbra::index

namespace lumbra::indexer {
class SegmentWriter;
}  // namespace lumbra::indexer

namespace lumbra::index {

struct AddOperation {
  Opstamp opstamp = 0;
  StoredDoc document;
};

// The most operations a queued batch takes in from the documents sent behind it.
inline constexpr size_t kSendBatch = 4;

// Up to kSendBatch operations are held inline.
class AddBatch {
 public:
  // `weight`: the document's weight as the channel counts it, kept for whoever frees it.
  void push(AddOperation op, size_t weight) {
    if (n_ < inline_.size()) inline_[n_] = std::move(op);
    else more_.push_back(std::move(op));
    ++n_;
    weight_ += weight;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  size_t weight() const { return weight_; }
  // Moves b's operations behind these when they fit inline; says whether they did.
  bool absorb(AddBatch& b) {
    if (n_ + b.n_ > inline_.size()) return false;
    for (size_t i = 0; i < b.n_; ++i) push(std::move(b[i]), 0);
    weight_ += b.weight_;
    b = AddBatch();
    return true;
  }
  AddOperation& operator[](size_t i) { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

 private:
  std::array<AddOperation, kSendBatch> inline_;
  std::vector<AddOperation> more_;
  size_t n_ = 0;
  size_t weight_ = 0;
};

// Documents the indexing threads are done with, freed by a thread that sends: the heap they came
// from is the sender's, and an indexing thread freeing them waited for that heap's lock against
// the sender's own allocations, at every document. Holds a bounded weight; past it a thread frees
// what it has itself.
class SpentDocuments {
 public:
  explicit SpentDocuments(size_t max_bytes) : max_bytes_(max_bytes) {}
  // Takes the batch's documents when there is room; otherwise they stay with the caller.
  void give(AddBatch& batch);
  // Frees what was given; cheap when nothing was.
  void free_all();

 private:
  std::mutex mu_;
  std::vector<AddBatch> kept_;
  std::atomic<size_t> bytes_{0};
  const size_t max_bytes_;
  // One thread frees at a time; the vectors keep their room, so no side frees the other's.
  std::mutex free_mu_;
  std::vector<AddBatch> freeing_;
};

using OperationSender = Sender<AddBatch>;
using OperationReceiver = Receiver<AddBatch>;

inline constexpr size_t kOperationChannelCapacity = 10'000;

BudgetShares share_budget(uint64_t total_budget, uint64_t num_threads);
// The size at which a thread writes its segment out, given the thread's share of the budget and
// what an empty segment writer already holds: its buffers, and what is counted beside them.
uint64_t segment_flush_point(uint64_t share, uint64_t empty_usage);
// Of what is held beside a segment's buffers, what is counted with them, given what the segment may
// grow by: at most three quarters of it. Where the budget leaves a writer little more than its empty
// size, segments of a few documents each would only give the merges more to do.
uint64_t counted_beside(uint64_t held, uint64_t growth);

// Hands the heap pages freed by a written segment or a finished merge back to the system. Each
// indexing and merge thread allocates from an arena of its own, and what a thread freed stayed
// with the process, so the writer's resident memory kept growing past what it accounted.
void release_freed_memory();

// The buffers of a segment its thread has written out, freed before the thread builds its next
// segment or once it is done with the channel: freeing them took milliseconds, and the commit
// waited for the last segment's. The heap is trimmed before a wait that may be long and once the
// thread is done; a next segment at once takes the freed pages again.
class SpentSegment {
 public:
  SpentSegment() = default;
  SpentSegment(const SpentSegment&) = delete;
  SpentSegment& operator=(const SpentSegment&) = delete;
  ~SpentSegment();
  void keep(std::unique_ptr<indexer::SegmentWriter> writer);
  // Frees the buffers and hands the heap's free pages back.
  void release();
  // Frees the buffers for the thread's next segment, which takes their pages again: handing them
  // back walks every thread's heap and makes the others' cores drop their cached page mappings.
  void free_for_reuse();
  // Frees the buffers; another thread hands the heap's free pages back after this one is done.
  void free_for_trim_elsewhere();

 private:
  std::unique_ptr<indexer::SegmentWriter> writer_;
  // Freed for reuse since the last hand-back.
  bool untrimmed_ = false;
};

// What a document holds on the heap while it waits in the channel, roughly.
size_t document_weight(const StoredDoc& doc);

// What each indexing thread of one channel holds in its open segment (its buffers' bytes), so that
// once the channel has ended its last documents go to the smaller segments and the threads finish
// their segments together. One thread at a time drains the channel: it takes whatever the others
// leave. It starts as the first one, and passes on when its own segment is the one to end early
// (the first thread starts first, so its segment was the largest and the last one written) or when
// it leaves the channel, failed or not.
class SegmentLoads {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;
  explicit SegmentLoads(size_t threads) : held_(threads), gone_(threads, false) {
    for (auto& h : held_) h.store(kNone, std::memory_order_relaxed);
  }
  // The thread's open segment holds `bytes`.
  void set(size_t rank, uint64_t bytes) {
    if (rank < held_.size()) held_[rank].store(bytes, std::memory_order_relaxed);
  }
  // The thread's segment takes no more documents. Under the lock: the drainer's role goes to an
  // open thread, or to one closed and waiting again, never to one that is gone.
  void close(size_t rank) {
    std::lock_guard lk(mu_);
    set(rank, kNone);
  }
  bool drains(size_t rank) const {
    std::lock_guard lk(mu_);
    return drainer_ == rank;
  }
  // After the channel ended with `left` bytes queued: whether the thread, holding `held`, ends its
  // segment and leaves the rest to the others, which is when its segment is past the level all
  // open ones reach once what is left has filled the smaller ones up. Then it is gone, and the
  // drainer's role passes on.
  bool try_leave(size_t rank, uint64_t held, uint64_t left);
  // The thread takes nothing more from the channel, however it ended. A failed thread that kept
  // its slot would still count as open: another could leave for it, or hand it the drainer's role,
  // and the documents still queued would be lost with the channel.
  void leave(size_t rank);
  // A thread that is not draining found too little queued once the channel ended: it stays when
  // the role came to it meanwhile, and is gone otherwise.
  bool stays_to_drain(size_t rank);

 private:
  // Under the lock: to the open thread holding the least, else to one still waiting for
  // documents; never to a thread that is gone.
  void pass_on(size_t rank);
  // Under the lock: the thread is gone, and passes the drainer's role on if it held it.
  void leave_locked(size_t rank);
  mutable std::mutex mu_;
  size_t drainer_ = 0;
  std::vector<std::atomic<uint64_t>> held_;
  std::vector<bool> gone_;
};

// One channel of the writer (the documents of one commit) and how its indexing threads fare.
class IndexWriterStatus {
 public:
  IndexWriterStatus(OperationReceiver rx, size_t threads, DeleteCursor deletes)
      : receiver_(std::move(rx)), loads_(std::make_shared<SegmentLoads>(threads)), deletes_(std::move(deletes)),
        threads_(threads) {}
  const std::shared_ptr<SegmentLoads>& loads() const { return loads_; }
  // Where the channel's threads start in the delete queue. A thread that kept its own cursor from
  // commit to commit without filling a segment would hold every delete queued since.
  const DeleteCursor& deletes() const { return deletes_; }
  bool is_alive() const { return alive_.load(std::memory_order_relaxed); }
  std::optional<OperationReceiver> operation_receiver() const {
    std::shared_lock lk(mu_);
    return receiver_;
  }
  // Whether documents wait in the channel.
  bool has_queued() const {
    std::shared_lock lk(mu_);
    return receiver_ && receiver_->has_queued();
  }
  void kill() {
    alive_.store(false, std::memory_order_relaxed);
    std::optional<OperationReceiver> gone;
    std::unique_lock lk(mu_);
    gone.swap(receiver_);
  }
  // Each indexing thread calls it once, when it is done with this channel.
  void finish(std::optional<LumbraError> error);
  bool finished() const;
  // Waits for every thread; the first failure (that thread's documents are lost).
  LResult<void> wait_finished();
  // Each thread that frees its last segment's buffers once done with this channel calls it once;
  // true for the last of them, which then trims the heap for all.
  bool frees_last() { return freed_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_; }

 private:
  friend class StatusChain;
  std::atomic<bool> alive_{true};
  mutable std::shared_mutex mu_;
  std::optional<OperationReceiver> receiver_;
  std::shared_ptr<SegmentLoads> loads_;
  const DeleteCursor deletes_;
  const size_t threads_;
  mutable std::mutex done_mu_;
  std::condition_variable done_cv_;
  size_t finished_ = 0;
  std::atomic<size_t> freed_{0};
  std::optional<LumbraError> error_;
  // The channel after this one; set once, under the chain's lock.
  std::shared_ptr<IndexWriterStatus> next_;
};

// The writer's channels in the order of its commits. Every indexing thread works through each one
// in turn, so the threads live as long as the writer instead of being started for every commit.
class StatusChain {
 public:
  void append(const std::shared_ptr<IndexWriterStatus>& last, std::shared_ptr<IndexWriterStatus> next);
  // After close, a thread at the end of the chain stops.
  void close();
  // The channel after `s`, once there is one and either every thread is done with `s` or documents
  // wait in it while no run of `s`'s segments is left to take; null when the chain was closed
  // before it. The thread helps write out the others' segments meanwhile.
  std::shared_ptr<IndexWriterStatus> after(IndexWriterStatus& s);
  // Where the threads waiting for the next channel take on the others' write-outs.
  indexer::WriteOutHelp& help() { return help_; }

 private:
  // Its lock also guards the chain's links and closed_.
  indexer::WriteOutHelp help_;
  bool closed_ = false;
};

// Kills the writer's status unless defused: a worker that ends abnormally takes the writer down.
class WorkerKillGuard {
 public:
  explicit WorkerKillGuard(std::shared_ptr<IndexWriterStatus> s) : status_(std::move(s)) {}
  WorkerKillGuard(WorkerKillGuard&& o) noexcept : status_(std::move(o.status_)) {}
  WorkerKillGuard(const WorkerKillGuard&) = delete;
  ~WorkerKillGuard() {
    if (status_) status_->kill();
  }
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
};

struct IndexingWorker {
  OperationReceiver receiver;
  WorkerKillGuard guard;
  std::shared_ptr<SegmentUpdater> updater;
  DeleteCursor delete_cursor;
  uint64_t memory_budget = 0;
  uint64_t flush_threshold = 0;
  Index index;
  // Place among the threads of one channel. The drainer (first thread 0) takes every batch; thread
  // r starts a segment only while r * kJoinBacklog batches wait, so a commit of a few documents
  // fills one segment instead of one per thread, and a stream that outruns one thread still
  // spreads over all.
  size_t rank = 0;
  std::shared_ptr<SegmentLoads> loads;
  // The others also wait for these bytes: a commit of a few thousand small documents is then one
  // segment, not one per thread, each of them written, searched and merged again. Not r times
  // them: the last threads of a stream then joined only once the channel was full, a tenth of
  // the run after the first, and wrote the smaller segments.
  uint64_t join_bytes = 0;
  // Where idle threads of the same writer help write this thread's segments out; none when the
  // writer has one thread.
  indexer::WriteOutHelp* help = nullptr;
  // Where the thread leaves its written segments' buffers; freed at once when null.
  SpentSegment* spent = nullptr;
  // Where it leaves the documents it indexed; freed at once when null.
  SpentDocuments* spent_docs = nullptr;
  // The writer's deletes, kept until the commit: each of its `threads` threads leaves room for its
  // part of them.
  const DeleteQueue* deletes = nullptr;
  size_t threads = 1;
  uint64_t fixed_bytes = 0;
};

// In queued batches, which hold kSendBatch documents each while a backlog lasts: about 32 documents.
inline constexpr size_t kJoinBacklog = 32 / kSendBatch;
// The bytes of waiting documents for which a second thread opens a segment of its own.
uint64_t segment_join_bytes(uint64_t share);

// The body of one indexing thread.
LResult<void> run_indexing_worker(IndexingWorker& w);

// The checks a document must pass before it is sent, so a refused document reaches no segment.
LResult<void> check_document(const Schema& schema, const StoredDoc& doc);

}  // namespace lumbra::index
