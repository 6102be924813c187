// The index handle over a directory, its writer (operation stamps, delete queue, commits and
// garbage collection, merges) and its reader (searcher snapshots swapped on reload).
#pragma once

#include <set>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/core/search.h"
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/src/index/searcher_generation.h"
#include "lumbra/src/index/warming.h"
#include "lumbra/src/indexer/segment_writer.h"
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

 private:
  struct Inner {
    ManagedDirectory directory;
    Schema schema;
    IndexSettings settings;
    mutable tokenizer::TokenizerManager tokenizers;
    std::shared_ptr<SegmentMetaInventory> inventory;
  };
  explicit Index(std::shared_ptr<Inner> i) : inner_(std::move(i)) {}
  friend class IndexWriter;
  friend class IndexReader;
  std::shared_ptr<Inner> inner_;
};

// Opstamps only move forward; each operation gets the next one.
class Stamper {
 public:
  explicit Stamper(Opstamp start) : next_(start) {}
  Opstamp stamp() { return next_.fetch_add(1); }
  Opstamp peek() const { return next_.load(); }

 private:
  std::atomic<Opstamp> next_;
};

class IndexWriter {
 public:
  ~IndexWriter();
  // Thread-safe. Returns the document's opstamp.
  LResult<Opstamp> add_document(const StoredDoc& doc);
  // Deletes the documents holding the term that were added before this call.
  Opstamp delete_term(const Term& term);
  // Drops every document and every pending delete; the stamper keeps going forward.
  Opstamp delete_all_documents();
  LResult<Opstamp> commit(std::optional<std::string> payload = std::nullopt);
  // Commits, then merges every committed segment into one (deleted documents are dropped) and
  // commits that; the merged index answers as before.
  LResult<Opstamp> merge_all();
  // Asked after every commit for groups of committed segments to merge (LogMergePolicy by default);
  // the merges run in the committing thread and are committed with a fresh stamp.
  void set_merge_policy(std::shared_ptr<const indexer::MergePolicy> policy);
  // Keeps only the files the last commit uses.
  LResult<GarbageCollectionResult> garbage_collect_files();
  size_t num_pending_docs() const;

 private:
  friend class Index;
  struct Pending {
    SegmentMeta meta;
    std::vector<Opstamp> doc_opstamps;
  };
  struct DeleteOp {
    Opstamp opstamp;
    Term term;
  };
  // One segment being built; callers on different slots index in parallel.
  struct Slot {
    std::mutex mu;
    std::unique_ptr<indexer::SegmentWriter> writer;
    std::vector<Opstamp> opstamps;
  };
  IndexWriter(Index index, DirectoryLock lock, IndexMeta meta, size_t threads, uint64_t budget_per_thread);
  // Needs the slot's lock; takes mu_ to hand the segment on.
  LResult<void> finish_slot(Slot& slot);
  LResult<std::vector<SegmentMeta>> apply_deletes_locked(Opstamp commit_stamp);
  LResult<void> write_meta_locked(Opstamp stamp, const std::optional<std::string>& payload);
  // Replaces the committed segments `ids` by their merge and commits that (mu_ held).
  LResult<Opstamp> merge_locked(const std::vector<SegmentId>& ids);
  void collect_locked();
  std::set<Path> live_files_locked() const;

  Index index_;
  DirectoryLock lock_;
  uint64_t budget_;
  // Lock order: slots (in index order) before mu_.
  mutable std::mutex mu_;
  Stamper stamper_;
  std::vector<SegmentMeta> committed_;
  std::vector<Pending> pending_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<size_t> next_slot_{0};
  std::vector<DeleteOp> deletes_;
  std::optional<std::string> payload_;
  std::shared_ptr<const indexer::MergePolicy> policy_ = std::make_shared<indexer::LogMergePolicy>();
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
