/*
 * Runs every scheduled change to the segment register as a task on a pool of one thread, so that
 * additions, commits and merge ends follow one another. A commit advances deletes, replaces the
 * register's content, saves the meta, collects garbage and then looks for new merges. A merge does
 * its heavy work on a second pool, goes to the updater thread to advance its sources' deletes, and
 * returns there at the end to swap them for the result. The shared handle to a merge operation
 * marks its segments as busy for as long as it lives.
 */
#include "lumbra/src/index/segment_updater.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "lumbra/base/fault.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/index/indexing_worker.h"
#include "lumbra/src/index/segment_deletes.h"
#include "lumbra/src/indexer/merger.h"
#include "lumbra/src/reader/segment_reader.h"

namespace lumbra::index {

namespace {
constexpr const char* kTarget = "lumbra::indexer::segment_updater";
constexpr const char* kUpdaterFailed = "A segment_updater future did not succeed. This should never happen.";
// Doubles as a signal: the merge task rethrows with this text, and the merge pool's error callback
// stays quiet when it sees it.
constexpr const char* kMergePanic = "Panic caught in merge thread";

std::string ids_debug(const std::vector<SegmentId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].debug();
  return out + "]";
}
LumbraError killed_error() { return LumbraError::system_error("Segment updater killed"); }
}  // namespace

// ---- merge registry ----

std::shared_ptr<const MergeOperationInner> MergeOperationInventory::track(MergeOperationInner op) {
  auto p = std::make_shared<const MergeOperationInner>(std::move(op));
  std::lock_guard lk(mu_);
  // The inventory holds only weak pointers, so finished operations leave expired slots; clearing
  // them here keeps the list from growing.
  std::erase_if(ops_, [](const auto& w) { return w.expired(); });
  ops_.push_back(p);
  return p;
}

std::set<SegmentId> MergeOperationInventory::segment_ids_in_merge() {
  std::lock_guard lk(mu_);
  std::set<SegmentId> out;
  for (auto& w : ops_)
    if (auto op = w.lock()) out.insert(op->segment_ids.begin(), op->segment_ids.end());
  return out;
}

// ---- creation and shutdown ----

SegmentUpdater::SegmentUpdater(Index index, std::shared_ptr<Stamper> stamper, SegmentManager manager,
                               std::shared_ptr<const IndexMeta> meta)
    : index_(std::move(index)), stamper_(std::move(stamper)), manager_(std::move(manager)),
      policy_(std::make_shared<indexer::LogMergePolicy>()), current_meta_(std::move(meta)) {}

LResult<std::shared_ptr<SegmentUpdater>> SegmentUpdater::create(Index index, std::shared_ptr<Stamper> stamper,
                                                                const DeleteCursor& cursor, size_t num_merge_threads,
                                                                uint64_t merge_release_bytes) {
  LUMBRA_TRY_ASSIGN(IndexMeta meta, index.load_metas());
  // Must come before the next line, which moves meta away.
  SegmentManager manager = SegmentManager::from_metas(meta.segments, cursor);
  auto meta_ptr = std::make_shared<const IndexMeta>(std::move(meta));
  std::shared_ptr<SegmentUpdater> u(new SegmentUpdater(std::move(index), std::move(stamper), std::move(manager), meta_ptr));
  u->merge_release_bytes_ = merge_release_bytes;
  try {
    // A task that fails this way has lost its result; its waiter is told through the future.
    u->updater_pool_ = std::make_unique<TaskPool>(1, [](size_t) { return std::string("segment_updater"); },
                                                  [](const std::string& what) {
                                                    log::error(kTarget, "segment updater task failed: " + what);
                                                  });
  } catch (const std::system_error&) {
    return fail(LumbraError::system_error("Failed to spawn segment updater thread"));
  }
  // If this fails, the updater pool already runs; u's destructor stops it, and shutdown skips the
  // pool that was never made.
  try {
    u->merge_pool_ = std::make_unique<TaskPool>(
        num_merge_threads, [](size_t i) { return "merge_thread_" + std::to_string(i); },
        [](const std::string& what) {
          if (what != kMergePanic) log::error(kTarget, "uncaught merge panic");
        });
  } catch (const std::system_error&) {
    return fail(LumbraError::system_error("Failed to spawn segment merging thread"));
  }
  return u;
}

// Queued tasks hold a bare pointer to this object, so both pools must stop before its members are
// destroyed.
SegmentUpdater::~SegmentUpdater() { shutdown(); }

void SegmentUpdater::shutdown() {
  // An explicit shutdown and the destructor may both come here; the pools are stopped once.
  std::call_once(shutdown_once_, [&] {
    // Merge threads first: one may wait on its end-merge task, which needs the updater thread.
    if (merge_pool_) merge_pool_->shutdown(true);
    if (updater_pool_) updater_pool_->shutdown(false);
  });
}

void SegmentUpdater::wait_merging_threads() {
  if (!merge_pool_ || !updater_pool_) return;
  // One pass is not enough: a merge's last step on the updater thread may start further merges.
  // Only a merge pool still idle after the updater has drained ends the loop.
  for (;;) {
    merge_pool_->wait_idle();
    updater_pool_->wait_idle();
    if (merge_pool_->idle()) return;
  }
}

// ---- shared state ----

std::shared_ptr<const indexer::MergePolicy> SegmentUpdater::get_merge_policy() const {
  // The caller gets its own reference, so the policy can be replaced while a computation still
  // uses the old one.
  std::shared_lock lk(policy_mu_);
  return policy_;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const indexer::MergePolicy> policy) {
  std::unique_lock lk(policy_mu_);
  policy_ = std::move(policy);
}

void SegmentUpdater::set_merge_gate(std::function<void()> gate) {
  std::unique_lock lk(policy_mu_);
  // An empty function is stored as null, so the merge thread needs to test only the pointer.
  merge_gate_ = gate ? std::make_shared<const std::function<void()>>(std::move(gate)) : nullptr;
}

void SegmentUpdater::set_commit_gate(std::function<LResult<void>()> gate) {
  std::unique_lock lk(policy_mu_);
  commit_gate_ = gate ? std::make_shared<const std::function<LResult<void>()>>(std::move(gate)) : nullptr;
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lk(meta_mu_);
  return current_meta_;
}

// ---- scheduling ----

template <class T, class F>
FutureResult<T> SegmentUpdater::schedule(F task) {
  // Refuses new tasks only; those queued before kill() still run and must check killed_ themselves
  // where it matters.
  if (killed_.load()) return FutureResult<T>::failed(killed_error());
  auto [future, sender] = FutureResult<T>::create(kUpdaterFailed);
  auto s = std::make_shared<FutureSender<T>>(std::move(sender));
  // A task that throws drops its sender: the waiter gets the failure text.
  updater_pool_->spawn([s, task = std::move(task)]() mutable { s->send(task()); });
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) {
  return schedule<void>([this, entry = std::move(entry)]() mutable -> LResult<void> {
    manager_.add_segment(std::move(entry));
    consider_merge_options();
    return {};
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) {
  return schedule<Opstamp>([this, opstamp, payload = std::move(payload)]() -> LResult<Opstamp> {
    std::shared_ptr<const std::function<LResult<void>()>> gate;
    {
      // The gate is copied under the lock and called outside it: it may block for long, and the
      // policy and gate setters need the same mutex.
      std::shared_lock lk(policy_mu_);
      gate = commit_gate_;
    }
    // A failing gate ends the commit before the register or the meta has changed.
    if (gate) LUMBRA_TRY((*gate)());
    std::vector<SegmentEntry> entries, later;
    for (SegmentEntry& e : manager_.all_entries()) {
      // Begun by an indexing thread after the commit was prepared: it goes with the next one.
      if (e.first_opstamp > opstamp) {
        // With opstamp 100, a segment begun at 101 comes here, while one begun at 100 is
        // committed.
        later.push_back(std::move(e));
        continue;
      }
      // Works on copies from all_entries, so an error here returns with the register's two sides
      // as they were.
      LUMBRA_TRY(advance_deletes(index_.directory(), index_.schema(), e, opstamp));
      entries.push_back(std::move(e));
    }
    // Must precede save_metas, which builds the new meta from the committed side of the register.
    manager_.commit(std::move(entries), std::move(later));
    Opstamp held = opstamp;
    // Lifts the hold only if it is still for this stamp: a hold at 200 survives the commit of 150.
    // The exchange writes the value it found into its first argument, so a separate variable is
    // used and opstamp stays intact.
    prepared_.compare_exchange_strong(held, kNotPrepared);
    LUMBRA_TRY(save_metas(opstamp, payload));
    (void)collect_garbage();
    // Comes after the hold is lifted and the meta published, so that merges of committed segments
    // aim at this commit's stamp.
    consider_merge_options();
    return opstamp;
  });
}

FutureResult<GarbageCollectionResult> SegmentUpdater::schedule_garbage_collect() {
  return schedule<GarbageCollectionResult>([this] { return collect_garbage(); });
}

// ---- updater-thread work ----

LResult<void> SegmentUpdater::save_metas(Opstamp opstamp, const std::optional<std::string>& payload) {
  // After kill() this returns success without touching the register or the meta.
  if (killed_.load()) return {};
  // Done before the metas are read, so that emptied segments do not enter the saved meta. Those in
  // a merge stay, or end_merge would not find all its sources.
  manager_.remove_empty_segments(merges_.segment_ids_in_merge());
  std::vector<SegmentMeta> segments = manager_.committed_metas();
  // Largest first: segments of 10, 500 and 80 documents are written as 500, 80, 10.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<IndexMeta>();
  meta->index_settings = index_.settings();
  meta->segments = std::move(segments);
  meta->schema = index_.schema();
  meta->opstamp = opstamp;
  meta->payload = payload;
  // The saved meta comes first: if writing fails, load_meta() keeps returning the previous one.
  LUMBRA_TRY(index_.save_metas(*meta));
  std::unique_lock lk(meta_mu_);
  current_meta_ = std::move(meta);
  return {};
}

LResult<GarbageCollectionResult> SegmentUpdater::collect_garbage() {
  log::info(kTarget, "Running garbage collection");
  return index_.directory().garbage_collect([this] { return index_.living_files(); });
}

void SegmentUpdater::consider_merge_options() {
  const std::set<SegmentId> in_merge = merges_.segment_ids_in_merge();
  const Opstamp prepared = prepared_.load();
  std::optional<Opstamp> up_to;
  // While a commit is prepared, its stamp limits both which uncommitted segments may merge and
  // which deletes are applied to them.
  if (prepared != kNotPrepared) up_to = prepared;
  auto [committed, uncommitted] = manager_.mergeable_metas(in_merge, up_to);
  const auto [committed_held, uncommitted_held] = manager_.held_in_merge(in_merge);
  // A lone segment without deletes is never merged with itself.
  auto prune = [](std::vector<SegmentMeta>& v) {
    // A lone segment with deletes stays in the list, so the policy may still choose to rewrite it.
    if (v.size() == 1 && !v[0].has_deletes()) v.clear();
  };
  prune(committed);
  prune(uncommitted);
  auto policy = get_merge_policy();
  const Opstamp fresh = stamper_->stamp();
  std::vector<MergeOperation> ops;
  // With a commit prepared at 50, deletes are applied up to 50; otherwise up to the stamp just
  // taken.
  const Opstamp uncommitted_target = up_to.value_or(fresh);
  for (auto& c : policy->compute_merge_candidates(uncommitted, uncommitted_held))
    ops.push_back(merges_.track({uncommitted_target, c.segment_ids}));
  // Merges of committed segments stop at the last commit's stamp, because their result is saved
  // under that same stamp and must not show deletes that are not yet committed.
  const Opstamp committed_stamp = load_meta()->opstamp;
  for (auto& c : policy->compute_merge_candidates(committed, committed_held))
    ops.push_back(merges_.track({committed_stamp, c.segment_ids}));
  // The futures are dropped, as start_merge logs its failures itself. If a merge cannot start, its
  // handle dies with ops and its segments are free again.
  for (auto& op : ops) (void)start_merge(op);
}

// ---- merges ----

MergeOperation SegmentUpdater::make_merge_operation(const std::vector<SegmentId>& ids) {
  // The segments count as in merge from here on, even before start_merge is called, for as long as
  // the caller keeps the handle.
  return merges_.track({load_meta()->opstamp, ids});
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation op) {
  using R = std::optional<SegmentMeta>;
  // The register would accept an empty list, since contains_all holds for it, so it is stopped
  // here.
  if (op->segment_ids.empty()) internal_fault("Segment_ids cannot be empty.");
  // Checks on the caller's thread that one side holds all the segments, so a bad request fails
  // before anything is queued.
  auto entries = manager_.start_merge(op->segment_ids);
  if (!entries.ok()) {
    log::warn(kTarget, "Starting the merge failed for the following reason. This is not fatal. " + entries.error().display());
    return FutureResult<R>::failed(std::move(entries).error());
  }
  log::info(kTarget, "Starting merge  - " + ids_debug(op->segment_ids));
  auto [future, sender] = FutureResult<R>::create("Merge operation failed.");
  auto s = std::make_shared<FutureSender<R>>(std::move(sender));
  // The task's copy of op keeps the segments marked as in merge until the result is in place, so
  // that no second merge picks them.
  merge_pool_->spawn([this, s, op, entries = std::move(entries).value()]() mutable {
    try {
      auto merged = run_merge(op, std::move(entries));
      if (!merged.ok()) {
        log::warn(kTarget, "Merge of " + ids_debug(op->segment_ids) + " was cancelled: " + merged.error().debug());
        s->send(fail(std::move(merged).error()));
        return;
      }
      std::shared_ptr<const std::function<void()>> gate;
      {
        std::shared_lock lk(policy_mu_);
        gate = merge_gate_;
      }
      if (gate) (*gate)();
      // A kill during the merge or at the gate is caught here, before the result reaches the
      // register.
      if (killed_.load()) {
        s->send(fail(killed_error()));
        return;
      }
      // Only the updater thread swaps the segments. This merge thread waits for it, so its future
      // reports the outcome of the whole merge, not just of the file writing.
      auto done = schedule<R>([this, op, after = std::move(merged).value()]() mutable { return end_merge(op, std::move(after)); });
      s->send(std::move(done).wait());
    } catch (const std::exception& e) {
      const std::string what = e.what();
      // The waiter gets the real reason first; the rethrow below carries only the fixed text that
      // the pool's callback recognises.
      s->send(fail(LumbraError::system_error("Merge thread panicked: " + (what.empty() ? std::string("UNKNOWN") : what))));
      throw std::runtime_error(kMergePanic);
    }
  });
  return std::move(future);
}

namespace {
constexpr uint64_t kMergeBuilderBytes = 4'000'000;
constexpr uint64_t kMergeTermBytes = 8;
}  // namespace

LResult<std::optional<SegmentEntry>> SegmentUpdater::run_merge(const MergeOperation& op, std::vector<SegmentEntry> entries) {
  uint64_t alive = 0;
  for (const SegmentEntry& e : entries) alive += e.meta.num_docs();
  // Nothing alive means no result: end_merge then just drops the sources, and no target segment is
  // created.
  if (alive == 0) return std::optional<SegmentEntry>();
  // Tracked from the start, so garbage collection keeps the files being written.
  SegmentMeta target = index_.new_segment_meta();
  const Directory& dir = index_.directory();
  // On the updater's thread, like a commit's own pass, and kept in the register: a commit to the
  // same stamp then finds the deletes written instead of writing the same delete file again.
  auto advanced = schedule<std::vector<SegmentEntry>>([this, op]() -> LResult<std::vector<SegmentEntry>> {
                    // Read again from the register, because a commit may have advanced these
                    // entries or moved them to the committed side since the merge was queued;
                    // after a rollback this fails and cancels the merge.
                    LUMBRA_TRY_ASSIGN(auto now, manager_.start_merge(op->segment_ids));
                    for (SegmentEntry& e : now) LUMBRA_TRY(advance_deletes(index_.directory(), index_.schema(), e, op->target_opstamp));
                    manager_.update_entries(now);
                    return now;
                  }).wait();
  if (!advanced.ok()) return fail(std::move(advanced).error());
  entries = std::move(advanced).value();
  // All sources were just advanced to the same target stamp, so the first one's cursor can serve
  // the merged segment.
  DeleteCursor cursor = entries.front().delete_cursor;
  Opstamp first = entries.front().first_opstamp;
  // The result counts as begun with its earliest source: starts of 40, 70 and 55 give 40.
  for (const SegmentEntry& e : entries) first = std::min(first, e.first_opstamp);
  std::vector<std::shared_ptr<reader::SegmentReader>> readers;
  uint64_t total = 0;
  for (const SegmentEntry& e : entries) {
    // Fully deleted sources add nothing and are not opened, but they remain in the operation's id
    // list, so end_merge still removes them.
    if (e.meta.num_docs() == 0) continue;
    LUMBRA_TRY_ASSIGN(auto r, reader::SegmentReader::open(dir, e.meta, index_.schema()));
    total += r->num_docs();
    readers.push_back(std::move(r));
  }
  // Summed in 64 bits so that the total cannot wrap before the check; 2147483647 documents pass
  // and one more is refused.
  if (total >= (uint64_t{1} << 31))
    return fail(LumbraError::invalid_argument("The segment resulting from this merge would have " + std::to_string(total) +
                                              " docs,which exceeds the limit 2147483648."));
  // Can happen although the first count was above zero, because deletes were applied in between.
  if (readers.empty()) return std::optional<SegmentEntry>();
  // Counted while it runs, so the indexing beside it leaves the room: the inputs' pages it keeps,
  // the new dictionary's builder, and per input term the dictionary pages walked and the new term
  // info (about 8 bytes, measured on text).
  uint64_t reserve = merge_release_bytes_ + kMergeBuilderBytes;
  // Two inputs with a million terms each in one indexed field add 16,000,000 bytes. A field whose
  // inverted index cannot be opened adds nothing, as this is only an estimate.
  for (const auto& r : readers)
    for (Field f = 0; f < index_.schema().num_fields(); ++f)
      if (index_.schema().get_field_entry(f).is_indexed())
        if (auto inv = r->inverted_index(f); inv.ok()) reserve += (*inv)->terms().num_terms() * kMergeTermBytes;
  merging_bytes_.fetch_add(reserve, std::memory_order_relaxed);
  // Gives the reservation back on every way out, including the early error returns and exceptions.
  // Relaxed order is enough, because the counter guards no other data.
  struct Unreserve {
    std::atomic<uint64_t>& held;
    uint64_t n;
    ~Unreserve() { held.fetch_sub(n, std::memory_order_relaxed); }
  } unreserve{merging_bytes_, reserve};
  // killed_ is passed by address so that the merge can see a kill() that comes while it runs.
  LUMBRA_TRY_ASSIGN(uint32_t max_doc,
                    indexer::merge_segments(dir, index_.schema(), index_.settings(), readers, target.id(), &killed_,
                                                            merge_release_bytes_));
  // The readers go first, so that what they held is already freed when the call below runs.
  readers.clear();
  release_freed_memory();
  // The merged files are synced on this thread, as they were written: the updater thread, which
  // also commits, then finds nothing of theirs to wait for when it names them.
  LUMBRA_TRY(dir.sync_directory().map_error([](IoError e) { return LumbraError(std::move(e)); }));
  if (max_doc == 0) return std::optional<SegmentEntry>();
  SegmentEntry merged{target.with_max_doc(max_doc), std::nullopt, std::move(cursor), first};
  // The fields the merged segments' deletes looked up get their bounds here rather than on the
  // updater thread, which also commits.
  std::vector<Field> fields;
  // Collects the union of the sources' looked-up fields, each entered once.
  for (const SegmentEntry& e : entries)
    for (Field f : e.term_bounds->filtered_fields())
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  // Fills the record that all copies of the merged entry share, so the entry later put in the
  // register has these bounds too.
  learn_term_bounds(dir, index_.schema(), merged.meta, fields, *merged.term_bounds);
  return std::optional<SegmentEntry>(std::move(merged));
}

LResult<std::optional<SegmentMeta>> SegmentUpdater::end_merge(const MergeOperation& op, std::optional<SegmentEntry> after) {
  log::info(kTarget, "End merge " + (after ? "Some(" + after->meta.debug() + ")" : std::string("None")));
  // Commits may have happened while the merge ran, so the meta is read now rather than taken from
  // the operation.
  const std::shared_ptr<const IndexMeta> previous = load_meta();
  if (after) {
    // Peeks through a copy, leaving the entry's own cursor where advance_deletes has to start.
    DeleteCursor probe = after->delete_cursor;
    const DeleteOperation* pending = probe.get();
    // With the last commit at 150, a pending delete stamped 120 was committed during the merge and
    // is missing from the result, so it is applied now. One stamped 160 is left for a later
    // commit.
    if (pending && pending->opstamp < previous->opstamp) {
      auto r = advance_deletes(index_.directory(), index_.schema(), *after, previous->opstamp);
      if (!r.ok()) {
        log::error(kTarget, "Merge of " + ids_debug(op->segment_ids) + " was cancelled (advancing deletes failed): " +
                                r.error().debug());
        // Leaves the sources registered, so the index goes on with the unmerged segments.
        return fail(std::move(r).error());
      }
    }
  }
  std::optional<SegmentMeta> merged;
  // Copied out for the caller, since after is moved into the register next.
  if (after) merged = after->meta;
  // The side is settled only now: sources that were uncommitted at the start may have been
  // committed meanwhile, and the result then replaces them there.
  LUMBRA_TRY_ASSIGN(RegisterSide side, manager_.end_merge(op->segment_ids, std::move(after)));
  // Only a change on the committed side alters the saved meta. Stamp and payload stay those of the
  // last commit, as a merge rearranges documents and commits nothing new.
  if (side == RegisterSide::Committed) LUMBRA_TRY(save_metas(previous->opstamp, previous->payload));
  consider_merge_options();
  (void)collect_garbage();
  return merged;
}

}  // namespace lumbra::index
