#include "scanner/indexer/task_selection.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "database/database.h"
#include "db_ops/files.h"
#include "support/log.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::indexer {

namespace {
constexpr const char* kClaimableDelete = "t.claim_id IS NULL AND t.observed_file_state_version = f.state_version";
constexpr const char* kMetadataMissing =
    "f.status='active' AND (t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL)";
constexpr const char* kVisible = " AND t.metadata_visible_at IS NOT NULL AND t.metadata_visible_state_version IS NOT NULL";
// idx_file_fts_visible_content's condition beside its status.
constexpr const char* kVisibleContentEntry =
    "t.metadata_visible_at IS NOT NULL AND t.metadata_visible_state_version IS NOT NULL AND t.source IS NOT 'ocr_projection'";

void by_age(std::vector<FtsTaskCandidate>& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::pair(a.updated_at, a.file_id) < std::pair(b.updated_at, b.file_id);
  });
}
void append_up_to(std::vector<FtsTaskCandidate>& out, std::vector<FtsTaskCandidate> rows, int64_t limit) {
  by_age(rows);
  for (auto& r : rows) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(r));
  }
}
}  // namespace

TaskSourceClass classify_task_source(std::string_view source, bool row_has_error) {
  if (row_has_error) return source == "ocr_projection" ? TaskSourceClass::ProjectionOrRebuild : TaskSourceClass::AfterError;
  if (source == "ocr_projection" || source == "manual_rebuild") return TaskSourceClass::ProjectionOrRebuild;
  for (std::string_view s : {"scan_modified", "manual_reanalysis", "manual_rebuild_retry", "text_classifier_rebuild",
                             "watcher_content_changed"})
    if (source == s) return TaskSourceClass::ContentRefresh;
  return TaskSourceClass::Ordinary;
}

support::Result<std::vector<FtsTaskCandidate>> peek_delete_candidates(sql::Connection& conn, int64_t limit) {
  return fts_queue::select_claimable_tasks(conn, "pending_delete", kClaimableDelete, limit);
}

namespace {
constexpr const char* kScanSources = " AND t.source IN ('scan','scan_modified')";
constexpr const char* kOtherSources = " AND t.source NOT IN ('scan','scan_modified')";

// One walk of the metadata queue, pending and done tasks alike, without the held files and each
// status from the start `starts` keeps for it.
support::Result<std::vector<FtsTaskCandidate>> metadata_walk(sql::Connection& conn, const std::string& filter,
                                                             int64_t limit, bool held, HeldWalkStarts* starts) {
  constexpr std::array<std::string_view, 2> kStatuses{"pending", "done"};
  std::array<fts_queue::ClaimableWalk, 2> walks;
  for (std::size_t i = 0; i < walks.size(); ++i)
    walks[i] = {kStatuses[i], held && starts ? starts->start(kStatuses[i], filter) : std::nullopt};
  VX_TRY_ASSIGN(auto rows, fts_queue::select_claimable_tasks(conn, walks, filter, limit, held));
  if (held && starts) starts->walked(kStatuses, filter, rows, limit);
  return rows;
}

// The tasks missing their name document: the first `limit` of scan sources and, when known, those
// of the other sources.
struct MetadataRead {
  std::vector<FtsTaskCandidate> scan;
  std::optional<std::vector<FtsTaskCandidate>> others;
};
// One read of every source serves both stages when it comes back short of the limit (it saw
// all such tasks), and the first when it found only scan sources; only otherwise are they read
// apart. Read apart, a queue held in flight was walked twice to find nothing of the second kind.
support::Result<MetadataRead> read_metadata(sql::Connection& conn, int64_t limit, bool held, HeldWalkStarts* starts) {
  auto scan_source = [](const FtsTaskCandidate& c) { return c.source == "scan" || c.source == "scan_modified"; };
  MetadataRead r;
  VX_TRY_ASSIGN(auto rows, metadata_walk(conn, kMetadataMissing, limit, held, starts));
  if (static_cast<int64_t>(rows.size()) < limit) {
    auto others = std::stable_partition(rows.begin(), rows.end(), scan_source);
    r.others.emplace(std::make_move_iterator(others), std::make_move_iterator(rows.end()));
    rows.erase(others, rows.end());
  } else if (!std::all_of(rows.begin(), rows.end(), scan_source)) {
    VX_TRY_ASSIGN(auto scans, metadata_walk(conn, std::string(kMetadataMissing) + kScanSources, limit, held, starts));
    rows = std::move(scans);
  }
  r.scan = std::move(rows);
  return r;
}
}  // namespace

namespace {
// A probe of a file let go against the starts, in steps of a walk past held rows.
constexpr std::size_t kProbeInHeldSteps = 5;

// The read, with the connection's table of held files (when `held`) left out.
support::Result<std::vector<FtsTaskCandidate>> read_candidates(sql::Connection& conn, int64_t limit, bool held,
                                                               HeldWalkStarts* starts = nullptr) {
  std::vector<FtsTaskCandidate> out;
  VX_TRY_ASSIGN(auto deletions, fts_queue::select_claimable_tasks(conn, "pending_delete", kClaimableDelete, limit));
  append_up_to(out, std::move(deletions), limit);
  if (static_cast<int64_t>(out.size()) >= limit) return out;
  // Metadata of scan sources, then of the others.
  VX_TRY_ASSIGN(auto metadata, read_metadata(conn, limit, held, starts));
  for (const bool scan : {true, false}) {
    if (static_cast<int64_t>(out.size()) >= limit) return out;
    std::vector<FtsTaskCandidate> rows;
    if (scan) {
      rows = std::move(metadata.scan);
    } else if (metadata.others) {
      rows = std::move(*metadata.others);
    } else {
      VX_TRY_ASSIGN(auto others, metadata_walk(conn, std::string(kMetadataMissing) + kOtherSources, limit, held, starts));
      rows = std::move(others);
    }
    append_up_to(out, std::move(rows), limit);
  }
  // The priority stage repeats its sources in the form of idx_file_fts_priority_order's
  // condition, so that the planner reads that index and not the whole pending queue. The
  // ordinary stage walks the pending queue in age order; first a probe of the entries of
  // idx_file_fts_visible_content alone (no file row read) tells whether any task not held is
  // visible at all: with none, the walk would find nothing.
  struct ContentStage {
    const char* middle;
    const char* index_hint;
    bool probe;
  };
  for (const ContentStage& stage :
       {ContentStage{"(t.source='ocr_projection' OR (t.source='manual_rebuild' AND IFNULL(f.can_analyze,0)=1))",
                     " AND t.source IN ('ocr_projection', 'manual_rebuild')", false},
        ContentStage{"t.source NOT IN ('ocr_projection','manual_rebuild') AND IFNULL(f.can_analyze,0)=1", "", true}}) {
    if (static_cast<int64_t>(out.size()) >= limit) return out;
    const std::string filter = std::string("f.status='active' AND ") + stage.middle + kVisible + stage.index_hint;
    if (stage.probe) {
      VX_TRY_ASSIGN(bool any, fts_queue::any_claimable_task(conn, "pending", kVisibleContentEntry,
                                                            "idx_file_fts_visible_content", held));
      if (!any) continue;
    }
    VX_TRY_ASSIGN(auto rows, fts_queue::select_claimable_tasks(conn, "pending", filter, limit, held));
    append_up_to(out, std::move(rows), limit);
  }
  return out;
}
}  // namespace

support::Result<std::vector<FtsTaskCandidate>> select_claim_candidates(sql::Connection& conn, int64_t limit,
                                                                       std::string_view exclude_ids) {
  const bool held = !exclude_ids.empty();
  if (held) VX_TRY(fts_queue::hold_out_files(conn, exclude_ids));
  return read_candidates(conn, limit, held);
}

support::Result<sql::Connection*> LazyConnection::get(bool* opened) {
  if (opened) *opened = !conn_;
  if (!conn_) {
    VX_TRY_ASSIGN(auto c, open_());
    conn_.emplace(std::move(c));
  }
  return &*conn_;
}

CandidateReader::CandidateReader(Opener open) : conn_(std::move(open)) {}

void HeldWalkStarts::begin(uint64_t queued, int64_t read_at, Clock::time_point now) {
  if (queued != queued_) walks_.clear();
  queued_ = queued;
  read_at_ = read_at;
  now_ = now;
  std::erase_if(walks_, [&](const auto& w) { return now - w.second.from_front_at >= kFullWalkEvery; });
}

std::optional<fts_queue::WindowMarker> HeldWalkStarts::start(std::string_view status, std::string_view filter) const {
  auto it = walks_.find({std::string(status), std::string(filter)});
  if (it == walks_.end()) return std::nullopt;
  return it->second.from;
}

void HeldWalkStarts::walked(std::span<const std::string_view> statuses, std::string_view filter,
                            const std::vector<FtsTaskCandidate>& rows, int64_t limit) {
  for (std::string_view status : statuses) {
    // Its first row here is its first free one; with none and the walk full, the merge looked at its
    // head past the last row.
    const FtsTaskCandidate* first = nullptr;
    for (const auto& r : rows)
      if (fts_queue::task_status_text(r.status) == status) {
        first = &r;
        break;
      }
    if (!first && static_cast<int64_t>(rows.size()) >= limit && !rows.empty()) first = &rows.back();
    std::pair<std::string, std::string> key{std::string(status), std::string(filter)};
    auto it = walks_.find(key);
    if (!first || first->updated_at >= read_at_ - kStampSlackSeconds) {
      if (it != walks_.end()) walks_.erase(it);
      continue;
    }
    const fts_queue::WindowMarker from{first->updated_at, first->file_id};
    if (it == walks_.end()) it = walks_.emplace(std::move(key), Walk{from, now_, {}, std::nullopt}).first;
    else it->second.from = from;
    Walk& w = it->second;
    w.found.clear();
    for (const auto& r : rows)
      if (fts_queue::task_status_text(r.status) == status) w.found.emplace_back(r.updated_at, r.file_id);
    // The walk saw every row up to its last: a full merge stopped there, a short one at the end.
    w.past = rows.back().file_id < INT64_MAX ? fts_queue::WindowMarker{rows.back().updated_at, rows.back().file_id + 1}
                                             : fts_queue::WindowMarker{rows.back().updated_at + 1, INT64_MIN};
  }
}

void HeldWalkStarts::advance(const std::unordered_set<int64_t>& held) {
  for (auto& [key, w] : walks_) {
    if (!w.past) continue;
    std::size_t k = 0;
    while (k < w.found.size() && held.count(w.found[k].second)) ++k;
    // A start in the last seconds could pass a row stamped since in its second with a lower id.
    auto old_enough = [&](const fts_queue::WindowMarker& m) { return m.first < read_at_ - kStampSlackSeconds; };
    if (k == w.found.size() && old_enough(*w.past)) {
      w.from = *w.past;
    } else if (k > 0) {
      if (k == w.found.size()) --k;  // the last held row itself, if its second is old enough
      while (k > 0 && !old_enough(w.found[k])) --k;
      if (k > 0) w.from = w.found[k];
    }
    w.found.clear();
    w.past.reset();
  }
}

support::Status HeldWalkStarts::let_go(sql::Connection& conn, std::string_view file_ids) {
  for (auto it = walks_.begin(); it != walks_.end();) {
    VX_TRY_ASSIGN(bool before, fts_queue::any_claimable_before(conn, it->first.first, it->first.second, file_ids,
                                                               it->second.from));
    it = before ? walks_.erase(it) : std::next(it);
  }
  return {};
}

support::Result<std::vector<FtsTaskCandidate>> CandidateReader::read(int64_t limit,
                                                                     const std::unordered_map<int64_t, uint64_t>& held,
                                                                     uint64_t queued) {
  bool opened = false;
  last_starts_ = 0;
  VX_TRY_ASSIGN(sql::Connection * conn, conn_.get(&opened));
  if (opened) {
    in_table_.clear();
    starts_.clear();
  }
  starts_.begin(queued, fts_queue::unix_now(), HeldWalkStarts::Clock::now());
  auto rows = read_on(*conn, limit, held);
  // The connection lives through a busy stretch: a statement left stepping or a transaction
  // left open would pin the WAL's snapshot for all of it.
  for (const std::string& text : conn->reset_stepping_statements())
    VX_WARN("tessaro_lib::scanner::indexer", "[FTS] Candidate read left a statement stepping: {}", text);
  if (rows.ok() && !conn->is_autocommit()) {
    VX_WARN("tessaro_lib::scanner::indexer", "[FTS] Candidate read left a transaction open; its connection is dropped");
    conn_.drop();
  }
  if (!rows.ok()) conn_.drop();  // the table may be half changed: the next read starts afresh
  return rows;
}

namespace {
constexpr std::size_t kRunsFrom = 256;

// A settled batch leaves the table of held files as a few runs of its order, each deleted as one
// key range, where a lookup of each id cost four times as much (11,000 ids: 12 ms against 3). The
// runs of at least two files of `removed` with no file of `held` between them; the rest go to
// `singles`. Below kRunsFrom files, all of them go there.
std::vector<std::pair<int64_t, int64_t>> removed_runs(std::vector<int64_t> removed,
                                                      const std::unordered_map<int64_t, uint64_t>& held,
                                                      std::vector<int64_t>& singles) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  if (removed.size() < kRunsFrom) return runs;
  std::sort(removed.begin(), removed.end());
  std::vector<int64_t> kept;
  kept.reserve(held.size());
  for (const auto& [id, unused] : held) kept.push_back(id);
  std::sort(kept.begin(), kept.end());
  auto next_kept = kept.begin();
  for (std::size_t i = 0; i < removed.size();) {
    next_kept = std::upper_bound(next_kept, kept.end(), removed[i]);
    std::size_t j = i + 1;
    while (j < removed.size() && (next_kept == kept.end() || removed[j] < *next_kept)) ++j;
    if (j - i >= 2) runs.emplace_back(removed[i], removed[j - 1]);
    else singles.push_back(removed[i]);
    i = j;
  }
  return runs;
}
}  // namespace

support::Result<std::vector<FtsTaskCandidate>> CandidateReader::read_on(
    sql::Connection& conn, int64_t limit, const std::unordered_map<int64_t, uint64_t>& held) {
  std::vector<int64_t> added, removed;
  for (const auto& [id, unused] : held)
    if (!in_table_.count(id)) added.push_back(id);
  for (int64_t id : in_table_)
    if (!held.count(id)) removed.push_back(id);
  const std::string let_go = removed.empty() ? "" : fts_queue::json_id_array(removed);
  if (!added.empty() || !removed.empty()) {
    // Ascending, the table's new ids go in at its end.
    std::sort(added.begin(), added.end());
    std::vector<int64_t> singles;
    const auto ranges = removed_runs(removed, held, singles);
    VX_TRY(fts_queue::change_held_files(conn, added.empty() ? "" : fts_queue::json_id_array(added),
                                        ranges.empty() ? let_go : singles.empty() ? "" : fts_queue::json_id_array(singles),
                                        ranges));
    for (int64_t id : removed) in_table_.erase(id);
    in_table_.insert(added.begin(), added.end());
  }
  starts_.advance(in_table_);
  // Tested against the moved starts: a file let go may lie in the stretch a start just passed. A
  // probe a file costs what a walk's step past about five held rows costs: when a settled batch
  // leaves (ten thousand files at a million), walking from the front again is the cheaper test.
  if (!let_go.empty() && starts_.size() > 0) {
    if (removed.size() * kProbeInHeldSteps > in_table_.size()) starts_.clear();
    else VX_TRY(starts_.let_go(conn, let_go));
  }
  last_starts_ = in_table_.empty() ? 0 : starts_.size();
  return read_candidates(conn, limit, !in_table_.empty(), &starts_);
}

support::Result<int64_t> query_count(sql::Connection& conn, std::string_view sql_text) {
  VX_TRY_ASSIGN(auto st, conn.prepare(sql_text));
  VX_TRY_ASSIGN(bool row, st.step());
  if (!row) return sql::DbError::of(support::DbKind::NoRows, "");
  return st.get_i64(0);
}

std::optional<std::chrono::steady_clock::time_point> delete_perf_timer() {
  if (!support::log::enabled(support::log::Level::Debug, "fts_delete_perf")) return std::nullopt;
  return std::chrono::steady_clock::now();
}

support::Result<std::optional<PhysicalMissingPlan>> plan_physical_missing(database::PooledConnection conn,
                                                                          int64_t file_id, int64_t dir_id,
                                                                          std::optional<int64_t> expected_state_version) {
  using Row = std::tuple<std::string, int64_t, std::string, std::string, int64_t>;
  auto row = sql::connection_query_row<Row>(
      conn.get(),
      "SELECT f.status,f.state_version,f.path,d.path,COALESCE(f.volume_serial_number,0) FROM files f JOIN "
      "scan_directories d ON d.id=?2 WHERE f.id=?1 AND f.status='active' AND f.state_version=?3",
      {file_id, dir_id, expected_state_version},
      [](sql::Statement& s) { return sql::read_columns<std::string, int64_t, std::string, std::string, int64_t>(s); });
  { [[maybe_unused]] database::PooledConnection back = std::move(conn); }  // back to the pool before any disk access
  if (!row) {
    if (row.error_info().is_no_rows()) return std::optional<PhysicalMissingPlan>();
    return std::move(row).take_error();
  }
  auto& [status, version, file_path, dir_path, device] = *row;
  auto probe = utils::path_utils::probe_directory_access(file_path, dir_path, static_cast<uint64_t>(device));
  if (auto* ec = std::get_if<std::error_code>(&probe)) return support::err(ec->message());
  if (std::get<utils::path_utils::DirectoryAccess>(probe) == utils::path_utils::DirectoryAccess::Present)
    return support::err("FTS_ADMISSION_PLAN_STALE");
  return std::optional<PhysicalMissingPlan>(PhysicalMissingPlan{status, file_id, dir_id, version});
}

support::Result<std::size_t> settle_physical_missing_plans(sql::Connection& conn,
                                                           const std::vector<PhysicalMissingPlan>& plans) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  const int64_t now = fts_queue::unix_now();
  std::size_t retired = 0;
  for (const auto& p : plans) {
    VX_TRY_ASSIGN(bool marked, db_ops::mark_file_deleted(conn, p.file_id, p.dir_id, "physical_missing", "fts_extract",
                                                         now, p.status, p.state_version));
    if (marked) ++retired;
  }
  VX_TRY(tx.commit());
  return retired;
}

support::Result<bool> confirm_physical_missing(int64_t file_id, int64_t dir_id,
                                               std::optional<int64_t> observed_state_version) {
  VX_TRY_ASSIGN(auto first, database::get_connection());
  VX_TRY_ASSIGN(auto plan, plan_physical_missing(std::move(first), file_id, dir_id, observed_state_version));
  if (!plan) return false;
  VX_TRY_ASSIGN(auto second, database::get_connection());
  VX_TRY_ASSIGN(auto retired, settle_physical_missing_plans(second.get(), {*plan}));
  return retired > 0;
}

}  // namespace tessaro_lib::scanner::indexer
