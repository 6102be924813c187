// The index handle over a directory, its writer (operation stamps, delete queue, commits and
// garbage collection, merges) and its reader (searcher snapshots swapped on reload).
#pragma once

#include <set>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/core/search.h"
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/common/future_result.h"
#include "lumbra/src/index/operation_channel.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/src/index/searcher_generation.h"
#include "lumbra/src/index/warming.h"
#include "lumbra/src/store/stored_doc.h"
#include "lumbra/src/reader/segment_reader.h"
#include "lumbra/src/schema/term.h"
#include "lumbra/src/tokenizer/tokenizer.h"

namespace lumbra::index {

inline constexpr const char* kMetaFile = "meta.json";

// The address a search returns: segment ordinal within one searcher, document id within it.
using DocAddress = collector::DocAddress;

class IndexWriter;
class IndexReader;
class IndexReaderBuilder;

class Index {
 public:
  // Fails with IndexAlreadyExists when the directory already holds a meta file.
  static LResult<Index> create_in_dir(const Path& dir, Schema schema, IndexSettings settings = {});
  static LResult<Index> open_in_dir(const Path& dir);
  static LResult<Index> open_or_create(const Path& dir, Schema schema, IndexSettings settings = {});

  const Schema& schema() const { return inner_->schema; }
  const IndexSettings& settings() const { return inner_->settings; }
  tokenizer::TokenizerManager& tokenizers() const { return inner_->tokenizers; }
  // The analyzers fast text and JSON fields name; the same built-ins as tokenizers() to begin with.
  tokenizer::TokenizerManager& fast_field_tokenizers() const { return inner_->fast_field_tokenizers; }
  const ManagedDirectory& directory() const { return inner_->directory; }
  // The analyzer of a text or JSON field, from the index's registry.
  LResult<tokenizer::TextAnalyzer> tokenizer_for_field(Field field) const;
  // The last commit as the meta file has it.
  LResult<IndexMeta> load_metas() const;
  // Takes the writer lock; one writer per index at a time. The budget is shared by the indexing
  // threads (at least 15,000,000 bytes each); writer() uses up to 8 of them.
  LResult<std::unique_ptr<IndexWriter>> writer(uint64_t memory_budget_bytes);
  LResult<std::unique_ptr<IndexWriter>> writer_with_num_threads(size_t num_threads, uint64_t memory_budget_bytes);
  // A reader with the manual reload policy, no warmers and default settings.
  LResult<std::shared_ptr<IndexReader>> reader() const;
  IndexReaderBuilder reader_builder() const;

  // A fresh segment with no documents, tracked so that garbage collection keeps its files.
  SegmentMeta new_segment_meta() const;
  // Writes the meta file (directory synced first, then an atomic write).
  LResult<void> save_metas(const IndexMeta& meta) const;
  // The meta file and the files of every segment meta still held anywhere in the process.
  ManagedDirectory::LivingFiles living_files() const;

 private:
  struct Inner {
    ManagedDirectory directory;
    Schema schema;
    IndexSettings settings;
    mutable tokenizer::TokenizerManager tokenizers;
    std::shared_ptr<SegmentMetaInventory> inventory;
    mutable tokenizer::TokenizerManager fast_field_tokenizers = tokenizer::TokenizerManager::with_defaults();
  };
  explicit Index(std::shared_ptr<Inner> i) : inner_(std::move(i)) {}
  friend class IndexWriter;
  friend class IndexReader;
  std::shared_ptr<Inner> inner_;
};

// Hands out operation stamps: every add, delete and commit takes the next one.
class Stamper {
 public:
  explicit Stamper(Opstamp start) : next_(start) {}
  Opstamp stamp() { return next_.fetch_add(1); }
  Opstamp peek() const { return next_.load(); }
  void revert(Opstamp to) { next_.store(to); }

 private:
  std::atomic<Opstamp> next_;
};

class SegmentUpdater;
class IndexWriterStatus;
class StatusChain;
class DeleteQueue;
class IndexWriter;
class AddBatch;
class SpentDocuments;

// A commit whose opstamp is fixed: it holds every operation stamped before it and none after.
// The indexing threads that held its documents finish their segments in the background while
// the writer goes on taking documents for the next commit; commit() waits for them and makes
// the commit durable. Dropped unapplied, its documents go with the next commit.
class PreparedCommit {
 public:
  Opstamp opstamp() const { return opstamp_; }
  void set_payload(std::string payload) { payload_ = std::move(payload); }
  // True once those threads are done, without waiting.
  bool flushed() const;
  // Waits for them; the error of one that failed (its documents are lost).
  LResult<void> wait_flushed();
  LResult<Opstamp> commit() &&;
  // commit() without the wait for it to become durable: the writer takes documents for the next
  // commit meanwhile. Only after wait_flushed() succeeded.
  FutureResult<Opstamp> start_commit() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter& w, Opstamp stamp) : writer_(&w), opstamp_(stamp) {}
  IndexWriter* writer_;
  std::optional<std::string> payload_;
  Opstamp opstamp_;
};

// How the writer's memory budget is shared. Documents waiting for an indexing thread hold their
// text too, so the channel is bounded by their bytes as well as by their count; each thread
// flushes its segment early enough that writing it out (the sorted term list, the serializer's
// buffers) and the allocator's slack stay within its share.
struct BudgetShares {
  uint64_t channel_bytes = 0;    // documents in the channel
  uint64_t flush_threshold = 0;  // a thread's share, for its segment and for writing it out
  uint64_t fixed_bytes = 0;      // a thread's part of what the process holds beside the segments
  uint64_t merge_pages = 0;      // the inputs' pages a merge keeps mapped
};

struct IndexWriterOptions {
  uint64_t memory_budget_per_thread = 0;
  uint64_t num_worker_threads = 0;
  uint64_t num_merge_threads = 4;
};

// The one writer of an index. Documents go through a bounded channel to the indexing threads
// ("thrd-lumbra-index{}"); deletes wait in the delete queue; the segment updater turns the work
// into commits and runs merges on its own threads.
// add_document, delete_term, delete_all_documents and garbage_collect_files may be called from
// many threads at once; the other operations need the caller's exclusive access.
class IndexWriter {
 public:
  ~IndexWriter();
  // Returns the document's opstamp. A document the schema refuses is not sent and fails here.
  LResult<Opstamp> add_document(StoredDoc doc);
  // Deletes the documents holding the term that were added before this call.
  Opstamp delete_term(const Term& term);
  // Drops every document added before this call and every committed one; nothing reaches the
  // meta file before the next commit. Deletes queued earlier cannot touch later documents.
  Opstamp delete_all_documents();
  // Takes the commit's opstamp and hands the documents before it to the indexing threads'
  // final segments; fresh threads take the documents after it at once.
  LResult<PreparedCommit> prepare_commit();
  LResult<Opstamp> commit(std::optional<std::string> payload = std::nullopt);
  // Merges the given segments (all committed or all uncommitted) on a merge thread.
  FutureResult<std::optional<SegmentMeta>> merge(const std::vector<SegmentId>& ids);
  // Commits, waits for running merges, then merges every committed segment into one (deleted
  // documents are dropped); returns the commit's opstamp.
  LResult<Opstamp> merge_all();
  // Returns once no merge is queued or running.
  void wait_merging_threads();
  // Asked after every new segment, commit and merge for groups to merge (LogMergePolicy by default).
  void set_merge_policy(std::shared_ptr<const indexer::MergePolicy> policy);
  // See SegmentUpdater::set_merge_gate.
  void set_merge_gate(std::function<void()> gate);
  // See SegmentUpdater::set_commit_gate.
  void set_commit_gate(std::function<LResult<void>()> gate);
  // Removes the files no segment in use needs (those of live searchers are kept).
  FutureResult<GarbageCollectionResult> garbage_collect_files();
  Opstamp committed_opstamp() const { return committed_opstamp_; }
  const IndexWriterOptions& options() const { return options_; }

 private:
  friend class Index;
  friend class PreparedCommit;
  IndexWriter(Index index, DirectoryLock lock, IndexWriterOptions options);
  LResult<void> init();
  LResult<void> add_indexing_worker();
  bool retired_done();
  LResult<void> join_retired();
  std::shared_ptr<IndexWriterStatus> status() const;
  void shutdown();

  Index index_;
  IndexWriterOptions options_;
  std::unique_ptr<Sender<AddBatch>> sender_;
  std::shared_ptr<SpentDocuments> spent_docs_;
  std::vector<std::thread> workers_;
  std::shared_ptr<StatusChain> chain_;
  // The channel of the last prepared commit, whose segments the threads are finishing.
  std::shared_ptr<IndexWriterStatus> retired_;
  mutable std::mutex status_mu_;
  std::shared_ptr<IndexWriterStatus> status_;
  std::shared_ptr<SegmentUpdater> updater_;
  std::unique_ptr<DeleteQueue> delete_queue_;
  std::shared_ptr<Stamper> stamper_;
  // Taking a stamp and queueing its operation happen together, so the channel and the delete
  // queue hold operations in stamp order.
  std::mutex order_mu_;
  DirectoryLock lock_;
  uint64_t worker_id_ = 0;
  std::atomic<bool> analyzers_broken_{false};
  Opstamp committed_opstamp_ = 0;
  BudgetShares shares_;
};

enum class ReloadPolicy { Manual = 0, OnCommitWithDelay = 1 };

// A consistent view of one commit's segments. Immutable; keeps its segments' files open (and,
// within this process, out of garbage collection) for as long as it is held.
class Searcher final : public query::StatisticsProvider {
 public:
  const std::vector<std::shared_ptr<reader::SegmentReader>>& segment_readers() const { return segments_; }
  // ord must come from this searcher.
  const reader::SegmentReader& segment_reader(uint32_t ord) const { return *segments_.at(ord); }
  const Schema& schema() const { return schema_; }
  const Index& index() const { return index_; }
  const SearcherGeneration& generation() const { return *generation_; }
  // The opstamp of the commit the snapshot was taken from.
  Opstamp opstamp() const { return opstamp_; }
  // Alive documents.
  uint64_t num_docs() const;
  // Scoring statistics: deleted documents are included.
  LResult<uint64_t> total_num_tokens(Field field) const override;
  LResult<uint64_t> total_num_docs() const override;
  LResult<uint64_t> doc_freq(const Term& term) const override;
  // The core's tables, built once per field and average for all of this searcher's searches.
  std::shared_ptr<const query::NormTable> norm_table(Field field, float average) const override {
    return core_.norm_table(field, average);
  }

  LResult<StoredDoc> doc(DocAddress addr) const;
  const StoreReader& store_reader(uint32_t ord) const { return stores_.at(ord); }
  // Alive documents of every segment holding the term, in (segment, doc) order.
  LResult<std::vector<DocAddress>> term_docs(const Term& term) const;

  // Runs on the calling thread, one segment after another.
  template <class C>
  LResult<typename C::fruit_type> search(const query::Query& q, const C& collector) const {
    return core_.search(q, collector);
  }
  LResult<uint64_t> count(const query::Query& q) const { return core_.count(q); }
  LResult<query::Explanation> explain(const query::Query& q, DocAddress addr) const;
  // The per-segment views queries run on.
  const core::SegmentSearcher& segment_searcher() const { return core_; }

 private:
  friend class IndexReader;
  Searcher(Index index, Opstamp opstamp, std::vector<std::shared_ptr<reader::SegmentReader>> segments,
           std::vector<StoreReader> stores, std::shared_ptr<const SearcherGeneration> generation);
  Schema schema_;
  Index index_;
  Opstamp opstamp_ = 0;
  std::vector<std::shared_ptr<reader::SegmentReader>> segments_;
  std::vector<StoreReader> stores_;
  std::shared_ptr<const SearcherGeneration> generation_;
  core::SegmentSearcher core_;
};

class IndexReaderBuilder;

// Holds the current searcher. Cheap to copy: copies share the reader and its reload
// registration, which ends with the last copy.
class IndexReader {
 public:
  // Never blocks, also while a reload runs.
  std::shared_ptr<const Searcher> searcher() const;
  // Builds a searcher of the last commit (warmed) and makes it current; on failure the previous
  // one stays. Segments already open are reused.
  LResult<void> reload() const;
  ReloadPolicy reload_policy() const;
  WarmingState& warming_state() const;

 private:
  friend class IndexReaderBuilder;
  struct Inner;
  IndexReader(std::shared_ptr<Inner> inner, WatchHandle watch) : inner_(std::move(inner)), watch_(std::move(watch)) {}
  static LResult<std::shared_ptr<const Searcher>> create_searcher(Inner& inner);
  static LResult<void> reload(Inner& inner);
  std::shared_ptr<Inner> inner_;
  WatchHandle watch_;
};

class IndexReaderBuilder {
 public:
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}
  IndexReaderBuilder& reload_policy(ReloadPolicy p) {
    reload_policy_ = p;
    return *this;
  }
  // Held weakly: a warmer whose owner released it is dropped at the next warming.
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> w) {
    warmers_ = std::move(w);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(uint64_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
    doc_store_cache_num_blocks_ = n;
    return *this;
  }
  // Builds and warms the first searcher; under OnCommitWithDelay the reader then reloads by
  // itself shortly after "meta.json" changes (also when another process commits).
  LResult<IndexReader> try_into() const;

 private:
  Index index_;
  ReloadPolicy reload_policy_ = ReloadPolicy::OnCommitWithDelay;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  uint64_t num_warming_threads_ = 1;
  size_t doc_store_cache_num_blocks_ = kDefaultDocStoreCacheBlocks;
};

}  // namespace lumbra::index
