#include "fts_engine/actor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

#include "lumbra/src/indexer/merge_policy.h"
#include "platform/process_cpus.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::fts_engine {

namespace {

constexpr const char* kTarget = "tessaro_lib::fts_engine";
constexpr const char* kPerf = "perf";
constexpr const char* kDeletePerf = "fts_delete_perf";
constexpr const char* kDegraded = "Engine DEGRADED";
constexpr const char* kRetired = "FTS_INDEX_DAMAGED";

using Clock = std::chrono::steady_clock;
using lumbra::LumbraError;
using lumbra::index::IndexWriter;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// The operating-system codes an error text names ("os error N", "os { code: N").
std::vector<int> os_codes_in(const std::string& low) {
  std::vector<int> out;
  for (std::string_view prefix : {std::string_view("os error "), std::string_view("os { code: ")}) {
    for (std::size_t at = low.find(prefix); at != std::string::npos; at = low.find(prefix, at + 1)) {
      std::size_t i = at + prefix.size();
      int n = 0;
      bool any = false;
      while (i < low.size() && std::isdigit(static_cast<unsigned char>(low[i])) && n < 100000) {
        n = n * 10 + (low[i++] - '0');
        any = true;
      }
      if (any) out.push_back(n);
    }
  }
  return out;
}

// The Windows codes the classification was written for, with their Linux counterparts: access
// denied (5: EACCES, EPERM) and a sharing violation (32: EBUSY, ETXTBSY).
bool is_access_code(int c) { return c == 5 || c == EACCES || c == EPERM; }
bool is_sharing_code(int c) { return c == 32 || c == EBUSY || c == ETXTBSY; }
// A full disk or quota. Only this system's own codes: Windows' ERROR_DISK_FULL (112) and
// ERROR_HANDLE_DISK_FULL (39) are EHOSTDOWN and ENOTEMPTY here, and a failure that is not a full
// disk must still count towards the hard failure.
bool is_full_code(int c) { return c == ENOSPC || c == EDQUOT; }

std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

std::string duration_text(Clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms >= 1000.0) return fmt::format("{:.2f}s", ms / 1000.0);
  return fmt::format("{:.2f}ms", ms);
}

struct Summary {
  std::uint64_t segments = 0, docs = 0, max = 0, deleted = 0;
  std::vector<std::string> sample;
};

}  // namespace

std::size_t writer_indexing_threads(unsigned cores) { return std::clamp<std::size_t>(cores / 4, 1, 4); }

bool is_system_error(const LumbraError& e) {
  using K = LumbraError::Kind;
  if (e.kind() == K::LockFailure || e.kind() == K::IoError || e.kind() == K::SystemError) return true;
  const std::string low = lower(e.debug());
  for (std::string_view m : {"worker thread", "index writer was killed", "errorinthread", "mmap", "os error",
                             "access is denied", "permissiondenied"})
    if (contains(low, m)) return true;
  for (int c : os_codes_in(low))
    if (is_access_code(c)) return true;
  return false;
}

bool is_disk_full(const LumbraError& e) {
  if (const lumbra::IoError* io = e.io_error(); io && is_full_code(io->raw_os_error())) return true;
  const std::string low = lower(e.debug());
  if (contains(low, "no space left on device") || contains(low, "disk is full")) return true;
  for (int c : os_codes_in(low))
    if (is_full_code(c)) return true;
  return false;
}

bool worth_rebuild(const LumbraError& e) {
  using K = LumbraError::Kind;
  if (e.kind() == K::LockFailure) return true;
  if (const lumbra::IoError* io = e.io_error(); io && e.kind() == K::IoError) {
    if (io->kind() == lumbra::IoErrorKind::PermissionDenied || io->kind() == lumbra::IoErrorKind::Other) return true;
    const int code = io->raw_os_error();
    return is_access_code(code) || is_sharing_code(code);
  }
  const std::string low = lower(e.debug());
  for (std::string_view m : {"worker thread", "index writer was killed", "errorinthread", "mmap", "access is denied",
                             "permissiondenied"})
    if (contains(low, m)) return true;
  for (int c : os_codes_in(low))
    if (is_access_code(c) || is_sharing_code(c)) return true;
  return false;
}

namespace {

void sleep_ms(const ActorOptions& o, int ms) {
  if (o.sleep)
    o.sleep(std::chrono::milliseconds(ms));
  else
    o.clock->sleep_for(std::chrono::milliseconds(ms));
}

std::optional<LumbraError> injected(const ActorOptions& o, ActorFault at) {
  if (o.fault) return o.fault(at);
  return std::nullopt;
}

// The indexing threads share the 96 MiB budget; no merging of its own.
lumbra::LResult<std::unique_ptr<IndexWriter>> open_writer(lumbra::index::Index& index, const ActorOptions& o) {
  if (auto f = injected(o, ActorFault::OpenWriter)) return lumbra::fail(std::move(*f));
  const std::size_t threads =
      o.indexing_threads ? o.indexing_threads : writer_indexing_threads(static_cast<unsigned>(platform::usable_cpus()));
  auto w = index.writer_with_num_threads(threads, kWriterMemoryBudget);
  if (!w.ok()) return lumbra::fail(std::move(w).error());
  (*w)->set_merge_policy(std::make_shared<lumbra::indexer::NoMergePolicy>());
  if (o.merge_gate) (*w)->set_merge_gate(o.merge_gate);
  if (o.commit_gate) (*w)->set_commit_gate(o.commit_gate);
  return std::move(*w);
}

Summary summarize(const lumbra::index::Index& index, lumbra::LResult<lumbra::IndexMeta>& meta) {
  Summary s;
  meta = index.load_metas();
  if (!meta.ok()) return s;
  for (const auto& seg : meta->segments) {
    ++s.segments;
    s.max += seg.max_doc();
    s.deleted += seg.num_deleted_docs();
    s.sample.push_back(fmt::format("{}:docs={}/max={},del={}", seg.id().uuid_string(), seg.num_docs(), seg.max_doc(),
                                   seg.num_deleted_docs()));
  }
  s.docs = s.max - s.deleted;
  std::sort(s.sample.begin(), s.sample.end());
  if (s.sample.size() > 5) s.sample.resize(5);
  return s;
}

}  // namespace

std::string segment_summary(const lumbra::index::Index& index) {
  lumbra::LResult<lumbra::IndexMeta> meta = lumbra::fail(LumbraError::internal(""));
  const Summary s = summarize(index, meta);
  if (!meta.ok()) return "segment_meta_error=" + meta.error().display();
  return fmt::format("segments={}, docs={}, max_docs={}, deleted={}", s.segments, s.docs, s.max, s.deleted);
}

std::string segment_summary_with_sample(const lumbra::index::Index& index) {
  lumbra::LResult<lumbra::IndexMeta> meta = lumbra::fail(LumbraError::internal(""));
  const Summary s = summarize(index, meta);
  if (!meta.ok()) return "segment_meta_error=" + meta.error().display();
  std::string joined;
  for (const auto& t : s.sample) joined += (joined.empty() ? "" : "; ") + t;
  return fmt::format("segments={}, docs={}, max_docs={}, deleted={}, sample=[{}]", s.segments, s.docs, s.max,
                     s.deleted, joined);
}

CompactionPick pick_compaction(const std::vector<lumbra::SegmentMeta>& segments, const CompactionLimits& limits) {
  lumbra::indexer::LogMergePolicy policy;
  policy.max_docs_before_merge = limits.max_docs;
  const auto groups = policy.compute_merge_candidates(segments);
  // The groups come largest segments first; the smallest are the cheapest and the most numerous.
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    std::vector<const lumbra::SegmentMeta*> members;
    for (const auto& id : g->segment_ids)
      for (const auto& seg : segments)
        if (seg.id() == id) members.push_back(&seg);
    std::stable_sort(members.begin(), members.end(), [](const lumbra::SegmentMeta* a, const lumbra::SegmentMeta* b) {
      return a->max_doc() < b->max_doc();
    });
    CompactionPick pick;
    for (const lumbra::SegmentMeta* m : members) {
      if (pick.ids.size() >= limits.max_segments || pick.docs + m->max_doc() > limits.max_docs) break;
      pick.ids.push_back(m->id());
      pick.docs += m->max_doc();
    }
    if (pick.ids.size() >= 2) return pick;
  }
  // Large segments of neighbouring levels are left apart by the levels, and every search visits
  // each of them: beyond two, the smallest two of neighbouring sizes are joined while the smaller
  // holds at least a quarter of the other. Neighbours, not only the two smallest: a bulk load of
  // 800,000 names left one of 12,500 beside seven of 100,000 to 135,000, and the seven were never
  // joined (11 segments). A late segment is never joined with one more than four times its size,
  // but a third large one lets the two largest join when they are that close: each join at least
  // grows the larger by a quarter, so a document is rewritten a few times over the index's life.
  // Small segments below the levels' first size join by the same rule among themselves: a bulk
  // load of 160,000 names left six of 8,300 to 9,600 beside one of 105,000, fewer than a level
  // merges, and a name search over the seven took 8 % longer than over one.
  if (limits.max_segments < 2) return {};
  const auto neighbours = [&](bool big) -> CompactionPick {
    std::vector<const lumbra::SegmentMeta*> kind;
    for (const auto& seg : segments)
      if ((seg.max_doc() >= policy.min_layer_size) == big) kind.push_back(&seg);
    if (kind.size() <= (big ? kLargeSegmentsKept : 1)) return {};
    std::stable_sort(kind.begin(), kind.end(), [](const lumbra::SegmentMeta* a, const lumbra::SegmentMeta* b) {
      return a->max_doc() < b->max_doc();
    });
    for (std::size_t i = 0; i + 1 < kind.size(); ++i) {
      const std::uint64_t a = kind[i]->max_doc(), b = kind[i + 1]->max_doc();
      if (a * 4 >= b && a + b <= limits.max_docs) return CompactionPick{{kind[i]->id(), kind[i + 1]->id()}, a + b};
    }
    return {};
  };
  if (auto pick = neighbours(true); !pick.ids.empty()) return pick;
  return neighbours(false);
}

bool rebuild_writer(lumbra::index::Index& index, std::unique_ptr<IndexWriter>& slot, const LumbraError& error,
                    FtsActorStatusStore& status, const ActorOptions& options,
                    std::optional<LumbraError>* last_failure) {
  slot.reset();  // discards the uncommitted operations and releases the writer lock
  if (!worth_rebuild(error)) {
    VX_ERROR(kTarget, "[LUMBRA_ACTOR] Non-recoverable IO/System error. Skipping backoff.");
    return false;
  }
  for (int delay : {100, 300, 800, 2000}) {
    sleep_ms(options, delay);
    auto w = open_writer(index, options);
    if (!w.ok()) {
      VX_WARN(kTarget, "[LUMBRA_ACTOR] Writer rebuild attempt failed: {}", w.error().display());
      if (last_failure) *last_failure = w.error();
      continue;
    }
    auto probe = (*w)->commit();
    if (!probe.ok()) {
      VX_ERROR(kTarget, "[LUMBRA_ACTOR] Dummy commit probe failed during writer rebuild: {}", probe.error().display());
      if (last_failure) *last_failure = probe.error();
      continue;  // the new writer is dropped here, releasing the lock again
    }
    status.last_commit_at_secs.store(options.clock->unix_time_secs());
    slot = std::move(*w);
    return true;
  }
  return false;
}

namespace {

class IndexActor {
 public:
  explicit IndexActor(ActorStart s) : s_(std::move(s)), o_(s_.options) {}

  void run() {
    VX_DEBUG(kTarget, "[LUMBRA_ACTOR] Actor thread started.");
    auto w = open_writer(s_.index, o_);
    if (w.ok()) {
      writer_ = std::move(*w);
    } else {
      VX_ERROR(kTarget, "[LUMBRA_ACTOR] Failed to initialize writer on boot: {}", w.error().display());
      saw(w.error());
      status().global_status.store(static_cast<std::uint8_t>(ActorHealth::HardFailure));
      degraded_ = true;
    }
    // Just over the 60 s window in the past: the first request after a failed start attempts at once.
    last_recovery_attempt_ = o_.clock->now() - std::chrono::seconds(60) - std::chrono::milliseconds(1);
    status().mark_actor_started(s_.run_id, writer_ != nullptr, writer_ == nullptr);
    publish(degraded_);

    for (;;) {
      if (auto done = std::find_if(merges_.begin(), merges_.end(), [](const auto& m) { return m.merge.ready(); });
          done != merges_.end()) {
        finish_merge(static_cast<std::size_t>(done - merges_.begin()));
        continue;
      }
      FtsActorRequest req;
      if (batch_) {
        // The rest of a batch goes before anything waiting on the channel.
        req = std::move(batch_->writes[batch_next_]);
        if (++batch_next_ == batch_->writes.size()) batch_.reset();
      } else if (pending_) {
        // While the prepared commit's segments are being finished and made durable, writes go
        // on into the next batch; anything else waits for the commit.
        if (commit_step_ready()) {
          if (pending_->applying) finish_apply();
          else start_apply();
          continue;
        }
        const auto got = s_.requests.recv_timeout(req, std::chrono::milliseconds(1));
        if (got == support::chan::RecvStatus::Timeout) continue;
        if (got == support::chan::RecvStatus::Disconnected) {
          finish_commit();
          break;
        }
        if (overlaps_flush(req))
          pending_->writes += writes_in(req);
        else
          finish_commit();
      } else if (!merges_.empty()) {
        // The merges' results are looked for between requests.
        const auto got = s_.requests.recv_timeout(req, std::chrono::milliseconds(10));
        if (got == support::chan::RecvStatus::Timeout) continue;
        if (got == support::chan::RecvStatus::Disconnected) break;
      } else {
        auto next = s_.requests.recv();
        if (!next) break;
        req = std::move(*next);
      }
      if (auto* batch = std::get_if<UpsertBatchRequest>(&req)) {
        if (batch->writes.empty()) continue;
        UpsertBatchRequest taken = std::move(*batch);
        req = std::move(taken.writes.front());
        if (taken.writes.size() > 1) {
          batch_ = std::move(taken);
          batch_next_ = 1;
        }
      }
      if (auto* retire = std::get_if<RetireRequest>(&req))
        retire_writer(*retire);
      else if (retired_)
        refuse_all(req, kRetired);
      else if (degraded_)
        handle_degraded(std::move(req));
      else if (tainted_)
        handle_tainted(std::move(req));
      else
        handle_healthy(std::move(req));
    }
    VX_INFO(kTarget, "[LUMBRA_ACTOR] Channel closed, shutting down.");
    tainted_.reset();
    writer_.reset();  // stops the running merges; their meta was never replaced
    ++merge_generation_;
    finish_all_merges();
  }

 private:
  FtsActorStatusStore& status() { return *s_.status; }
  void saw(const LumbraError& e) {
    if (o_.on_engine_error) o_.on_engine_error(e);
  }

  void publish(bool degraded) {
    BatchPublish p;
    p.batch_id = batch_id_;
    p.counters = counters_;
    if (tainted_) p.tainted_error = tainted_->debug();
    p.degraded_mode = degraded;
    p.degraded_attempts = degraded_attempts_;
    p.system_error_count = system_error_count_;
    p.writer_available = writer_ != nullptr;
    status().publish_batch_status(p);
  }

  void event(FtsWriteStage stage, FtsWriteOp op, FtsWriteOpDetail detail, FtsWriteStatus st,
             std::optional<std::uint64_t> elapsed, std::optional<std::string_view> error = std::nullopt) {
    status().push_write_event(build_write_event(s_.run_id, batch_id_, FtsWriteBoundary::Actor, stage, op,
                                                std::move(detail), st, elapsed, error));
  }

  Clock::time_point now() const { return o_.clock->now(); }

  // ---- healthy ----

  // A batch never reaches the handlers: the loop takes it apart into its writes first.
  void handle_healthy(FtsActorRequest req) {
    failure_.reset();
    bool refused_by_guard = false;
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, AddDocumentRequest>) add(r);
          else if constexpr (std::is_same_v<R, DeleteTermRequest>) refused_by_guard = !delete_term(r);
          else if constexpr (std::is_same_v<R, UpsertDocumentRequest>) refused_by_guard = !upsert(r);
          else if constexpr (std::is_same_v<R, DeleteAllRequest>) delete_all(r);
          else if constexpr (std::is_same_v<R, CommitRequest>) commit(r);
          else if constexpr (std::is_same_v<R, BarrierRequest>) barrier(r);
          else if constexpr (std::is_same_v<R, MaintenanceRequest>) maintenance(r);
          else if constexpr (std::is_same_v<R, CompactionRequest>) compaction(r);
        },
        req);
    if (refused_by_guard) return;
    if (failure_) {
      auto [error, phase] = std::move(*failure_);
      failure_.reset();
      // A rebuild would drop the commit in flight: it is settled first.
      if (pending_) finish_commit();
      classify(error, phase);
    } else if (!std::holds_alternative<CommitRequest>(req)) {
      publish(false);
    }
  }

  void slow_add_line(Clock::duration took) {
    if (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() > 500)
      VX_INFO(kPerf, "[LUMBRA_ACTOR] 内存缓冲区刷盘 (Implicit Flush) 阻塞耗时: {}", duration_text(took));
  }

  // Adds the document with its event and slow-add line; the engine error when it failed, which
  // is kept as this request's failure.
  std::optional<LumbraError> timed_add(FtsWriteOp op, const FtsWriteOpDetail& detail, lumbra::StoredDoc doc) {
    const auto t0 = now();
    lumbra::LResult<lumbra::Opstamp> res = [&]() -> lumbra::LResult<lumbra::Opstamp> {
      if (auto f = injected(o_, ActorFault::AddDocument)) return lumbra::fail(std::move(*f));
      return writer_->add_document(std::move(doc));
    }();
    const auto took = now() - t0;
    std::optional<LumbraError> failed;
    if (res.ok()) {
      event(FtsWriteStage::AddDocument, op, detail, FtsWriteStatus::Success, ms_between(t0, t0 + took));
    } else {
      event(FtsWriteStage::AddDocument, op, detail, FtsWriteStatus::Error, ms_between(t0, t0 + took),
            res.error().debug());
      failure_.emplace(res.error(), FtsWritePhase::QueuedWrite);
      failed.emplace(std::move(res).error());
    }
    slow_add_line(took);
    return failed;
  }

  void add(AddDocumentRequest& r) {
    ++counters_.adds;
    if (auto failed = timed_add(FtsWriteOp::AddDocument, r.detail, std::move(r.doc)))
      r.reply.send(lumbra::fail(std::move(*failed)));
    else
      r.reply.send({});
  }

  // None when the guard accepts (or there is none), else the refusal.
  std::optional<FtsActorError> check_guard(const std::optional<WriteGuardCheck>& g) {
    if (!g || !g->check) return std::nullopt;
    const GuardVerdict v = g->check();
    using K = GuardVerdict::Kind;
    switch (v.kind) {
      case K::Accepted: return std::nullopt;
      case K::Stale: return FtsActorError{FtsActorError::Kind::StaleClaim, "FTS_STALE_CLAIM"};
      case K::Busy: return FtsActorError{FtsActorError::Kind::GuardDbBusy, v.text};
      case K::Failed: return FtsActorError{FtsActorError::Kind::GuardDbError, v.text};
    }
    return std::nullopt;
  }

  bool delete_term(DeleteTermRequest& r) {
    ++counters_.deletes;
    const auto t0 = now();
    const FtsWriteOpDetail detail = r.detail.value_or(FtsWriteOpDetail{});
    const bool timing =
        r.timing && r.enqueued_at && support::log::enabled(support::log::Level::Debug, kDeletePerf);
    if (timing)
      VX_DEBUG(kDeletePerf, "actor_start file_id={} attempt={} queue_us={}", r.timing->file_id, r.timing->attempt,
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *r.enqueued_at).count());
    if (r.guard) {
      if (auto refusal = check_guard(r.guard)) {
        const std::string code = error_code_of(*refusal);
        event(FtsWriteStage::DeleteTerm, FtsWriteOp::DeleteTerm, detail, FtsWriteStatus::Rejected, ms_between(t0, now()),
              code);
        r.reply.send(lumbra::fail(std::move(*refusal)));
        return false;
      }
    }
    const auto mark = Clock::now();
    const lumbra::Opstamp stamp = writer_->delete_term(r.term);
    if (timing)
      VX_DEBUG(kDeletePerf, "register_delete file_id={} attempt={} enqueue_us={}", r.timing->file_id,
               r.timing->attempt,
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - mark).count());
    VX_DEBUG(kTarget, "[LUMBRA_ACTOR] DeleteTerm executed with opstamp: {}", stamp);
    event(FtsWriteStage::DeleteTerm, FtsWriteOp::DeleteTerm, detail, FtsWriteStatus::Success, ms_between(t0, now()));
    r.reply.send(stamp);
    return true;
  }

  bool upsert(UpsertDocumentRequest& r) {
    ++counters_.upserts;
    const auto t0 = now();
    if (auto refusal = check_guard(r.guard)) {
      const std::string code = error_code_of(*refusal);
      event(FtsWriteStage::AddDocument, FtsWriteOp::UpsertDocument, r.detail, FtsWriteStatus::Rejected,
            ms_between(t0, now()), code);
      r.reply.send(lumbra::fail(std::move(*refusal)));
      return false;
    }
    const lumbra::Opstamp del = writer_->delete_term(r.term);
    VX_DEBUG(kTarget, "[LUMBRA_ACTOR] UpsertDocument (delete part) executed with opstamp: {}", del);
    if (auto failed = timed_add(FtsWriteOp::UpsertDocument, r.detail, std::move(r.doc)))
      r.reply.send(lumbra::fail(FtsActorError{FtsActorError::Kind::WriterError, failed->debug()}));
    else
      r.reply.send({});
    return true;
  }

  void delete_all(DeleteAllRequest& r) {
    ++counters_.delete_all;
    const auto t0 = now();
    const lumbra::Opstamp stamp = writer_->delete_all_documents();
    ++merge_generation_;  // the running merges' segments are gone
    event(FtsWriteStage::DeleteAllDocuments, FtsWriteOp::DeleteAllDocuments, {}, FtsWriteStatus::Success,
          ms_between(t0, now()));
    r.reply.send(stamp);
  }

  void barrier(BarrierRequest& r) {
    event(FtsWriteStage::Recv, FtsWriteOp::Barrier, {}, FtsWriteStatus::Success, std::nullopt);
    r.reply.send(true);
  }

  // A prepared commit whose segments are still being finished by the writer's indexing threads,
  // then (`applying`) being made durable by the segment updater.
  struct PendingCommit {
    lumbra::index::PreparedCommit prepared;
    Reply<lumbra::LResult<lumbra::Opstamp>> reply;
    Clock::time_point t_req, t_prep, t_prepared;
    std::uint64_t writes = 0;  // taken meanwhile, for the next batch
    std::optional<lumbra::FutureResult<lumbra::Opstamp>> applying;
    Clock::time_point t_apply;
  };
  // The pending commit can take its next step without waiting.
  bool commit_step_ready() const { return pending_->applying ? pending_->applying->ready() : pending_->prepared.flushed(); }

  static bool overlaps_flush(const FtsActorRequest& req) {
    return std::holds_alternative<AddDocumentRequest>(req) || std::holds_alternative<UpsertDocumentRequest>(req) ||
           std::holds_alternative<DeleteTermRequest>(req) || std::holds_alternative<UpsertBatchRequest>(req);
  }
  // Requests on the channel and the writes left of the batch being worked through.
  std::size_t waiting() const { return s_.requests.len() + (batch_ ? batch_->writes.size() - batch_next_ : 0); }
  static std::uint64_t writes_in(const FtsActorRequest& req) {
    const auto* batch = std::get_if<UpsertBatchRequest>(&req);
    return batch ? batch->writes.size() : 1;
  }

  // Prepares the commit; finish_commit answers it once its segments are done.
  void commit(CommitRequest& r) {
    const auto t_req = now();
    const std::size_t queued = waiting();
    VX_INFO(kPerf,
            "[LUMBRA_ACTOR] Commit requested: adds={}, upserts={}, deletes={}, delete_all={}, queued_after_commit={}, "
            "before={}",
            counters_.adds, counters_.upserts, counters_.deletes, counters_.delete_all, queued,
            segment_summary(s_.index));
    if (support::log::enabled(support::log::Level::Debug, kPerf))
      VX_DEBUG(kPerf, "[LUMBRA_ACTOR] Commit requested detail: before={}", segment_summary_with_sample(s_.index));

    const auto t_prep = now();
    lumbra::LResult<lumbra::index::PreparedCommit> prepared = [&]() -> lumbra::LResult<lumbra::index::PreparedCommit> {
      if (auto f = injected(o_, ActorFault::PrepareCommit)) return lumbra::fail(std::move(*f));
      return writer_->prepare_commit();
    }();
    // Writes from here on belong to the next batch.
    counters_ = {};
    if (!prepared.ok()) {
      event(FtsWriteStage::PrepareCommit, FtsWriteOp::Commit, {}, FtsWriteStatus::Error, ms_between(t_prep, now()),
            prepared.error().debug());
      saw(prepared.error());
      failure_.emplace(prepared.error(), FtsWritePhase::CommitBoundary);
      r.reply.send(lumbra::fail(std::move(prepared).error()));
      return;  // classified by the caller
    }
    pending_.emplace(PendingCommit{std::move(*prepared), std::move(r.reply), t_req, t_prep, now(), 0, std::nullopt, {}});
  }

  // Waits for the pending commit to the end and answers it.
  void finish_commit() {
    if (!pending_->applying && !start_apply()) return;
    finish_apply();
  }

  // Once the commit's segments are done, the segment updater makes it durable (its syncs and
  // meta writes) while this thread goes on taking writes for the next batch: a slow disk would
  // otherwise stop every writer for the length of the syncs. False when the commit failed here.
  bool start_apply() {
    PendingCommit& p = *pending_;
    const auto t_wait = now();
    lumbra::LResult<void> flushed = p.prepared.wait_flushed();
    if (support::log::enabled(support::log::Level::Debug, kPerf))
      VX_DEBUG(kPerf, "[LUMBRA_ACTOR] prepare_commit overlap: writes={}, prepare_call={}, final_wait={}", p.writes,
               duration_text(p.t_prepared - p.t_prep), duration_text(now() - t_wait));
    if (!flushed.ok()) {
      PendingCommit failed = std::move(p);
      pending_.reset();
      commit_failed(FtsWriteStage::PrepareCommit, failed.t_prep, std::move(flushed).error(), failed);
      return false;
    }
    event(FtsWriteStage::PrepareCommit, FtsWriteOp::Commit, {}, FtsWriteStatus::Success, ms_between(p.t_prep, now()));
    VX_INFO(kPerf, "[LUMBRA_ACTOR] prepare_commit completed in {}", duration_text(now() - p.t_prep));
    p.t_apply = now();
    if (auto f = injected(o_, ActorFault::ApplyCommit))
      p.applying.emplace(lumbra::FutureResult<lumbra::Opstamp>::failed(std::move(*f)));
    else
      p.applying.emplace(std::move(p.prepared).start_commit());
    return true;
  }

  void finish_apply() {
    PendingCommit p = std::move(*pending_);
    pending_.reset();
    lumbra::LResult<lumbra::Opstamp> applied = std::move(*p.applying).wait();
    if (!applied.ok()) {
      commit_failed(FtsWriteStage::ApplyCommit, p.t_apply, std::move(applied).error(), p);
      return;
    }
    status().last_commit_at_secs.store(o_.clock->unix_time_secs());
    event(FtsWriteStage::ApplyCommit, FtsWriteOp::Commit, {}, FtsWriteStatus::Success, ms_between(p.t_apply, now()));
    VX_INFO(kPerf, "[LUMBRA_ACTOR] prepared.commit completed in {}; total_commit={}; after={}",
            duration_text(now() - p.t_apply), duration_text(now() - p.t_req), segment_summary(s_.index));
    if (support::log::enabled(support::log::Level::Debug, kPerf))
      VX_DEBUG(kPerf, "[LUMBRA_ACTOR] prepared.commit detail: after={}", segment_summary_with_sample(s_.index));
    system_error_count_ /= 2;
    reload_reader();
    p.reply.send(*applied);
    ++batch_id_;
    keep_merges_up();
    publish(false);
  }

  // The commit's caller hears the failure. A system error rebuilds the writer, which drops the
  // writes taken while the commit was being finished: the batch they belong to must not commit
  // either.
  void commit_failed(FtsWriteStage stage, Clock::time_point since, LumbraError error, PendingCommit& p) {
    event(stage, FtsWriteOp::Commit, {}, FtsWriteStatus::Error, ms_between(since, now()), error.debug());
    saw(error);
    p.reply.send(lumbra::fail(error));
    const bool drops_writes = p.writes > 0 && is_system_error(error);
    classify(error, FtsWritePhase::CommitBoundary);
    if (drops_writes && !tainted_) {
      tainted_.emplace(error);
      VX_WARN(kTarget,
              "[LUMBRA_ACTOR] Current uncommitted batch is tainted; next commit will be rejected for 2PC rollback.");
      publish(degraded_);
    }
  }

  void reload_reader() {
    const auto t0 = now();
    bool ok = false;
    for (int attempt = 1; attempt <= 3 && !ok; ++attempt) {
      lumbra::LResult<void> r = [&]() -> lumbra::LResult<void> {
        if (auto f = injected(o_, ActorFault::ReloadReader)) return lumbra::fail(std::move(*f));
        return s_.reader->reload();
      }();
      if (r.ok()) {
        ok = true;
      } else {
        VX_WARN(kTarget, "[LUMBRA_ACTOR] Failed to reload reader (attempt {}/3): {}", attempt, r.error().display());
        if (attempt < 3) sleep_ms(o_, 100);
        else saw(r.error());
      }
    }
    VX_INFO(kPerf, "[LUMBRA_ACTOR] Reader reload finished: ok={}, elapsed={}", ok, duration_text(now() - t0));
  }

  // The steps after a merge. Each answers empty when it succeeded, else the answer to send: Skipped
  // "gc_failed: .." (the merge stays in place) or the engine error. `what` names the merge.
  std::optional<lumbra::LResult<MaintenanceOutcome>> collect_garbage_after(std::string_view what,
                                                                           std::string_view context) {
    auto gc = [&]() -> lumbra::LResult<lumbra::GarbageCollectionResult> {
      if (auto f = injected(o_, ActorFault::CollectGarbage)) return lumbra::fail(std::move(*f));
      return writer_->garbage_collect_files().wait();
    }();
    if (gc.ok()) return std::nullopt;
    const std::string text = gc.error().display();
    VX_DEBUG(kTarget, "[LUMBRA_ACTOR] {} GC skipped{}: {}", what, context, text);
    return MaintenanceOutcome{MaintenanceOutcome::Kind::Skipped, "gc_failed: " + text};
  }
  std::optional<lumbra::LResult<MaintenanceOutcome>> reload_reader_after(std::string_view what) {
    auto re = s_.reader->reload();
    if (re.ok()) return std::nullopt;
    VX_WARN(kTarget, "[LUMBRA_ACTOR] Reader reload failed after {} merge: {}", lower(std::string(what)),
            re.error().display());
    saw(re.error());
    return lumbra::fail(std::move(re).error());
  }

  void maintenance(MaintenanceRequest& r) {
    using MO = MaintenanceOutcome;
    if (!merges_.empty()) {
      r.reply.send(MO{MO::Kind::Skipped, "merge_in_progress"});
      return;
    }
    if (counters_.any()) {
      r.reply.send(MO{MO::Kind::Skipped, "uncommitted_batch_pending"});
      return;
    }
    const auto t0 = now();
    auto meta = s_.index.load_metas();
    if (!meta.ok()) {
      saw(meta.error());
      r.reply.send(lumbra::fail(std::move(meta).error()));
      return;
    }
    const lumbra::SegmentMeta* found = nullptr;
    for (const auto& seg : meta->segments)
      if (seg.id().uuid_string() == r.segment_id) found = &seg;
    if (!found) {
      r.reply.send(MO{MO::Kind::Skipped, "segment_not_searchable"});
      return;
    }
    if (!found->has_deletes()) {
      r.reply.send(MO{MO::Kind::Skipped, "segment_not_dirty"});
      return;
    }
    VX_INFO(kPerf, "[LUMBRA_ACTOR] Maintenance merge requested: segment_id={}, before={}", r.segment_id,
            segment_summary(s_.index));
    if (support::log::enabled(support::log::Level::Debug, kPerf))
      VX_DEBUG(kPerf, "[LUMBRA_ACTOR] Maintenance merge requested detail: segment_id={}, before={}", r.segment_id,
               segment_summary_with_sample(s_.index));
    auto merged = writer_->merge({found->id()}).wait();
    if (!merged.ok()) {
      saw(merged.error());
      r.reply.send(lumbra::fail(std::move(merged).error()));
      return;
    }
    auto failed = collect_garbage_after("Maintenance", " for segment_id=" + r.segment_id);
    if (!failed) failed = reload_reader_after("Maintenance");
    if (failed) {
      r.reply.send(std::move(*failed));
      return;
    }
    VX_INFO(kPerf, "[LUMBRA_ACTOR] Maintenance merge completed: segment_id={}, elapsed={}, after={}", r.segment_id,
            duration_text(now() - t0), segment_summary(s_.index));
    if (support::log::enabled(support::log::Level::Debug, kPerf))
      VX_DEBUG(kPerf, "[LUMBRA_ACTOR] Maintenance merge completed detail: segment_id={}, after={}", r.segment_id,
               segment_summary_with_sample(s_.index));
    r.reply.send(MO{MO::Kind::Merged, r.segment_id});
  }

  // Every commit leaves a segment of its own (the writer never merges): merging the small ones
  // while the pipeline is idle keeps searches from walking ever more segments. The merge runs on
  // the writer's merge threads; finish_compaction answers once its result is in. Writes, deletes
  // and commits sent meanwhile go on: the engine applies to the merged segment every delete
  // stamped after the merge began, at the merge's end for those committed by then and at the
  // next commit for the others.
  void compaction(CompactionRequest& r) {
    using MO = MaintenanceOutcome;
    if (!merges_.empty()) {
      r.reply.send(MO{MO::Kind::Skipped, "merge_in_progress"});
      return;
    }
    if (counters_.any()) {
      r.reply.send(MO{MO::Kind::Skipped, "uncommitted_batch_pending"});
      return;
    }
    const auto t0 = now();
    CompactionPick pick;
    {
      // Scoped: a meta held during the collection would keep its segment's files.
      auto meta = s_.index.load_metas();
      if (!meta.ok()) {
        saw(meta.error());
        r.reply.send(lumbra::fail(std::move(meta).error()));
        return;
      }
      pick = pick_compaction(meta->segments, o_.compaction);
    }
    if (pick.ids.empty()) {
      r.reply.send(MO{MO::Kind::Skipped, "nothing_to_compact"});
      return;
    }
    VX_INFO(kPerf, "[LUMBRA_ACTOR] Compaction merge requested: merging={}, merging_docs={}, before={}", pick.ids.size(),
            pick.docs, segment_summary(s_.index));
    if (support::log::enabled(support::log::Level::Debug, kPerf))
      VX_DEBUG(kPerf, "[LUMBRA_ACTOR] Compaction merge requested detail: before={}",
               segment_summary_with_sample(s_.index));
    auto merge = writer_->merge(pick.ids);
    merges_.push_back(RunningMerge{std::move(merge), std::move(r.reply), std::move(pick.ids), t0, merge_generation_});
  }

  // A commit leaves a segment of its own and the writer merges nothing by itself: while tasks
  // run, commits would pile up segments that every search and every commit's meta write walk.
  // So after each commit (and each merge's end) the segments are merged on the writer's merge
  // threads without waiting for them, in two tiers, so that a document is rewritten about twice
  // before it rests in a large segment:
  // - the fresh ones (a commit's, a few thousand documents) all go into one merge once a group
  //   of them is free, or fewer once the count nears the bound: these merges are cheap and end
  //   soon, so the segments they hold come back quickly;
  // - the middle ones, smallest first, into one that reaches the large size, one such merge at a
  //   time, since it holds its segments for seconds while commits go on.
  // The count checked is what searches see, running merges' segments included. No uncommitted
  // batch holds these merges back: a merge covers committed segments only, and every delete
  // stamped after it began reaches the merged segment, at the merge's end for those committed by
  // then and at the next commit for the others.
  void keep_merges_up() {
    if (!writer_ || o_.segment_bound == 0 || merges_.size() >= kMaxRunningMerges || now() < merges_paused_until_) return;
    const auto in_merge = [this](const lumbra::SegmentId& id) {
      return std::any_of(merges_.begin(), merges_.end(), [&](const RunningMerge& m) {
        return std::find(m.ids.begin(), m.ids.end(), id) != m.ids.end();
      });
    };
    const std::uint64_t large = std::min(o_.compaction.max_docs, o_.large_docs);
    const std::uint64_t fresh_docs = std::min(kBulkFreshDocs, large);
    using Seg = std::pair<std::uint64_t, lumbra::SegmentId>;  // documents, deleted ones included
    std::vector<Seg> fresh, middle;
    std::size_t visible = 0, large_ones = 0;
    {
      auto meta = s_.index.load_metas();
      if (!meta.ok()) return;  // the next commit looks again
      visible = meta->segments.size();
      // One measure for all three groups: a middle segment is always below `large`, so a middle
      // merge always takes two or more.
      for (const auto& seg : meta->segments) {
        if (seg.max_doc() >= large) {
          ++large_ones;
          continue;
        }
        if (in_merge(seg.id())) continue;
        (seg.max_doc() < fresh_docs ? fresh : middle).emplace_back(seg.max_doc(), seg.id());
      }
    }
    // These merges leave large segments to the idle compaction: the bound is kept above them, so
    // that many large ones do not make every commit's segment a merge of its own.
    const std::size_t bound = std::max(o_.segment_bound, large_ones + kBulkMergeHeadroom + 2);
    const auto by_size = [](const Seg& a, const Seg& b) { return a.first < b.first; };
    std::stable_sort(fresh.begin(), fresh.end(), by_size);
    std::stable_sort(middle.begin(), middle.end(), by_size);
    const auto start = [&](std::vector<Seg>::const_iterator first, std::vector<Seg>::const_iterator last, bool long_one) {
      // A merge of one segment would only rewrite it, and be planned again at its end.
      if (last - first < 2) return;
      std::vector<lumbra::SegmentId> ids;
      std::uint64_t docs = 0;
      for (auto it = first; it != last; ++it) {
        ids.push_back(it->second);
        docs += it->first;
      }
      VX_INFO(kPerf, "[LUMBRA_ACTOR] Bulk merge started: merging={}, merging_docs={}, running={}, segments={}",
              ids.size(), docs, merges_.size() + 1, visible);
      visible -= ids.size() - 1;
      auto merge = writer_->merge(ids);
      merges_.push_back(RunningMerge{std::move(merge), std::nullopt, std::move(ids), now(), merge_generation_, long_one});
    };
    // How many of the smallest of `segs` go into one merge: at most `most`, and, past two, no
    // more documents than a large segment holds, so that a pile of fresh ones left by an older
    // version is not rewritten all at once.
    const auto within = [large](const std::vector<Seg>& segs, std::size_t most) {
      std::size_t n = 0;
      std::uint64_t docs = 0;
      while (n < segs.size() && n < most && (n < 2 || docs + segs[n].first <= large)) docs += segs[n++].first;
      return static_cast<std::ptrdiff_t>(n);
    };
    const std::size_t group = std::max<std::size_t>(2, std::min(kBulkMergeGroup, bound));
    const bool near = visible + kBulkMergeHeadroom >= bound;
    if (fresh.size() >= group || (near && fresh.size() >= std::min(kBulkEarlyGroup, group))) {
      const auto n = within(fresh, fresh.size());
      start(fresh.cbegin(), fresh.cbegin() + n, false);
      fresh.erase(fresh.cbegin(), fresh.cbegin() + n);
    }
    const bool long_running = std::any_of(merges_.begin(), merges_.end(), [](const RunningMerge& m) { return m.long_one; });
    if (!long_running && middle.size() >= 2 && merges_.size() < kMaxRunningMerges) {
      const std::size_t most = std::max<std::size_t>(2, std::min(kBulkMiddleGroup, bound));
      std::uint64_t docs = 0;
      auto last = middle.cbegin();
      while (last != middle.cend() && docs < large && static_cast<std::size_t>(last - middle.cbegin()) < most)
        docs += (last++)->first;
      if (docs >= large || static_cast<std::size_t>(last - middle.cbegin()) >= most || visible > bound)
        start(middle.cbegin(), last, true);
    }
    // Still over the bound: as many of the smallest fresh ones left as bring it back.
    if (visible > bound && fresh.size() >= 2 && merges_.size() < kMaxRunningMerges) {
      start(fresh.cbegin(), fresh.cbegin() + within(fresh, visible - bound + 1), false);
    }
  }

  // Takes a merge's result in: the reader, then the collection of the files it replaced (for the
  // actor's own merges, without waiting, and only when no commit is due to do it). A compaction
  // request is answered; a failed merge of the actor's own leaves its segments as they
  // were and pauses those merges for a while, so that a merge failing each time (a full disk)
  // does not cost each commit a merge's work. Writes and commits never wait for either.
  void finish_merge(std::size_t at) {
    using MO = MaintenanceOutcome;
    RunningMerge c = std::move(merges_[at]);
    merges_.erase(merges_.begin() + static_cast<std::ptrdiff_t>(at));
    auto merged = std::move(c.merge).wait();
    if (!merged.ok()) {
      // An own merge whose segments a clearing or a new writer took away ended with them: no
      // fault, and no pause for the merges of the index that follows.
      if (!c.reply && c.generation != merge_generation_) {
        VX_DEBUG(kPerf, "[LUMBRA_ACTOR] Bulk merge of {} segments ended with their index: {}", c.ids.size(),
                 merged.error().display());
        return;
      }
      if (!retired_) saw(merged.error());
      if (c.reply) {
        c.reply->send(lumbra::fail(std::move(merged).error()));
      } else if (writer_) {
        VX_WARN(kTarget, "[LUMBRA_ACTOR] Bulk merge of {} segments failed; indexing goes on: {}", c.ids.size(),
                merged.error().display());
        merges_paused_until_ = now() + kMergePauseAfterFailure;
      }
      return;
    }
    const std::string id = *merged ? (*merged)->id().uuid_string() : std::string();
    const char* what = c.reply ? "Compaction" : "Bulk";
    // The reader first: while it holds the merged segments, the collection must keep their files.
    auto failed = reload_reader_after(what);
    if (!failed && writer_) {
      if (c.reply)
        failed = collect_garbage_after(what, "");
      else if (merges_.empty() && !counters_.any())
        (void)writer_->garbage_collect_files();  // every commit collects; this is for the last merge
    }
    if (failed) {
      if (c.reply) c.reply->send(std::move(*failed));
      return;
    }
    VX_INFO(kPerf, "[LUMBRA_ACTOR] {} merge completed: merged={}, new_segment={}, elapsed={}, after={}", what,
            c.ids.size(), id.empty() ? "none" : id, duration_text(now() - c.t0), segment_summary(s_.index));
    if (support::log::enabled(support::log::Level::Debug, kPerf))
      VX_DEBUG(kPerf, "[LUMBRA_ACTOR] {} merge completed detail: after={}", what, segment_summary_with_sample(s_.index));
    if (c.reply)
      c.reply->send(MO{MO::Kind::Merged, id});
    else
      keep_merges_up();  // what arrived meanwhile may be due now
  }

  // Once the writer is gone every merge has ended.
  void finish_all_merges() {
    while (!merges_.empty()) finish_merge(0);
  }

  // ---- failures ----

  void classify(const LumbraError& error, FtsWritePhase phase) {
    if (!is_system_error(error)) {
      VX_ERROR(kTarget, "[LUMBRA_ACTOR] Document/Schema level error ignored: {}", error.debug());
      publish(false);
      return;
    }
    ++system_error_count_;
    if (phase == FtsWritePhase::QueuedWrite) {
      if (!tainted_) tainted_.emplace(error);
      publish(false);
    }
    VX_ERROR(kTarget, "[LUMBRA_ACTOR] System error detected phase={} count={}: {}", name_of(phase),
             system_error_count_, error.debug());
    log_actor_diagnostic(status(), waiting(), phase, system_error_count_);
    if (phase == FtsWritePhase::QueuedWrite) {
      VX_WARN(kTarget,
              "[LUMBRA_ACTOR] Current uncommitted batch is tainted; next commit will be rejected for 2PC rollback.");
      return;
    }
    immediate_rebuild("system_error_rebuild", error);
    publish(degraded_);
  }

  void immediate_rebuild(const char* reason, const LumbraError& error) {
    // The old writer's merges end with it: not failures that should pause the new one's.
    ++merge_generation_;
    std::optional<LumbraError> last_failure;
    const bool ok = rebuild_writer(s_.index, writer_, error, status(), o_, &last_failure);
    finish_all_merges();
    last_recovery_attempt_ = now();
    if (ok) {
      VX_INFO(kTarget, "[LUMBRA_ACTOR] Immediate rebuild successful!");
      system_error_count_ = 0;
      degraded_attempts_ = 0;
      status().global_status.store(static_cast<std::uint8_t>(ActorHealth::Healthy));
      status().push_recovery_attempt(s_.run_id, batch_id_, reason, true, std::nullopt);
      ++batch_id_;
      degraded_ = false;
    } else {
      VX_ERROR(kTarget, "[LUMBRA_ACTOR] Immediate rebuild failed! Entering DEGRADED mode.");
      status().global_status.store(static_cast<std::uint8_t>(ActorHealth::Degraded));
      status().push_recovery_attempt(s_.run_id, batch_id_, reason, false, error.debug());
      degraded_ = true;
      // A writer killed by a failed write is told to be a full disk by the rebuild's own tries.
      disk_full_ = is_disk_full(error) || (last_failure && is_disk_full(*last_failure));
    }
  }

  // ---- tainted batch ----

  void handle_tainted(FtsActorRequest req) {
    const std::string dbg = tainted_->debug();
    auto refuse = [&](FtsWriteOp op, FtsWriteOpDetail detail) {
      event(FtsWriteStage::TaintedReject, op, std::move(detail), FtsWriteStatus::Rejected, std::nullopt, dbg);
    };
    const FtsActorError writer_error{FtsActorError::Kind::WriterError, dbg};
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, AddDocumentRequest>) {
            refuse(FtsWriteOp::AddDocument, r.detail);
            r.reply.send(lumbra::fail(*tainted_));
          } else if constexpr (std::is_same_v<R, DeleteTermRequest>) {
            refuse(FtsWriteOp::DeleteTerm, r.detail.value_or(FtsWriteOpDetail{}));
            r.reply.send(lumbra::fail(writer_error));
          } else if constexpr (std::is_same_v<R, UpsertDocumentRequest>) {
            refuse(FtsWriteOp::UpsertDocument, r.detail);
            r.reply.send(lumbra::fail(writer_error));
          } else if constexpr (std::is_same_v<R, DeleteAllRequest>) {
            refuse(FtsWriteOp::DeleteAllDocuments, {});
            r.reply.send(lumbra::fail(*tainted_));
          } else if constexpr (std::is_same_v<R, CommitRequest>) {
            VX_WARN(kTarget, "[LUMBRA_ACTOR] Rejecting commit for tainted batch: {}", dbg);
            refuse(FtsWriteOp::Commit, {});
            r.reply.send(lumbra::fail(*tainted_));
            const LumbraError cause = *tainted_;
            counters_ = {};
            tainted_.reset();
            immediate_rebuild("tainted_batch_rollback", cause);
            publish(degraded_);
          } else if constexpr (std::is_same_v<R, BarrierRequest>) {
            barrier(r);
          } else if constexpr (!std::is_same_v<R, RetireRequest> && !std::is_same_v<R, UpsertBatchRequest>) {
            r.reply.send(MaintenanceOutcome{MaintenanceOutcome::Kind::Skipped, "tainted_batch_pending_recovery"});
          }
        },
        req);
  }

  // Every write refused with `text`, without reaching the engine; a barrier is answered.
  void refuse_all(FtsActorRequest& req, const char* text) {
    const LumbraError degraded = LumbraError::system_error(text);
    const FtsActorError unavailable{FtsActorError::Kind::ActorUnavailable, text};
    auto refuse = [&](FtsWriteOp op, FtsWriteOpDetail detail) {
      event(FtsWriteStage::DegradedReject, op, std::move(detail), FtsWriteStatus::Rejected, std::nullopt, text);
    };
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, AddDocumentRequest>) {
            refuse(FtsWriteOp::AddDocument, r.detail);
            r.reply.send(lumbra::fail(degraded));
          } else if constexpr (std::is_same_v<R, DeleteTermRequest>) {
            refuse(FtsWriteOp::DeleteTerm, r.detail.value_or(FtsWriteOpDetail{}));
            r.reply.send(lumbra::fail(unavailable));
          } else if constexpr (std::is_same_v<R, UpsertDocumentRequest>) {
            refuse(FtsWriteOp::UpsertDocument, r.detail);
            r.reply.send(lumbra::fail(unavailable));
          } else if constexpr (std::is_same_v<R, DeleteAllRequest>) {
            refuse(FtsWriteOp::DeleteAllDocuments, {});
            r.reply.send(lumbra::fail(degraded));
          } else if constexpr (std::is_same_v<R, CommitRequest>) {
            refuse(FtsWriteOp::Commit, {});
            r.reply.send(lumbra::fail(degraded));
          } else if constexpr (std::is_same_v<R, BarrierRequest>) {
            barrier(r);
          } else if constexpr (std::is_same_v<R, RetireRequest>) {
            r.reply.send(true);
          } else if constexpr (!std::is_same_v<R, UpsertBatchRequest>) {  // taken apart before this
            r.reply.send(lumbra::fail(degraded));
          }
        },
        req);
  }

  void retire_writer(RetireRequest& r) {
    VX_WARN(kTarget, "[LUMBRA_ACTOR] Index damaged: the writer is dropped and every write refused from now on");
    retired_ = true;
    pending_.reset();  // its caller hears the channel close
    tainted_.reset();
    counters_ = {};
    writer_.reset();  // stops the running merges; their meta was never replaced
    ++merge_generation_;
    finish_all_merges();
    status().global_status.store(static_cast<std::uint8_t>(ActorHealth::HardFailure));
    publish(true);
    r.reply.send(true);
  }

  // ---- degraded ----

  void handle_degraded(FtsActorRequest req) {
    // A full disk is tried again sooner: room comes back when the user frees some, and the probe
    // (a writer and an empty commit) costs little. Anything else waits the minute.
    const auto wait = disk_full_ ? kDiskFullRecoveryInterval : std::chrono::seconds(60);
    if (now() - last_recovery_attempt_ > wait && self_heal()) {
      if (tainted_)
        handle_tainted(std::move(req));
      else
        handle_healthy(std::move(req));
      return;
    }
    refuse_all(req, kDegraded);
    publish(true);
  }

  // One self-healing attempt; true when a new writer is in place.
  bool self_heal() {
    last_recovery_attempt_ = now();
    // A disk that stays full says nothing of the index: such attempts do not count towards the
    // hard failure, whose probes come only every tenth attempt.
    if (!disk_full_) ++degraded_attempts_;
    if (degraded_attempts_ >= 10) {
      status().global_status.store(static_cast<std::uint8_t>(ActorHealth::HardFailure));
      VX_ERROR(kTarget, "[LUMBRA_ACTOR] HARD_FAILURE: Index corrupted permanently or locked forever.");
      if (degraded_attempts_ % 10 != 0) return false;
      VX_INFO(kTarget, "[LUMBRA_ACTOR] Attempting low-frequency self-healing probe from HARD_FAILURE state...");
    } else if (disk_full_) {
      // Every few seconds while the disk stays full: the log hears of the healing, not each try.
      VX_DEBUG(kTarget, "[LUMBRA_ACTOR] Attempting self-healing rebuild after a full disk...");
    } else {
      VX_INFO(kTarget, "[LUMBRA_ACTOR] Attempting self-healing rebuild (attempt {}/10)...", degraded_attempts_);
    }
    if (writer_) {
      VX_WARN(kTarget, "[LUMBRA_ACTOR] Multiple writers detected! Drop corrupted writer to release OS locks...");
      writer_.reset();
      ++merge_generation_;
    }
    sleep_ms(o_, 100);
    auto w = open_writer(s_.index, o_);
    if (!w.ok()) {
      saw(w.error());
      disk_full_ = is_disk_full(w.error());
      status().push_recovery_attempt(s_.run_id, batch_id_, "degraded_rebuild", false, w.error().debug());
      if (disk_full_) VX_DEBUG(kTarget, "[LUMBRA_ACTOR] The disk is still full: {}", w.error().display());
      else VX_WARN(kTarget, "[LUMBRA_ACTOR] Rebuild attempt failed: {}", w.error().display());
      return false;
    }
    if (auto probe = (*w)->commit(); !probe.ok()) {
      saw(probe.error());
      disk_full_ = is_disk_full(probe.error());
      status().push_recovery_attempt(s_.run_id, batch_id_, "degraded_probe", false, probe.error().debug());
      if (disk_full_)
        VX_DEBUG(kTarget, "[LUMBRA_ACTOR] The disk is still full: {}", probe.error().display());
      else
        VX_ERROR(kTarget, "[LUMBRA_ACTOR] Dummy commit probe failed! Index structure corrupted: {}",
                 probe.error().display());
      return false;
    }
    status().last_commit_at_secs.store(o_.clock->unix_time_secs());
    VX_INFO(kTarget, "[LUMBRA_ACTOR] Self-healing successful! Engine recovered.");
    writer_ = std::move(*w);
    system_error_count_ = 0;
    degraded_attempts_ = 0;
    status().global_status.store(static_cast<std::uint8_t>(ActorHealth::Healthy));
    status().push_recovery_attempt(s_.run_id, batch_id_, "degraded_probe", true, std::nullopt);
    ++batch_id_;
    degraded_ = false;
    disk_full_ = false;
    return true;
  }

  ActorStart s_;
  const ActorOptions& o_;
  std::unique_ptr<IndexWriter> writer_;
  std::optional<LumbraError> tainted_;
  std::optional<std::pair<LumbraError, FtsWritePhase>> failure_;
  std::optional<PendingCommit> pending_;
  // The batch being worked through and the next of its writes to take; the actor's own count of
  // what waits adds the batch's rest to the channel's requests.
  std::optional<UpsertBatchRequest> batch_;
  std::size_t batch_next_ = 0;
  // A merge on the writer's merge threads and the compaction request it answers, if any.
  struct RunningMerge {
    lumbra::FutureResult<std::optional<lumbra::SegmentMeta>> merge;
    std::optional<Reply<lumbra::LResult<MaintenanceOutcome>>> reply;
    std::vector<lumbra::SegmentId> ids;
    Clock::time_point t0;
    std::uint64_t generation = 0;  // merge_generation_ at its start
    bool long_one = false;         // an own merge of middle-sized segments
  };
  // The writer has four merge threads.
  static constexpr std::size_t kMaxRunningMerges = 4;
  static constexpr std::chrono::seconds kMergePauseAfterFailure{30};
  std::vector<RunningMerge> merges_;
  Clock::time_point merges_paused_until_{};
  // Bumped when a clearing or a writer's end takes the segments of the running merges away.
  std::uint64_t merge_generation_ = 0;
  FtsActorBatchCounters counters_;
  std::uint64_t batch_id_ = 1;
  std::uint64_t system_error_count_ = 0;
  std::uint64_t degraded_attempts_ = 0;
  bool disk_full_ = false;  // what the last failed rebuild or self-healing ran into
  Clock::time_point last_recovery_attempt_{};
  bool degraded_ = false;
  bool retired_ = false;
};

}  // namespace

void run_index_actor(ActorStart start) { IndexActor(std::move(start)).run(); }

}  // namespace tessaro_lib::fts_engine
