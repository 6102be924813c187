#include "lumbra/src/index/index.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "lumbra/base/utf8.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/common/thread_name.h"
#include "lumbra/src/index/indexing_worker.h"
#include "lumbra/src/indexer/segment_writer.h"
#include "lumbra/src/index/segment_updater.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/src/termdict/term_dictionary.h"

namespace lumbra::index {

namespace {
constexpr const char* kTarget = "lumbra::indexer::index_writer";
LumbraError io(IoError e) { return LumbraError(std::move(e)); }

LResult<ManagedDirectory> open_managed(const Path& dir) {
  auto mm = MmapDirectory::open(dir);
  if (!mm.ok()) return fail(LumbraError(std::move(mm).error()));
  return ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mm).value()));
}
}  // namespace

// ---- index ----

LResult<Index> Index::create_in_dir(const Path& dir, Schema schema, IndexSettings settings) {
  LUMBRA_TRY_ASSIGN(ManagedDirectory md, open_managed(dir));
  auto exists = md.exists(kMetaFile);
  if (!exists.ok()) return fail(LumbraError(std::move(exists).error()));
  if (*exists) return fail(LumbraError(LumbraError::IndexAlreadyExists{}));
  IndexMeta meta = IndexMeta::with_schema(schema, settings);
  const std::string text = serialize_index_meta(meta);
  LUMBRA_TRY(md.atomic_write(kMetaFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                 .map_error(io));
  auto inner = std::make_shared<Inner>(Inner{std::move(md), std::move(schema), settings,
                                             tokenizer::TokenizerManager::with_defaults(), SegmentMetaInventory::create()});
  return Index(std::move(inner));
}

LResult<Index> Index::open_in_dir(const Path& dir) {
  LUMBRA_TRY_ASSIGN(ManagedDirectory md, open_managed(dir));
  auto inner = std::make_shared<Inner>(Inner{std::move(md), Schema(), IndexSettings{},
                                             tokenizer::TokenizerManager::with_defaults(), SegmentMetaInventory::create()});
  Index idx(inner);
  LUMBRA_TRY_ASSIGN(IndexMeta meta, idx.load_metas());
  inner->schema = meta.schema;
  inner->settings = meta.index_settings;
  return idx;
}

LResult<Index> Index::open_or_create(const Path& dir, Schema schema, IndexSettings settings) {
  if (std::filesystem::exists(dir / kMetaFile)) {
    LUMBRA_TRY_ASSIGN(Index idx, open_in_dir(dir));
    if (!(idx.schema() == schema)) return fail(LumbraError::schema_error("An index exists but the schema does not match."));
    return idx;
  }
  return create_in_dir(dir, std::move(schema), settings);
}

LResult<IndexMeta> Index::load_metas() const {
  auto bytes = inner_->directory.atomic_read(kMetaFile);
  if (!bytes.ok()) return fail(LumbraError(std::move(bytes).error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) {
    log::error("lumbra::index::index", "Meta data is not valid utf8.");
    return fail(LumbraError::data_corruption(kMetaFile, "Meta file does not contain valid utf8 file."));
  }
  auto meta = deserialize_index_meta(text, *inner_->inventory);
  if (!meta.ok())
    return fail(LumbraError::data_corruption(
        kMetaFile, "Meta file cannot be deserialized. " + meta.error().debug() + ". Content: " + quote_text(text)));
  return std::move(meta).value();
}

LResult<tokenizer::TextAnalyzer> Index::tokenizer_for_field(Field field) const {
  if (field >= schema().num_fields()) return fail(LumbraError::invalid_argument("Unknown field id " + std::to_string(field)));
  const FieldEntry& e = schema().get_field_entry(field);
  const std::optional<TextFieldIndexing>* indexing = nullptr;
  if (auto* t = std::get_if<0>(&e.field_type().options)) indexing = &t->indexing;
  else if (auto* j = std::get_if<8>(&e.field_type().options)) indexing = &j->indexing;
  if (!indexing) return fail(LumbraError::schema_error("\"" + e.name() + "\" is not a text field."));
  if (!*indexing) return fail(LumbraError::invalid_argument("No indexing options set for field " + e.debug()));
  auto a = tokenizers().get((*indexing)->tokenizer);
  if (!a) return fail(LumbraError::invalid_argument("No Tokenizer found for field " + e.debug()));
  return std::move(*a);
}

LResult<std::unique_ptr<IndexWriter>> Index::writer(uint64_t memory_budget_bytes) {
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::max<size_t>(1, std::min<uint64_t>(threads, memory_budget_bytes / 15'000'000));
  return writer_with_num_threads(threads, memory_budget_bytes);
}

LResult<std::unique_ptr<IndexWriter>> Index::writer_with_num_threads(size_t num_threads, uint64_t memory_budget_bytes) {
  if (num_threads == 0) return fail(LumbraError::invalid_argument("At least one worker thread is required, got 0"));
  IndexWriterOptions options;
  options.memory_budget_per_thread = memory_budget_bytes / num_threads;
  options.num_worker_threads = num_threads;
  options.num_merge_threads = 4;
  auto lock = inner_->directory.acquire_lock(index_writer_lock());
  if (!lock.ok())
    return fail(LumbraError::lock_failure(std::move(lock).error(),
                                          "Failed to acquire index lock. If you are using a regular directory, this "
                                          "means there is already an `IndexWriter` working on this `Directory`, in "
                                          "this process or in a different process."));
  std::unique_ptr<IndexWriter> w(new IndexWriter(*this, std::move(lock).value(), options));
  // On failure the half-built writer is taken down, which also frees the lock.
  LUMBRA_TRY(w->init());
  return w;
}

SegmentMeta Index::new_segment_meta() const {
  return inner_->inventory->new_segment_meta(SegmentId::generate_random(), 0);
}

LResult<void> Index::save_metas(const IndexMeta& meta) const {
  log::info("lumbra::indexer::segment_updater", "save metas");
  const std::string text = serialize_index_meta(meta);
  LUMBRA_TRY(inner_->directory.sync_directory().map_error(io));
  LUMBRA_TRY(inner_->directory
                 .atomic_write(kMetaFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                 .map_error(io));
  log::debug("lumbra::indexer::segment_updater", "Saved metas " + text);
  return {};
}

ManagedDirectory::LivingFiles Index::living_files() const {
  ManagedDirectory::LivingFiles live{std::string(kMetaFile)};
  for (const SegmentMeta& m : inner_->inventory->all())
    for (auto& p : m.list_files()) live.insert(std::move(p).native());
  return live;
}

// ---- writer ----

namespace {
constexpr const char* kKilledAdd =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";
LumbraError error_in_thread(std::string text) { return LumbraError(LumbraError::ErrorInThread{std::move(text)}); }
}  // namespace

IndexWriter::IndexWriter(Index index, DirectoryLock lock, IndexWriterOptions options)
    : index_(std::move(index)), options_(options), lock_(std::move(lock)) {}

LResult<void> IndexWriter::init() {
  if (options_.memory_budget_per_thread < 15'000'000)
    return fail(LumbraError::invalid_argument("The memory arena in bytes per thread needs to be at least 15000000."));
  if (options_.memory_budget_per_thread >= 4'293'967'295ull)
    return fail(LumbraError::invalid_argument("The memory arena in bytes per thread cannot exceed 4293967295"));
  if (options_.num_worker_threads == 0)
    return fail(LumbraError::invalid_argument("At least one worker thread is required, got 0"));
  // A budget the machine cannot give is no bound: the writer would be killed long before it flushed.
  const uint64_t total_budget = options_.memory_budget_per_thread * options_.num_worker_threads;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0 && total_budget > static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size))
    return fail(LumbraError::invalid_argument("The memory budget (" + std::to_string(total_budget) +
                                              " bytes) is more than the machine's memory (" +
                                              std::to_string(static_cast<uint64_t>(pages) * page_size) + " bytes)."));
  shares_ = share_budget(total_budget, options_.num_worker_threads);
  analyzers_broken_ = !indexer::per_field_analyzers(index_.schema(), index_.tokenizers()).ok();
  auto [tx, rx] = bounded_channel<AddBatch>(kOperationChannelCapacity, shares_.channel_bytes);
  delete_queue_ = std::make_unique<DeleteQueue>();
  LUMBRA_TRY_ASSIGN(IndexMeta meta, index_.load_metas());
  stamper_ = std::make_shared<Stamper>(meta.opstamp);
  committed_opstamp_ = meta.opstamp;
  LUMBRA_TRY_ASSIGN(updater_,
                    SegmentUpdater::create(index_, stamper_, delete_queue_->cursor(), options_.num_merge_threads,
                                           shares_.merge_pages));
  sender_ = std::make_unique<OperationSender>(std::move(tx));
  // A small part of the channel's bound: the sender frees them at its next document.
  spent_docs_ = std::make_shared<SpentDocuments>(shares_.channel_bytes / 8);
  status_ = std::make_shared<IndexWriterStatus>(std::move(rx), options_.num_worker_threads, delete_queue_->cursor());
  chain_ = std::make_shared<StatusChain>();
  for (uint64_t i = 0; i < options_.num_worker_threads; ++i) LUMBRA_TRY(add_indexing_worker());
  return {};
}

std::shared_ptr<IndexWriterStatus> IndexWriter::status() const {
  std::lock_guard lk(status_mu_);
  return status_;
}

LResult<void> IndexWriter::add_indexing_worker() {
  std::shared_ptr<IndexWriterStatus> first = status();
  // Ranked among the threads of the writer, so the first one running takes everything.
  const size_t rank = workers_.size();
  std::thread h;
  const std::string name = "thrd-lumbra-index" + std::to_string(worker_id_);
  try {
    h = std::thread([chain = chain_, first, rank, updater = updater_, spent_docs = spent_docs_,
                     budget = options_.memory_budget_per_thread, shares = shares_, index = index_, name,
                     deletes = delete_queue_.get(),
                     threads = options_.num_worker_threads]() mutable {
      set_current_thread_name(name);
      SpentSegment spent;
      for (std::shared_ptr<IndexWriterStatus> st = std::move(first); st;) {
        std::optional<LumbraError> error;
        if (std::optional<OperationReceiver> rx = st->operation_receiver()) {
          IndexingWorker w{std::move(*rx), WorkerKillGuard(st), updater, st->deletes(), budget, shares.flush_threshold,
                           index, rank, st->loads(), segment_join_bytes(shares.flush_threshold),
                           threads > 1 ? &chain->help() : nullptr, &spent, spent_docs.get(), deletes, threads,
                           shares.fixed_bytes};
          try {
            LResult<void> r = run_indexing_worker(w);
            if (!r.ok()) error = std::move(r).error();
          } catch (...) {
            error = error_in_thread("Any { .. }");
          }
          // Leaving the scope ends the thread's hold on the channel; an undefused guard kills the
          // status, so the documents sent after a failure are refused until the next commit.
        }
        st->finish(std::move(error));
        // The others may be waiting for this channel's end, helping with its write-outs.
        chain->help().update([] {});
        const std::shared_ptr<IndexWriterStatus> done = std::exchange(st, chain->after(*st));
        // The last segment's buffers go once the others' write-outs are done, not before helping
        // with them, and the heap is trimmed once, by the last thread to free: each trim walks
        // every thread's heap, four at once took 15 ms apiece, stalled the threads still writing
        // and then the commit. With documents queued the next segment frees them itself.
        if (!st || !st->has_queued()) {
          if (done->frees_last()) spent.release();
          else spent.free_for_trim_elsewhere();
        }
      }
    });
  } catch (const std::system_error& e) {
    first->kill();
    return fail(LumbraError(IoError::from_os(e.code().value())));
  }
  ++worker_id_;
  workers_.push_back(std::move(h));
  return {};
}

LResult<Opstamp> IndexWriter::add_document(StoredDoc doc) {
  LUMBRA_TRY(check_document(index_.schema(), doc));
  spent_docs_->free_all();
  if (analyzers_broken_.load(std::memory_order_relaxed)) {
    // Every segment would fail to start: refuse here rather than lose the writer. The registry
    // may have been mended since.
    auto a = indexer::per_field_analyzers(index_.schema(), index_.tokenizers());
    if (!a.ok()) return fail(std::move(a).error());
    analyzers_broken_.store(false, std::memory_order_relaxed);
  }
  std::lock_guard lk(order_mu_);
  // Under the order lock: the status and the channel belong to the same side of a prepared commit.
  std::shared_ptr<IndexWriterStatus> st = status();
  const Opstamp stamp = stamper_->stamp();
  const size_t weight = document_weight(doc);
  AddBatch batch;
  batch.push(AddOperation{stamp, std::move(doc)}, weight);
  // Behind a batch not yet taken, the document joins it: one hand-over for several.
  auto join = [](AddBatch& back, AddBatch& b) { return back.absorb(b); };
  if (!st->is_alive() || sender_->send_or_join(std::move(batch), weight, join)) return fail(error_in_thread(kKilledAdd));
  return stamp;
}

Opstamp IndexWriter::delete_term(const Term& term) {
  std::shared_ptr<const query::Weight> weight;
  std::optional<Term> lookup;
  if (term.field() < index_.schema().num_fields()) {
    // A field kept only as a column is matched through the column, not the term dictionary.
    if (index_.schema().get_field_entry(term.field()).is_indexed()) {
      lookup = term;
    } else {
      query::TermQuery q(term, RecordOption::Basic);
      auto w = q.weight(query::EnableScoring::disabled(index_.schema()));
      if (w.ok()) weight = std::move(w).value();
    }
  }
  std::lock_guard lk(order_mu_);
  const Opstamp stamp = stamper_->stamp();
  if (weight || lookup) delete_queue_->push(DeleteOperation{stamp, std::move(weight), std::move(lookup)});
  return stamp;
}

Opstamp IndexWriter::delete_all_documents() {
  std::lock_guard lk(order_mu_);
  // A fresh stamp and a delete of everything before it: documents still on their way to a
  // segment go too, and older queued deletes cannot reach documents added after this call.
  const Opstamp stamp = stamper_->stamp();
  delete_queue_->push(DeleteOperation{stamp, std::make_shared<query::AllWeight>(), std::nullopt});
  updater_->segment_manager().remove_all_segments();
  return stamp;
}

LResult<PreparedCommit> IndexWriter::prepare_commit() {
  log::info(kTarget, "Preparing commit");
  // The threads of an earlier prepared commit finish first: this one promises their documents too.
  LUMBRA_TRY(join_retired());
  Opstamp stamp;
  {
    std::lock_guard order(order_mu_);
    // The stamp and the channel swap happen together: every document before the stamp is in the
    // old channel, every later one in the new.
    stamp = stamper_->stamp();
    updater_->hold_merges_at(stamp);
    auto [tx, rx] = bounded_channel<AddBatch>(kOperationChannelCapacity, shares_.channel_bytes);
    // Dropping the old sender ends the old channel once the workers have drained it.
    *sender_ = std::move(tx);
    auto next = std::make_shared<IndexWriterStatus>(std::move(rx), options_.num_worker_threads, delete_queue_->cursor());
    std::lock_guard lk(status_mu_);
    // Every thread goes on to the new channel once done with the old, a failed one too: the writer
    // keeps its thread count, so documents sent after a reported failure are still indexed.
    chain_->append(status_, next);
    retired_ = std::move(status_);
    status_ = std::move(next);
  }
  log::info(kTarget, "Prepared commit " + std::to_string(stamp));
  return PreparedCommit(*this, stamp);
}

bool IndexWriter::retired_done() {
  if (!retired_) return true;
  if (!retired_->finished()) return false;
  // Dropped now, not at the next commit: it holds its delete cursor. A failure stays for
  // join_retired to report.
  if (retired_->wait_finished().ok()) retired_.reset();
  return true;
}

LResult<void> IndexWriter::join_retired() {
  if (!retired_) return {};
  LResult<void> r = retired_->wait_finished();
  retired_.reset();
  // Its last documents were given back with no sender left to free them.
  spent_docs_->free_all();
  return r;
}

bool PreparedCommit::flushed() const { return writer_->retired_done(); }

LResult<void> PreparedCommit::wait_flushed() { return writer_->join_retired(); }

LResult<Opstamp> PreparedCommit::commit() && {
  LUMBRA_TRY(wait_flushed());
  return std::move(*this).start_commit().wait();
}

FutureResult<Opstamp> PreparedCommit::start_commit() && {
  log::info("lumbra::indexer::prepared_commit", "committing " + std::to_string(opstamp_));
  return writer_->updater_->schedule_commit(opstamp_, std::move(payload_));
}

LResult<Opstamp> IndexWriter::commit(std::optional<std::string> payload) {
  LUMBRA_TRY_ASSIGN(PreparedCommit prepared, prepare_commit());
  if (payload) prepared.set_payload(std::move(*payload));
  return std::move(prepared).commit();
}

FutureResult<std::optional<SegmentMeta>> IndexWriter::merge(const std::vector<SegmentId>& ids) {
  if (ids.empty())
    return FutureResult<std::optional<SegmentMeta>>::failed(LumbraError::invalid_argument("Segment_ids cannot be empty."));
  return updater_->start_merge(updater_->make_merge_operation(ids));
}

void IndexWriter::wait_merging_threads() { updater_->wait_merging_threads(); }

LResult<Opstamp> IndexWriter::merge_all() {
  LUMBRA_TRY_ASSIGN(Opstamp stamp, commit());
  wait_merging_threads();
  std::vector<SegmentMeta> metas = updater_->segment_manager().committed_metas();
  if (metas.empty() || (metas.size() == 1 && !metas[0].has_deletes())) return stamp;
  std::vector<SegmentId> ids;
  for (const SegmentMeta& m : metas) ids.push_back(m.id());
  LUMBRA_TRY(merge(ids).wait());
  return stamp;
}

void IndexWriter::set_merge_gate(std::function<void()> gate) { updater_->set_merge_gate(std::move(gate)); }
void IndexWriter::set_commit_gate(std::function<LResult<void>()> gate) { updater_->set_commit_gate(std::move(gate)); }

void IndexWriter::set_merge_policy(std::shared_ptr<const indexer::MergePolicy> policy) {
  updater_->set_merge_policy(std::move(policy));
}

FutureResult<GarbageCollectionResult> IndexWriter::garbage_collect_files() { return updater_->schedule_garbage_collect(); }

void IndexWriter::shutdown() {
  // From here on the workers drop what they hold and what the channel still carries.
  if (updater_) updater_->kill();
  sender_.reset();
  if (chain_) chain_->close();
  for (std::thread& h : workers_)
    if (h.joinable()) h.join();
  workers_.clear();
  retired_.reset();
  if (updater_) updater_->shutdown();
}

IndexWriter::~IndexWriter() { shutdown(); }

}  // namespace lumbra::index
