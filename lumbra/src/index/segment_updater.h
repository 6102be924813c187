// The one place where the segments of an index change. Registering segments, commits, meta writes
// and garbage collection run one at a time on the "segment_updater" thread; merges run on the
// "merge_thread_{}" threads and hand their result back to the updater thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lumbra/src/common/future_result.h"
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/index/segment_manager.h"
#include "lumbra/src/index/task_pool.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/src/indexer/merger.h"

namespace lumbra::index {

struct MergeOperationInner {
  Opstamp target_opstamp = 0;
  std::vector<SegmentId> segment_ids;
};

// Live merges; an operation's segments count as in merge while any handle to it exists.
class MergeOperationInventory {
 public:
  std::shared_ptr<const MergeOperationInner> track(MergeOperationInner op);
  std::set<SegmentId> segment_ids_in_merge();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<const MergeOperationInner>> ops_;
};

using MergeOperation = std::shared_ptr<const MergeOperationInner>;

class SegmentUpdater {
 public:
  static LResult<std::shared_ptr<SegmentUpdater>> create(Index index, std::shared_ptr<Stamper> stamper,
                                                         const DeleteCursor& cursor, size_t num_merge_threads,
                                                         uint64_t merge_release_bytes = indexer::kMergeReleaseBytes);
  ~SegmentUpdater();

  FutureResult<void> schedule_add_segment(SegmentEntry entry);
  // Commits the segments begun before `opstamp`; later ones stay uncommitted.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload);
  // Set while a commit of that stamp is prepared and not yet applied: merges of uncommitted
  // segments then stay before it, so that no later document or delete reaches that commit.
  void hold_merges_at(Opstamp opstamp) { prepared_.store(opstamp); }
  FutureResult<GarbageCollectionResult> schedule_garbage_collect();
  // Deletes up to the last commit's opstamp are applied to the merged segments.
  MergeOperation make_merge_operation(const std::vector<SegmentId>& ids);
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation op);

  // Runs on the merge thread between a merge and the hand-over of its result; tests hold merges
  // there to send writes and commits while one is in flight.
  void set_merge_gate(std::function<void()> gate);
  // Runs on the updater thread before a commit is made durable; tests hold a commit there, or
  // fail it with the gate's error.
  void set_commit_gate(std::function<LResult<void>()> gate);

  std::shared_ptr<const indexer::MergePolicy> get_merge_policy() const;
  void set_merge_policy(std::shared_ptr<const indexer::MergePolicy> policy);
  std::shared_ptr<const IndexMeta> load_meta() const;
  SegmentManager& segment_manager() { return manager_; }

  void kill() { killed_.store(true); }
  // What the running merges hold, about: the indexing threads leave room for it.
  uint64_t merging_bytes() const { return merging_bytes_.load(std::memory_order_relaxed); }
  bool is_alive() const { return !killed_.load(); }
  // Returns once no merge is queued or running (merges started meanwhile included).
  void wait_merging_threads();
  // Ends the merge threads (queued merges are dropped), then the updater thread after its queue.
  void shutdown();

 private:
  SegmentUpdater(Index index, std::shared_ptr<Stamper> stamper, SegmentManager manager, std::shared_ptr<const IndexMeta> meta);
  template <class T, class F>
  FutureResult<T> schedule(F task);
  LResult<void> save_metas(Opstamp opstamp, const std::optional<std::string>& payload);
  LResult<GarbageCollectionResult> collect_garbage();
  void consider_merge_options();
  LResult<std::optional<SegmentEntry>> run_merge(const MergeOperation& op, std::vector<SegmentEntry> entries);
  LResult<std::optional<SegmentMeta>> end_merge(const MergeOperation& op, std::optional<SegmentEntry> after);

  Index index_;
  std::shared_ptr<Stamper> stamper_;
  SegmentManager manager_;
  mutable std::shared_mutex policy_mu_;
  std::shared_ptr<const indexer::MergePolicy> policy_;
  std::shared_ptr<const std::function<void()>> merge_gate_;
  std::shared_ptr<const std::function<LResult<void>()>> commit_gate_;
  mutable std::shared_mutex meta_mu_;
  std::shared_ptr<const IndexMeta> current_meta_;
  MergeOperationInventory merges_;
  std::atomic<bool> killed_{false};
  // What each merge keeps of its inputs' pages (see merge_segments).
  uint64_t merge_release_bytes_ = indexer::kMergeReleaseBytes;
  std::atomic<uint64_t> merging_bytes_{0};
  static constexpr Opstamp kNotPrepared = ~Opstamp{0};
  std::atomic<Opstamp> prepared_{kNotPrepared};
  std::unique_ptr<TaskPool> updater_pool_;
  std::unique_ptr<TaskPool> merge_pool_;
  std::once_flag shutdown_once_;
};

}  // namespace lumbra::index
