#include "lumbra/src/index/indexing_worker.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lumbra/base/fault.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/index/segment_deletes.h"
#include "lumbra/src/index/segment_updater.h"
#include "lumbra/src/indexer/segment_writer.h"

namespace lumbra::index {

namespace {
constexpr const char* kTarget = "lumbra::indexer::index_writer";

std::optional<AddBatch> next_batch(OperationReceiver& rx, size_t backlog = 0, uint64_t backlog_bytes = 0) {
  std::optional<AddBatch> b;
  do {
    b = backlog ? rx.recv_backlog(backlog, backlog_bytes) : rx.recv();
  } while (b && b->empty());
  return b;
}

struct DueDeletes {
  // Whether one of them may remove one of the segment's documents.
  bool may_touch = false;
  // The fields their terms look up: later deletes mostly look up the same.
  std::vector<Field> fields;
};

// The deletes due for the segment (stamped up to its last document). A term delete cannot touch it
// when no document stamped before it holds the term, as when every document replaces its own older
// copy: the written segment is then not opened for them.
DueDeletes due_deletes(const indexer::SegmentWriter& writer, DeleteCursor cursor, const std::vector<Opstamp>& doc_opstamps,
                       Opstamp max_stamp) {
  DueDeletes due;
  for (const DeleteOperation* op = cursor.get(); op && op->opstamp <= max_stamp; op = cursor.get()) {
    if (!op->term) {
      due.may_touch = true;
    } else {
      const Field f = op->term->field();
      if (std::find(due.fields.begin(), due.fields.end(), f) == due.fields.end()) due.fields.push_back(f);
      // Documents are numbered in stamp order: the first one holding the term is the oldest.
      if (!due.may_touch)
        if (const std::optional<uint32_t> first = writer.first_doc_holding(*op->term))
          due.may_touch = *first >= doc_opstamps.size() || doc_opstamps[*first] < op->opstamp;
    }
    cursor.advance();
  }
  return due;
}

// Frees the last segment's buffers. Beside other indexing threads, the heap is not trimmed when
// the next segment starts at once, which takes the pages again: the trim walks every thread's heap,
// and each page it hands back makes the other threads' cores drop their cached mappings (three
// copies of the corpus, 4 threads: 10k page faults and a tenth of the system time). One thread
// trims: it saves nothing there, and with merges beside it the kept heap took the peak at a 50 MB
// budget from 1.0 to 1.2 times the budget.
void free_spent(IndexingWorker& w, bool next_at_once) {
  if (!w.spent) return;
  if (next_at_once && w.threads > 1) w.spent->free_for_reuse();
  else w.spent->release();
}

// Builds and hands over exactly one segment, starting with `first`. True when it left the rest of
// an ended channel to the other threads.
LResult<bool> index_documents(IndexingWorker& w, AddBatch first) {
  const Index& index = w.index;
  free_spent(w, true);
  // Tracked before any file is written, so garbage collection keeps them.
  SegmentMeta fresh = index.new_segment_meta();
  LUMBRA_TRY_ASSIGN(auto writer, indexer::SegmentWriter::create(index.directory(), fresh.id(), index.schema(),
                                                                index.tokenizers(), index.settings(), w.memory_budget,
                                                                &index.fast_field_tokenizers()));
  const uint64_t empty = writer->mem_usage();
  const uint64_t threshold = segment_flush_point(w.flush_threshold, empty);
  std::vector<Opstamp> doc_opstamps;
  std::optional<AddBatch> batch(std::move(first));
  bool left_rest = false;
  while (batch) {
    for (size_t i = 0; i < batch->size(); ++i) {
      AddOperation& op = (*batch)[i];
      LUMBRA_TRY(writer->add_document(op.document));
      doc_opstamps.push_back(op.opstamp);
    }
    if (w.spent_docs) w.spent_docs->give(*batch);
    batch.reset();
    // What writing it out will take and what the process holds beside the buffers (the channel,
    // the program's own pages, the deletes waiting for the commit and the running merges) are
    // there when it is written out: counted before, not found past the budget. The threads share
    // them; the write-outs too, as the threads fill their segments at one pace and mostly write
    // them out in turn: counted whole by each, they made the segments of four threads a quarter
    // smaller, and indexing three copies of the corpus a tenth slower, merges running beside it.
    const uint64_t shared = (w.deletes ? w.deletes->held_bytes() : 0) + w.updater->merging_bytes() +
                            writer->write_out_usage(w.help != nullptr);
    const uint64_t beside = counted_beside(w.fixed_bytes + shared / std::max<size_t>(w.threads, 1), threshold - empty);
    if (writer->mem_usage() + beside >= threshold) {
      log::info(kTarget, "Buffer limit reached, flushing segment with maxdoc=" + std::to_string(writer->max_doc()) + ".");
      break;
    }
    // The writer is going away: what it holds will not be committed.
    if (!w.updater->is_alive()) break;
    // Its buffers stand for the work of writing it out: the terms as much as the postings.
    const uint64_t held = writer->mem_usage();
    w.loads->set(w.rank, held);
    // Once the channel has ended, a segment ahead of the others by more than they will take of
    // what is left leaves the rest to them: writing it out then ends with theirs.
    if (std::optional<size_t> left = w.receiver.bytes_left_if_ended(); left && w.loads->try_leave(w.rank, held, *left)) {
      left_rest = true;
      break;
    }
    batch = next_batch(w.receiver);
  }
  if (!left_rest) w.loads->close(w.rank);
  // Writing the segment out takes a while: documents sent meanwhile go to the others.
  w.receiver.pause();
  if (!w.updater->is_alive()) return false;
  const uint32_t max_doc = writer->max_doc();
  if (doc_opstamps.empty()) internal_fault("Empty DocOpstamp is forbidden");
  const Opstamp max_stamp = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  const DueDeletes due = due_deletes(*writer, w.delete_cursor, doc_opstamps, max_stamp);
  LUMBRA_TRY_ASSIGN(std::vector<indexer::FieldTermRange> ranges, std::move(*writer).finalize(w.help));
  if (w.spent) {
    w.spent->keep(std::move(writer));
  } else {
    writer.reset();
    release_freed_memory();
  }
  SegmentMeta meta = fresh.with_max_doc(max_doc);
  // Known from the writer, so later delete passes can pass the segment by without opening it.
  auto bounds = std::make_shared<SegmentTermBounds>();
  for (indexer::FieldTermRange& r : ranges) {
    SegmentTermBounds::FieldBounds b;
    b.state = r.empty ? SegmentTermBounds::FieldBounds::State::Empty : SegmentTermBounds::FieldBounds::State::Range;
    b.min = std::move(r.min);
    b.max = std::move(r.max);
    bounds->set(r.field, std::move(b));
  }
  // Their term filters are built here, beside the other threads, rather than by the updater
  // thread's next delete pass; from the reader the deletes open, when they do.
  std::optional<BitSet> alive;
  if (due.may_touch) {
    LUMBRA_TRY_ASSIGN(alive, apply_deletes(index.directory(), index.schema(), meta, w.delete_cursor, doc_opstamps,
                                           due.fields, *bounds));
  } else {
    learn_term_bounds(index.directory(), index.schema(), meta, due.fields, *bounds);
    w.delete_cursor.skip_to(max_stamp + 1);
  }
  LUMBRA_TRY(w.updater
                 ->schedule_add_segment(SegmentEntry{std::move(meta), std::move(alive), w.delete_cursor,
                                                     doc_opstamps.front(), std::move(bounds)})
                 .wait());
  return left_rest;
}
}  // namespace

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

SpentSegment::~SpentSegment() { release(); }

void SpentSegment::keep(std::unique_ptr<indexer::SegmentWriter> writer) {
  free_for_reuse();
  writer_ = std::move(writer);
}

void SpentSegment::release() {
  if (!writer_ && !untrimmed_) return;
  writer_.reset();
  untrimmed_ = false;
  release_freed_memory();
}

void SpentSegment::free_for_reuse() {
  if (!writer_) return;
  writer_.reset();
  untrimmed_ = true;
}

void SpentSegment::free_for_trim_elsewhere() {
  writer_.reset();
  untrimmed_ = false;
}

void IndexWriterStatus::finish(std::optional<LumbraError> error) {
  {
    std::lock_guard lk(done_mu_);
    if (error && !error_) error_ = std::move(error);
    ++finished_;
  }
  done_cv_.notify_all();
}

bool IndexWriterStatus::finished() const {
  std::lock_guard lk(done_mu_);
  return finished_ >= threads_;
}

LResult<void> IndexWriterStatus::wait_finished() {
  std::unique_lock lk(done_mu_);
  done_cv_.wait(lk, [&] { return finished_ >= threads_; });
  if (error_) return fail(*error_);
  return {};
}

void StatusChain::append(const std::shared_ptr<IndexWriterStatus>& last, std::shared_ptr<IndexWriterStatus> next) {
  help_.update([&] { last->next_ = std::move(next); });
}

void StatusChain::close() {
  help_.update([&] { closed_ = true; });
}

std::shared_ptr<IndexWriterStatus> StatusChain::after(IndexWriterStatus& s) {
  std::shared_ptr<IndexWriterStatus> next;
  // The next channel is there from the moment a commit is prepared, but the commit waits for
  // every segment of this one: until they are all written, the thread helps with them. Not while
  // the next commit's documents wait and no run is left to take: the caller goes on writing into
  // the next commit while this one is finished, and would be held up once its channel is full.
  // Their sending wakes no helper, so the thread looks for them every millisecond meanwhile.
  using Next = indexer::WriteOutHelp::Next;
  help_.help_until([&](bool work_left) {
    next = s.next_;
    if (closed_ || (next && s.finished())) return Next::Stop;
    if (!next) return Next::Wait;
    if (work_left) return Next::Wait;
    return next->has_queued() ? Next::Stop : Next::Poll;
  });
  return next;
}

bool SegmentLoads::try_leave(size_t rank, uint64_t held, uint64_t left) {
  std::lock_guard lk(mu_);
  if (rank >= held_.size()) return false;
  // The open segments reach a common level if what is left fills the smaller ones first: this one
  // is past it when filling the smaller ones up to it takes more than is left. Then it takes no
  // more, and the threads end theirs at about the same time.
  bool others_open = false;
  uint64_t need = 0;
  for (size_t i = 0; i < held_.size(); ++i) {
    const uint64_t h = held_[i].load(std::memory_order_relaxed);
    if (i == rank || h == kNone) continue;
    others_open = true;
    if (h < held) need += held - h;
  }
  if (!others_open || need <= left) return false;
  leave_locked(rank);
  return true;
}

void SegmentLoads::leave(size_t rank) {
  std::lock_guard lk(mu_);
  if (rank < held_.size()) leave_locked(rank);
}

void SegmentLoads::leave_locked(size_t rank) {
  set(rank, kNone);
  gone_[rank] = true;
  if (drainer_ == rank) pass_on(rank);
}

bool SegmentLoads::stays_to_drain(size_t rank) {
  std::lock_guard lk(mu_);
  if (drainer_ == rank) return true;
  if (rank < gone_.size()) gone_[rank] = true;
  return false;
}

void SegmentLoads::pass_on(size_t rank) {
  size_t open = held_.size(), waiting = held_.size();
  uint64_t least = kNone;
  for (size_t i = 0; i < held_.size(); ++i) {
    if (i == rank || gone_[i]) continue;
    const uint64_t h = held_[i].load(std::memory_order_relaxed);
    if (h != kNone && h < least) {
      least = h;
      open = i;
    } else if (h == kNone && waiting == held_.size()) {
      waiting = i;
    }
  }
  if (open < held_.size()) drainer_ = open;
  else if (waiting < held_.size()) drainer_ = waiting;
}

uint64_t segment_join_bytes(uint64_t share) { return share / 16; }

namespace {
constexpr uint64_t kProcessBytes = 10'000'000;
}  // namespace

BudgetShares share_budget(uint64_t total_budget, uint64_t num_threads) {
  BudgetShares s;
  s.channel_bytes = std::max<uint64_t>(total_budget / 20, 1'000'000);
  const uint64_t threads = std::max<uint64_t>(num_threads, 1);
  s.flush_threshold = total_budget / threads;
  // The documents in the channel and what the process holds whatever its segments (its code and
  // libraries, 7 MB resident, and the heap it starts with) come off the threads' shares together.
  s.fixed_bytes = (s.channel_bytes + kProcessBytes) / threads;
  // A merge runs beside the indexing, and merges run beside each other.
  s.merge_pages = std::max<uint64_t>(total_budget / 100, 1'000'000);
  return s;
}

uint64_t segment_flush_point(uint64_t share, uint64_t empty_usage) {
  // What a segment writer holds from the start (its table, the first page of each arena) does not
  // grow, and its pages are mostly untouched. The rest of the share is for what grows and for what
  // the process holds beside it, both counted at the flush decision, but for a tenth: what the
  // allocator keeps of what was freed.
  if (share <= empty_usage) return empty_usage;
  return empty_usage + (share - empty_usage) * 90 / 100;
}

uint64_t counted_beside(uint64_t held, uint64_t growth) { return std::min(held, growth / 4 * 3); }

namespace {
size_t value_weight(const OwnedValue& v) {
  size_t n = sizeof(OwnedValue);
  if (auto* s = std::get_if<std::string>(&v.v)) n += s->capacity();
  else if (auto* b = std::get_if<OwnedValue::Bytes>(&v.v)) n += b->capacity();
  else if (auto* p = std::get_if<PreTokenizedString>(&v.v)) {
    n += p->text.capacity();
    for (const Token& t : p->tokens) n += sizeof(Token) + t.text.capacity();
  } else if (auto* a = std::get_if<OwnedValue::Array>(&v.v)) {
    for (const OwnedValue& x : *a) n += value_weight(x);
  } else if (auto* o = std::get_if<ObjectEntries>(&v.v)) {
    for (const auto& [k, x] : *o) n += k.capacity() + value_weight(x);
  }
  return n;
}
}  // namespace

void SpentDocuments::give(AddBatch& batch) {
  // The weight the sender counted: walking every value again cost each document a second time.
  const size_t weight = batch.weight();
  std::lock_guard lk(mu_);
  const size_t held = bytes_.load(std::memory_order_relaxed);
  if (held + weight > max_bytes_) return;
  kept_.push_back(std::move(batch));
  batch = AddBatch();
  bytes_.store(held + weight, std::memory_order_relaxed);
}

void SpentDocuments::free_all() {
  if (bytes_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard free_lk(free_mu_);
  {
    std::lock_guard lk(mu_);
    kept_.swap(freeing_);
    bytes_.store(0, std::memory_order_relaxed);
  }
  freeing_.clear();
}

size_t document_weight(const StoredDoc& doc) {
  size_t n = sizeof(AddOperation);
  for (const auto& [f, v] : doc) n += value_weight(v);
  return n;
}

LResult<void> check_document(const Schema& schema, const StoredDoc& doc) {
  for (const auto& [f, value] : doc) {
    if (f >= schema.num_fields()) return fail(LumbraError::invalid_argument("Unknown field id " + std::to_string(f)));
    const FieldEntry& e = schema.get_field_entry(f);
    const Type t = e.field_type().value_type();
    auto check = [&](const OwnedValue& v) -> LResult<void> {
      if (std::holds_alternative<OwnedValue::Null>(v.v) || indexer::value_fits(t, v)) return {};
      return fail(LumbraError::schema_error("Expected a " + std::string(type_name(t)) + " for field \"" + e.name() + "\""));
    };
    // Leaves a JSON field cannot index refuse the document here, before it reaches a worker.
    if (t == Type::Json) LUMBRA_TRY(indexer::check_json_value(value));
    if (auto* arr = std::get_if<OwnedValue::Array>(&value.v); arr && t != Type::Json) {
      for (const OwnedValue& x : *arr) LUMBRA_TRY(check(x));
    } else {
      LUMBRA_TRY(check(value));
    }
  }
  return {};
}

LResult<void> run_indexing_worker(IndexingWorker& w) {
  // On every way out, a thrown fault included: the channel's rest must go to a thread still there.
  struct Leave {
    SegmentLoads& loads;
    size_t rank;
    ~Leave() { loads.leave(rank); }
  } leave{*w.loads, w.rank};
  for (;;) {
    // The wait for more documents may be long while the channel is open, unless some are queued;
    // once it has ended, the thread either starts a segment or finishes at once, and frees the
    // buffers then.
    if (!w.receiver.bytes_left_if_ended()) free_spent(w, w.receiver.has_queued());
    const bool drains = w.loads->drains(w.rank);
    std::optional<AddBatch> batch =
        drains ? next_batch(w.receiver) : next_batch(w.receiver, w.rank * kJoinBacklog, w.join_bytes);
    // What this thread waited for is left to the drainer, which may have passed the role here.
    if (!batch && !drains && w.loads->stays_to_drain(w.rank)) continue;
    if (!batch) {
      w.guard.defuse();
      return {};
    }
    // Dropped unseen while the writer shuts down.
    if (!w.updater->is_alive()) continue;
    w.delete_cursor.skip_to((*batch)[0].opstamp);
    LUMBRA_TRY_ASSIGN(const bool left_rest, index_documents(w, std::move(*batch)));
    // Starting another segment on what is left would only add a small one to the commit.
    if (left_rest) {
      w.guard.defuse();
      return {};
    }
  }
}

}  // namespace lumbra::index
