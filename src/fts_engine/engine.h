// The process's one handle on the main full-text index: its schema and fields, the shared reader
// the searches use, and the client side of the index actor (the only writer). The handle exists
// from start-up on and becomes ready once, when the engine opens; before that every write
// answers "FTS_ENGINE_NOT_INITIALIZED".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fts_engine/actor.h"
#include "fts_engine/actor_status.h"
#include "fts_engine/barrier.h"
#include "fts_engine/verify.h"
#include "lumbra/src/core/executor.h"
#include "lumbra/src/index/index.h"
#include "support/result.h"

namespace tessaro_lib::fts_engine {

// The main index's schema; the engine numbers the fields in this order (dir_id is 0, size 7).
struct FileIndexFields {
  lumbra::Schema schema;
  lumbra::Field dir_id = 0, file_id = 0, name = 0, path = 0, content = 0, content_en = 0, modified_time = 0, size = 0;
};
FileIndexFields build_file_schema();

// The engine document of one file: with its text (content_en only when the text holds two ASCII
// letters) or, without text, its metadata alone.
lumbra::StoredDoc build_content_document(const FileIndexFields& f, std::int64_t dir_id, std::uint32_t file_id,
                                         const std::string& name, const std::string& path, std::uint64_t modified_time,
                                         std::uint64_t size, const std::string& content);
lumbra::StoredDoc build_metadata_document(const FileIndexFields& f, std::int64_t dir_id, std::uint32_t file_id,
                                          const std::string& name, const std::string& path,
                                          std::uint64_t modified_time, std::uint64_t size);

// The Commit client's error; `kind` says where it failed.
struct ActorCallError {
  enum class Kind : std::uint8_t { SendFailed = 0, EngineError = 1, RecvFailed = 2 };
  std::string message;
  Kind kind = Kind::SendFailed;
};

struct EngineOptions {
  // Registers the application's analyzers ("kroft_analyzer", "ngram") on the index.
  std::function<void(lumbra::tokenizer::TokenizerManager&)> register_analyzers;
  // The index-write freeze depth; writes that check it are refused while it is above 0.
  std::function<std::uint64_t()> write_freeze_depth;
  ActorOptions actor;
  // What mends a damage met while the index is open (the move aside and the rebuild); it runs on
  // a thread of its own. The first open's is kept for every replacement index.
  std::function<void()> on_damage;
  // Asked at the first open when the directory holds no index: how many files the database holds
  // as indexed. Above 0 the index was lost (deleted, or a backup restored without it), and the
  // open reports it as damage to mend by a rebuild, not as a new empty index.
  std::function<std::uint64_t()> indexed_files;
  // Threads a search spreads its per-segment collection over; below 2 it runs on the caller's.
  std::size_t search_threads = default_search_threads();
  static std::size_t default_search_threads();
};

// `threads` search threads, or the caller's thread alone below 2.
lumbra::LResult<lumbra::core::Executor> make_search_threads(std::size_t threads);

// Damage of the index found when it opened or while it was open, and its repair: the damaged
// directory moved aside (kept until the new index is complete) and a new one rebuilt from the
// database.
struct IndexRepairState {
  std::string damage;                  // the engine's error, naming the file; empty: none found
  std::filesystem::path aside;         // where the damaged index went; empty: not moved
  std::string repair_error;            // the move or the new index failed
  bool rebuilding = false;             // replaced, and the queue of every row has not drained yet
  bool mended = false;                 // the damaged index was replaced by a new one
  bool while_open = false;             // the damage was met by a read, merge or commit of the open index
};

// The damage text's code when the index is missing but the database says files were indexed.
inline constexpr const char* kIndexMissing = "FTS_INDEX_MISSING";

// Whether an engine error means the index's own files are damaged (a cut or changed file, a
// missing segment, an unreadable meta file), not another schema, a lock or a permission.
bool is_index_damage(const lumbra::LumbraError& e);

class FtsEngineHandle final : public IndexActor {
 public:
  static constexpr const char* kManagedKind = "fts_engine_handle";

  FtsEngineHandle();
  ~FtsEngineHandle() override;
  FtsEngineHandle(const FtsEngineHandle&) = delete;
  FtsEngineHandle& operator=(const FtsEngineHandle&) = delete;

  // Opens or creates the index in `dir` (refusing one of another schema, which stays untouched),
  // starts the actor and makes the handle ready. Once ready, later calls change nothing.
  support::Status open_engine(const std::filesystem::path& dir, EngineOptions options);
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // After an open that failed on damage, or a damage met while open: the directory moves aside as
  // "<dir>.damaged-<unix time>" and a new, empty index opens in its place with the first open's
  // options. An open index's actor first drops its writer and refuses writes from then on.
  // Answers the aside path; refused when no damage is known or it was mended already.
  // `before_open` runs once the damaged directory is gone and before the new index appears.
  support::Result<std::filesystem::path> replace_damaged_index(const std::function<void()>& before_open = {});
  // A damage of the open index's files (a read, merge, commit or the verification refused one):
  // recorded once until mended, logged, and the damage handler runs on a thread of its own.
  // Errors that are no damage (see is_index_damage) change nothing; true when recorded.
  // A search that meets the damage reports it too, hence const: the record is the handle's own.
  bool report_damage(const lumbra::LumbraError& e) const;
  bool report_damage(std::string text) const;
  // One pass of the open index's verification (see IndexVerifier); a damage found is reported.
  IndexVerifier::Pass verify_files(std::uint64_t byte_budget);
  // A search failed in the engine: the next verification comes sooner (it tells damage from
  // other failures). The count of them.
  void note_read_error() const { read_errors_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t read_errors() const { return read_errors_.load(std::memory_order_relaxed); }
  IndexRepairState repair_state() const;
  // Every row was queued again for the replacement index (finish_repair ends it).
  void mark_rebuild_queued();
  // The new index is complete: the aside copy goes.
  void finish_repair();

  // ---- readers (ready handles only; null otherwise) ----
  const FileIndexFields* fields() const;
  const lumbra::index::Index* index() const;
  std::shared_ptr<lumbra::index::IndexReader> reader() const;
  // The snapshot a search reads. Null also once a file the searches read failed its check (one
  // written to since it was opened is checked again here, before the search reads it), until
  // the index is replaced: a damaged file is never served.
  std::shared_ptr<const lumbra::index::Searcher> searcher() const;
  // The searches' threads (the caller's alone before the engine is ready).
  const lumbra::core::Executor& search_threads() const;
  std::shared_ptr<FtsActorStatusStore> status() const;
  // Requests on the actor's channel: a batch of writes counts as one.
  std::size_t channel_len() const;

  // ---- writers (through the actor) ----
  // Commit; the commit thread skips the freeze check.
  lumbra::Result<lumbra::Opstamp, ActorCallError> send_commit(bool skip_freeze_check);
  // Removes every document (durable at the next commit); the writer's last committed opstamp.
  support::Result<std::uint64_t> request_delete_all();
  support::Status send_upsert(std::uint32_t file_id, lumbra::StoredDoc doc, FtsWriteOpDetail detail,
                              std::optional<WriteGuardCheck> guard);
  struct Upsert {
    std::uint32_t file_id = 0;
    lumbra::StoredDoc doc;
    FtsWriteOpDetail detail;
    std::optional<WriteGuardCheck> guard;
  };
  // The writes go in one request, before the first answer is awaited: the actor works through
  // them back to back, taking nothing else between them. One status per write, in their order.
  std::vector<support::Status> send_upserts(std::vector<Upsert> writes);
  support::Status delete_by_file_id(std::uint32_t file_id, std::optional<FtsWriteOpDetail> detail,
                                    std::optional<DeleteTiming> timing);
  support::Result<MaintenanceOutcome> request_segment_maintenance(std::string segment_id);
  // One merge of small segments (the actor refuses while a batch is uncommitted).
  support::Result<MaintenanceOutcome> request_compaction();
  // "FTS_ACTOR_UNAVAILABLE|message", recorded as an adapter event.
  std::string record_failed_write(FtsWriteOp op, FtsWriteStage stage, FtsWriteOpDetail detail,
                                  const std::string& message);
  // "INDEX_WRITE_FROZEN" while the freeze is held (a rejected event is recorded).
  support::Status reject_if_write_frozen(FtsWriteOp op, const FtsWriteOpDetail& detail);

  // ---- the walk's barrier ----
  bool initialized() const override { return ready(); }
  support::Status barrier() override;
  // Writes already sent are answered by the actor whatever the freeze; nothing waits on it here.
  void fail_frozen_writes() override {}

 private:
  struct Engine;
  Engine* engine() const { return current_.load(std::memory_order_acquire); }
  support::Result<MaintenanceOutcome> ask_for_merge(
      const std::function<FtsActorRequest(Reply<lumbra::LResult<MaintenanceOutcome>>)>& make);
  std::mutex open_mu_;
  std::filesystem::path dir_;
  std::optional<EngineOptions> options_;  // of the first open, for a replacement index
  bool open_found_damage_ = false;
  bool current_retired_ = false;  // the current engine's actor was retired on damage
  mutable std::mutex repair_mu_;
  mutable IndexRepairState repair_;
  std::vector<std::filesystem::path> earlier_asides_;  // copies of damage met again during a rebuild
  std::function<void()> damage_handler_;  // the first open's on_damage
  std::mutex verify_mu_;
  IndexVerifier verifier_;
  std::atomic<bool> ready_{false};
  mutable std::atomic<bool> damaged_{false};  // a file of the current engine failed its check
  mutable std::atomic<std::uint64_t> read_errors_{0};
  std::atomic<Engine*> current_{nullptr};
  // Every engine opened, the retired ones included: callers may still hold their fields, reader
  // or threads. Last, so that their actors stop before the rest goes.
  std::vector<std::unique_ptr<Engine>> engines_;
};

}  // namespace tessaro_lib::fts_engine
