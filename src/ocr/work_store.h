// The OCR work store as the runtime sees it: the scheduling pass (registration, native-text
// assessment, projection requeue), choosing the next file, reading its units and storing their
// results, every per-file write fenced on the file's version.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ocr/access.h"
#include "ocr/runtime/runtime.h"
#include "ocr/source_access.h"
#include "ocr/source_cache.h"
#include "ocr/store.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::ocr::work {

using WithConnection = store::LendConnection;
// The text the full-text index holds for a file as it is stored.
using NativeText = store::StoredText;

struct OcrWorkItem {
  std::int64_t file_id = 0;
  std::string path;
  std::string extension;
  std::int64_t file_version = 0;
};

// At most 7 files to recognise: class 1 first; class 2 only while no class-1 file waits or is in flight.
support::Result<std::vector<OcrWorkItem>> next_batch(support::sqlite::Connection& conn,
                                                     const std::string& processing_version, bool class_one_in_flight);

// One batch of 256 of the passes over files (registration) and documents (projection under the
// current epoch); false once the pass is complete.
support::Result<bool> run_registration_pass(support::sqlite::Connection& conn);
support::Result<bool> run_projection_pass(support::sqlite::Connection& conn);

// What the scheduling pass needs beside the database.
struct PassDeps {
  access::TermProbe probe;                                  // the assessment's term probe
  std::function<bool(std::string_view)> is_busy;            // database contention
  std::function<bool()> index_healthy;                      // the full-text index serves
  std::function<std::int64_t()> claims_paused_until;        // the full-text claims' pause (Unix s)
  std::function<void()> wake_fts;                           // the full-text daemon's work notification
};
using runtime::PassOutcome;

// True when the full-text side has no unfinished work: no native task active or in flight, the
// index healthy and its claims not paused.
support::Result<bool> fts_quiet(support::sqlite::Connection& conn, const PassDeps& deps, std::int64_t now);
// The scheduling pass: registration and projection passes, native-text assessment, publication
// of staged projections the index already holds, and the projection hand-off (at most 100 a
// pass, 200 in flight). Recognition may start only when nothing of that is outstanding and the
// full-text side is quiet.
support::Result<PassOutcome> schedule_pass(support::sqlite::Connection& conn, const NativeText& native,
                                           const PassDeps& deps, std::int64_t now);

inline constexpr std::uint64_t kSourceByteBudget = 200ull * 1024 * 1024;

// Brings a file's stored unit rows in line with its enumeration: rows of units no longer listed
// are deleted, moved units get their new position, location and anchor; nothing else is written.
support::Status reconcile_units(support::sqlite::Connection& conn, std::int64_t file_id,
                                const std::vector<OcrUnit>& units);
// Units already stored (recognised, failed) of an enumeration, from the stored (source id, has
// error) rows; a failed unit at or after `resume` is tried again and not counted.
std::pair<std::uint64_t, std::uint64_t> count_progress(const std::vector<OcrUnit>& units,
                                                       const std::vector<std::pair<std::string, bool>>& stored,
                                                       std::size_t resume);

struct FilePlan;

class DbWorkStore final : public runtime::WorkStore {
 public:
  DbWorkStore(WithConnection with_conn, NativeText native, SourceAccess access, PassDeps deps = {});
  support::Result<runtime::PassOutcome> run_pass() override;
  support::Result<bool> search_updates_settled() override;
  support::Result<std::optional<runtime::WorkFile>> take_next_file(const std::vector<std::int64_t>& in_flight,
                                                                   const support::CancellationToken& cancel) override;
  support::Result<std::optional<std::size_t>> reserve_next_unit(const runtime::WorkFile& file,
                                                                std::size_t from) override;
  support::Result<image::RgbImage> decode_unit(const runtime::WorkFile& file, std::size_t unit) override;
  support::Result<bool> settle_unit(const runtime::WorkFile& file, std::size_t unit,
                                    const support::Result<paddle::RecognizeOutcome>& result) override;
  support::Status finish_file(const runtime::WorkFile& file) override;
  void park_file(const runtime::WorkFile& file, std::size_t next_unit) override;
  void release_file(const runtime::WorkFile& file) override;
  void clear_cache() override;
  std::optional<std::chrono::milliseconds> parked_expiry_in() override;

  source_cache::SourceCache& cache() { return cache_; }

 private:
  std::shared_ptr<FilePlan> plan_of(std::int64_t file_id);
  std::shared_ptr<FilePlan> drop_plan(std::int64_t file_id);

  WithConnection with_conn_;
  NativeText native_;
  SourceAccess access_;
  PassDeps deps_;
  std::mutex plans_mu_;
  std::map<std::int64_t, std::shared_ptr<FilePlan>> plans_;  // the files in flight
  source_cache::SourceCache cache_;
};

}  // namespace tessaro_lib::ocr::work
