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
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/src/indexer/segment_writer.h"
#include "lumbra/src/reader/segment_reader.h"
#include "lumbra/src/schema/term.h"
#include "lumbra/src/tokenizer/tokenizer.h"

namespace lumbra::index {

inline constexpr const char* kMetaFile = "meta.json";

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
  friend bool operator==(const DocAddress&, const DocAddress&) = default;
};

class IndexWriter;
class IndexReader;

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
  LResult<std::shared_ptr<IndexReader>> reader() const;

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

// A consistent view of one commit's segments.
class Searcher {
 public:
  const std::vector<std::shared_ptr<reader::SegmentReader>>& segment_readers() const { return segments_; }
  const reader::SegmentReader& segment_reader(uint32_t ord) const { return *segments_.at(ord); }
  const Schema& schema() const { return schema_; }
  Opstamp opstamp() const { return opstamp_; }
  uint64_t num_docs() const;
  // Documents holding the term, deleted ones included.
  LResult<uint64_t> doc_freq(const Term& term) const;
  LResult<StoredDoc> doc(DocAddress addr) const;
  // Alive documents of every segment holding the term, in (segment, doc) order.
  LResult<std::vector<DocAddress>> term_docs(const Term& term) const;

 private:
  friend class IndexReader;
  Schema schema_;
  Opstamp opstamp_ = 0;
  std::vector<std::shared_ptr<reader::SegmentReader>> segments_;
  std::vector<StoreReader> stores_;
};

// Holds the current searcher; reload() swaps in the last commit (segments already open are kept).
class IndexReader {
 public:
  std::shared_ptr<const Searcher> searcher() const;
  LResult<void> reload();

 private:
  friend class Index;
  explicit IndexReader(Index index) : index_(std::move(index)) {}
  Index index_;
  mutable std::mutex mu_;
  std::shared_ptr<const Searcher> current_;
};

}  // namespace lumbra::index
