/*
 * Measures the database files and the segment index, then runs whatever upkeep their sizes and the
 * present idleness allow. A pass in run_on goes from measuring to the WAL checkpoint, the
 * integrity check, VACUUM or the light statistics, and last the index merges; the decision
 * functions take plain values and touch no database. Two background loops drive it: one makes the
 * full pass, the other looks just at the number of segments. Both may be active at once, so
 * process-wide flags keep VACUUM and index work to one run each. State kept between passes lives
 * as JSON in one settings row, which is written when a pass changed it or could not read it.
 */
#include "storage_maintenance/storage_maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "database/database.h"
#include "records/progress.h"
#include "support/durable_file.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaro_lib::storage_maintenance {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib::storage_maintenance";
// Far beyond what the statistics take at a million files (about 3 s): a bound, not a schedule.
constexpr std::chrono::minutes kLightMaintenanceBudget{10};
constexpr std::uint64_t kMiB = 1024 * 1024;

// Claimed with exchange(true), so that testing and setting are one step and two runs cannot both
// get in. The flags are separate because a VACUUM and an index merge do not exclude each other.
std::atomic<bool> g_sqlite_running{false};
std::atomic<bool> g_index_running{false};
// Set by the first start_daemon and not cleared here, so further calls start no second pair of
// threads.
std::atomic<bool> g_daemon_started{false};


// On overflow the result is kSaturated and *overflow becomes true. The flag is not reset on
// success, so the caller must start it at false.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b, bool* overflow = nullptr) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    if (overflow) *overflow = true;
    return kSaturated;
  }
  return r;
}

// Gives 0 when `then` lies in the future, for instance after the clock was set back: now 100 and
// then 160 give 0, where a plain unsigned subtraction would wrap to a huge age and open every time
// gate.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Clears a process-wide flag on every way out.
struct FlagGuard {
  // Make the guard just after winning exchange(true). A guard made after losing it would clear the
  // flag of the run that holds it.
  std::atomic<bool>& f;
  ~FlagGuard() { f.store(false); }
};

// A missing file counts as empty, which is the normal case for a "-wal" file that does not exist
// at the moment.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// A failed query and a negative value both read as 0, so one failed measurement does not end the
// pass.
std::int64_t scalar_or_zero(sql::Connection& c, const char* q) {
  auto r = sql::query_i64(c, q);
  return r.ok() && *r > 0 ? *r : 0;
}

struct CheckpointRow {
  std::int64_t busy = 0, log = 0, done = 0;
};
// A blocked checkpoint is not an error in SQLite: the query succeeds with busy set. Callers
// therefore have to look at both the result and `busy`.
sql::SqlResult<CheckpointRow> checkpoint(sql::Connection& c, const char* q) {
  return sql::connection_query_row<CheckpointRow>(c, q, {}, [](sql::Statement& s) -> sql::SqlResult<CheckpointRow> {
    CheckpointRow r;
    VX_TRY_ASSIGN(auto a, s.get_i64(0));
    VX_TRY_ASSIGN(auto b, s.get_i64(1));
    VX_TRY_ASSIGN(auto d, s.get_i64(2));
    r.busy = a;
    r.log = b;
    r.done = d;
    return r;
  });
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// ---- delayed busy notice ----

std::string fts_progress_payload(std::string_view status, bool busy) {
  // Maintenance is shown as one unit of work: busy is 0 of 1 with 1 pending, idle is 1 of 1 with
  // none pending. The status text goes out with the busy form alone.
  records::FtsProgressPayload p;
  p.current = busy ? 0 : 1;
  p.total = 1;
  p.pending_total = busy ? 1 : 0;
  p.is_optimization = busy;
  p.source = "system";
  p.batch_total = 1;
  if (busy) p.status = std::string(status);
  return support::json::write(p);
}

// Work that ends within five seconds shows nothing: a detached thread sleeps first and then
// reports busy, unless the notice was finished meanwhile. The sink runs with the state's mutex
// held, so it must not finish the same notice itself, or it would deadlock. Without a sink no
// thread is started. Throws std::runtime_error when the thread cannot be created.
MaintenanceBusyNotice start_busy_notice(BusyNoticeSink sink, std::string status, std::shared_ptr<support::Clock> clock) {
  MaintenanceBusyNotice n;
  n.sink_ = sink;
  n.state_ = std::make_shared<MaintenanceBusyNotice::State>();
  if (!sink) return n;
  if (!clock) clock = support::Clock::real();
  // The thread shares ownership of the state, because it can outlive the notice by up to the whole
  // delay and must still be able to read `finished`.
  auto st = n.state_;
  try {
    std::thread([st, sink, status = std::move(status), clock] {
      clock->sleep_for(std::chrono::seconds(5));
      std::lock_guard lk(st->mu);
      if (st->finished) return;
      st->fired = true;
      // Under the lock: the idle notice can never overtake this one.
      sink("fts-progress", fts_progress_payload(status, true));
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return n;
}

// Can be called repeatedly: the first call sets `finished`, later ones return early. Work done in
// 2 seconds sets it before the thread wakes, so neither message is sent; after 8 seconds `fired`
// is true and the idle message follows the busy one.
void finish_busy_notice(MaintenanceBusyNotice& n) {
  if (!n.state_) return;
  bool fired = false;
  {
    std::lock_guard lk(n.state_->mu);
    if (n.state_->finished) return;
    n.state_->finished = true;
    fired = n.state_->fired;
  }
  // Sent after the lock is released. Nothing can slip in between, since a thread that wakes from
  // now on sees `finished` and stays silent.
  if (fired && n.sink_) n.sink_("fts-progress", fts_progress_payload("", false));
}

// Covers the ways out that skip the explicit finish, such as an exception, so that a busy message
// already shown does not stay up.
MaintenanceBusyNotice::~MaintenanceBusyNotice() { finish_busy_notice(*this); }

namespace json = support::json;

// The pointer parameter just selects the overload by type and is not read, which is why a null
// pointer may be passed. The spec is built on the first call and shared from then on.
const json::RecordSpec<StorageMaintenanceFailure>& json_record(const StorageMaintenanceFailure*) {
  using T = StorageMaintenanceFailure;
  static const auto spec =
      json::record<T>("StorageMaintenanceFailure").req("kind", &T::kind).req("reason", &T::reason).req("at", &T::at).build();
  return spec;
}

const json::RecordSpec<StorageMaintenanceObservation>& json_record(const StorageMaintenanceObservation*) {
  using T = StorageMaintenanceObservation;
  static const auto spec = json::record<T>("StorageMaintenanceObservation")
                               .req("sqlite_db_size_bytes", &T::sqlite_db_size_bytes)
                               .req("sqlite_wal_size_bytes", &T::sqlite_wal_size_bytes)
                               .req("sqlite_freelist_bytes", &T::sqlite_freelist_bytes)
                               .req("lumbra_segments", &T::lumbra_segments)
                               .req("lumbra_deleted_docs", &T::lumbra_deleted_docs)
                               .req("lumbra_largest_segment_bytes", &T::lumbra_largest_segment_bytes)
                               .build();
  return spec;
}

const json::RecordSpec<StorageMaintenanceState>& json_record(const StorageMaintenanceState*) {
  using T = StorageMaintenanceState;
  static const auto spec = json::record<T>("StorageMaintenanceState")
                               .req("schema_version", &T::schema_version)
                               .req("last_sqlite_vacuum_at", &T::last_sqlite_vacuum_at)
                               .req("last_lumbra_maintenance_at", &T::last_lumbra_maintenance_at)
                               .req("last_failure", &T::last_failure)
                               .req("last_observation", &T::last_observation)
                               .build();
  return spec;
}

// ---- records ----

std::string to_json(const StorageMaintenanceState& s) { return json::write(s); }

// Rejects an array with fewer entries than the record has fields, and text left over after the
// value. load_state turns any failure here into a fresh state.
support::Result<StorageMaintenanceState> storage_maintenance_state_from_json(std::string_view text) {
  VX_TRY_ASSIGN(json::Node root, json::parse_node(text));
  json::Ctx ctx(text);
  // The array form carries all five values, nulls written out.
  const auto& spec = json_record(static_cast<const StorageMaintenanceState*>(nullptr));
  if (root.kind == json::Node::Kind::Array && root.items.size() < spec.fields.size())
    return json::invalid_length(ctx, root, root.items.size(), spec.expecting_len());
  StorageMaintenanceState s;
  VX_TRY(json::Codec<StorageMaintenanceState>::read(ctx, root, s));
  VX_TRY(json::check_trailing(ctx, root.end));
  return s;
}

// The second value asks the caller to rewrite the row. A missing row gives a default state and
// false; unreadable text or another schema version gives a default state and true, which also
// forgets the times of earlier maintenance. A query that fails for another reason is returned as
// an error and ends the pass before any work.
support::Result<std::pair<StorageMaintenanceState, bool>> load_state(sql::Connection& conn) {
  auto r = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?1", {kStateKey});
  if (!r) {
    if (r.error_info().is_no_rows()) return std::make_pair(StorageMaintenanceState{}, false);
    return std::move(r).take_error();
  }
  auto s = storage_maintenance_state_from_json(*r);
  if (!s.ok() || s->schema_version != kStateSchemaVersion) return std::make_pair(StorageMaintenanceState{}, true);
  return std::make_pair(std::move(s).value(), false);
}

support::Status save_state(sql::Connection& conn, const StorageMaintenanceState& s) {
  auto r = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", {kStateKey, to_json(s)});
  if (!r) {
    // A locked database gets its own prefix, so that the message tells contention apart from other
    // write errors.
    if (r.error_info().is_busy()) return support::err("sqlite_busy_or_locked: " + r.error());
    return std::move(r).take_error();
  }
  return support::ok_status();
}

// ---- decisions ----

std::uint64_t estimated_deleted_bytes(std::uint64_t deleted, std::uint64_t bytes, std::uint64_t max_doc) {
  if (max_doc == 0) return 0;
  bool overflow = false;
  std::uint64_t prod = sat_mul(deleted, bytes, &overflow);
  if (overflow) return kSaturated / max_doc;
  return prod / max_doc;
}

// Both limits must be met: a fifth of the documents deleted and 64 MiB to gain. A 200 MiB segment
// with 25% deleted would free 50 MiB and is not dirty; with 40% it would free 80 MiB and is. The
// percentage is cut to a whole number, so 199 of 1000 counts as 19 and fails.
bool is_dirty(const SegmentSizeSummary& s) {
  if (s.max_doc == 0) return false;
  const std::uint64_t pct = static_cast<std::uint64_t>(s.deleted) * 100 / s.max_doc;
  return pct >= 20 && estimated_deleted_bytes(s.deleted, s.bytes, s.max_doc) >= 64 * kMiB;
}

// Tells apart the two reasons for having no candidate: nothing is dirty, or what is dirty is
// larger than the 512 MiB that evaluate_segment_gate accepts.
bool any_segment_over_delete_threshold(const std::vector<SegmentSizeSummary>& segments) {
  for (const auto& s : segments)
    if (is_dirty(s) && s.bytes > 512 * kMiB) return true;
  return false;
}

// Adds up the files whose names begin with each id and returns the sums in the order of `ids`. For
// ids a1 and b2 with files a1.x of 10 bytes and a1.y of 5, the result is 15 and 0. If the folder
// cannot be opened all sums are 0; if the listing breaks off, the sums reached so far are
// returned.
std::vector<std::uint64_t> segment_disk_sizes(const fs::path& dir, const std::vector<std::string>& ids) {
  std::vector<std::uint64_t> sums(ids.size(), 0);
  // One listing for all segments: a long-lived index can hold thousands of them.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_id;
  // The distinct id lengths. Each file name is cut to these lengths and looked up, rather than
  // compared with every id, so the cost per file does not grow with the number of segments.
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A list of positions, so that an id given twice gets its full sum in both places. The keys
    // are views into `ids`, which outlives the map.
    by_id[ids[i]].push_back(i);
    if (std::find(lengths.begin(), lengths.end(), ids[i].size()) == lengths.end()) lengths.push_back(ids[i].size());
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return sums;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code e2;
    // is_regular_file follows links, so links need their own test to stay out of the sums.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    std::uint64_t n = 0;
    bool sized = false;
    for (const auto len : lengths) {
      // substr stops at the end of the name. Without this test a short name would be looked up
      // whole for a longer length too, and be counted twice for a shorter id.
      if (name.size() < len) continue;
      const auto found = by_id.find(std::string_view(name).substr(0, len));
      if (found == by_id.end()) continue;
      // The size is read at the first match and reused, so files that belong to no segment cost no
      // size query.
      if (!sized) {
        n = it->file_size(e2);
        if (e2) break;
        sized = true;
      }
      for (const auto i : found->second)
        if (__builtin_add_overflow(sums[i], n, &sums[i])) sums[i] = kSaturated;
    }
  }
  return sums;
}

std::uint64_t segment_on_disk_size(const fs::path& dir, std::string_view id) {
  return segment_disk_sizes(dir, {std::string(id)}).front();
}

// A last_check of 0 means not checked since the program started. A database above the given size
// is then due at the first quiet pass; a smaller one waits a full interval counted from
// started_at. The now >= since test keeps a clock that was set back from wrapping the subtraction.
bool integrity_check_due(bool quiet, std::uint64_t db_size, std::uint64_t checked_in_full_below,
                         std::uint64_t last_check, std::uint64_t now, std::uint64_t started_at) {
  if (!quiet) return false;
  const std::uint64_t since = last_check ? last_check : started_at;
  if (last_check == 0 && db_size > checked_in_full_below) return true;
  return now >= since && now - since >= kIntegrityCheckEverySecs;
}

bool integrity_check_overdue(std::uint64_t last_check, std::uint64_t now, std::uint64_t started_at) {
  return elapsed(now, last_check ? last_check : started_at) >= kIntegrityCheckOverdueSecs;
}

// Due when the WAL exceeds 64 MiB or a quarter of the database: 11 MiB is enough beside a 40 MiB
// database, while beside a 400 MiB one the first limit decides. A database size of 0, which also
// stands for an unreadable file, leaves the ratio out.
bool wal_checkpoint_due(bool quiet, std::uint64_t db_size, std::uint64_t wal_size) {
  if (!quiet || wal_size == 0) return false;
  return wal_size > 64 * kMiB || (db_size > 0 && wal_size > db_size / 4);
}

// The order of the tests matters: the two size classes come before idleness is looked at, so they
// can be returned while the program is busy, and run_on has to test for calm itself before light
// maintenance.
CompactionClass classify_compaction(std::uint64_t db_size, std::uint64_t freelist_bytes, bool overflowed,
                                    std::uint64_t idle_seconds, bool quiet, std::optional<std::uint64_t> last_vacuum,
                                    std::uint64_t now) {
  if (db_size <= 100 * kMiB) return CompactionClass::Small;
  const std::uint64_t fifth = db_size / 5;
  // A fifth of the database but at least 50 MiB. At 1000 MiB, 200 MiB must be free; at 150 MiB the
  // fifth is 30 MiB, so the floor of 50 MiB applies. An overflowed free size counts as reaching
  // the threshold.
  const std::uint64_t threshold = fifth > 50 * kMiB ? fifth : 50 * kMiB;
  if (!overflowed && freelist_bytes < threshold) return CompactionClass::LittleFreeSpace;
  if (idle_seconds < 600) return CompactionClass::Deferred;
  if (!quiet) return CompactionClass::NotQuiet;
  // At most one VACUUM in seven days. With no recorded VACUUM the test is passed over.
  if (last_vacuum && elapsed(now, *last_vacuum) < 604800) return CompactionClass::VacuumedRecently;
  return CompactionClass::Compact;
}

// Returns the first reason that applies, or nothing when the index is idle. The health of the
// actor and its recovery pause come first and no caller lifts them; the 60 seconds after a commit
// can be switched off with `cooldown`.
std::optional<std::string> idle_refusal(const FtsIdleSnapshot& snapshot, bool scan_active, std::uint64_t now,
                                        bool cooldown) {
  if (!snapshot.actor_healthy) return "actor_unhealthy";
  if (snapshot.recovery_paused_until && *snapshot.recovery_paused_until > now) return "actor_recovery_paused";
  if (scan_active) return "scan_active";
  if (!snapshot.queue_idle) return "fts_queue_active";
  if (cooldown && snapshot.last_commit_at && elapsed(now, *snapshot.last_commit_at) < 60) return "commit_cooldown";
  return std::nullopt;
}

bool many_segments(std::size_t segments) { return segments > kPromptCompactionSegments; }

namespace {
// The idle gates of a compaction; a crowded index waits for no scan and no queue.
std::optional<std::string> compaction_idle_refusal(FtsIdleSnapshot snapshot, bool scan_active, std::uint64_t now,
                                                   std::size_t segments, bool crowded, bool prompt) {
  // The snapshot is a copy, so the overrides below stay inside this function. They need both
  // conditions; a long segment list alone, or a prompt request, merely lifts the wait after a
  // commit.
  const bool many = many_segments(segments);
  if (crowded && many) {
    snapshot.queue_idle = true;
    scan_active = false;
  }
  return idle_refusal(snapshot, scan_active, now, !many && !prompt);
}
}  // namespace

std::optional<std::string> compaction_refusal(const GateInputs& in) {
  if (auto why =
          compaction_idle_refusal(in.snapshot, in.scan_active, in.now, in.segments.size(), in.crowded, in.prompt))
    return why;
  if (in.maintenance_running) return "maintenance_already_running";
  if (!in.probe_passed) return "directory_gc_probe_failed";
  return std::nullopt;
}

// Picks at most one segment to rewrite, or names the first gate that is shut. Searching and the
// hour since the last maintenance are tested here but not in compaction_refusal, so compaction can
// still go ahead after a refusal here.
GateResult evaluate_segment_gate(const GateInputs& in) {
  auto refuse = [](std::string r) { return GateResult{std::nullopt, std::move(r)}; };
  if (auto why = idle_refusal(in.snapshot, in.scan_active, in.now)) return refuse(std::move(*why));
  if (in.user_searching) return refuse("user_searching");
  if (in.last_lumbra_maintenance_at && elapsed(in.now, *in.last_lumbra_maintenance_at) < 3600)
    return refuse("maintenance_cooldown");
  if (in.maintenance_running) return refuse("maintenance_already_running");
  if (!in.probe_passed) return refuse("directory_gc_probe_failed");
  std::vector<const SegmentSizeSummary*> candidates;
  for (const auto& s : in.segments)
    if (is_dirty(s) && s.bytes <= 512 * kMiB) candidates.push_back(&s);
  if (candidates.empty())
    return refuse(any_segment_over_delete_threshold(in.segments) ? "oversized_dirty_segment" : "no_dirty_segment");
  // Most bytes to gain first, then the higher deleted share, then the smaller segment, then the
  // id, so that the choice does not depend on the input order. A 400 MiB segment with 25% deleted
  // (100 MiB) goes before a 200 MiB one with 40% (80 MiB).
  std::sort(candidates.begin(), candidates.end(), [](const SegmentSizeSummary* a, const SegmentSizeSummary* b) {
    auto ea = estimated_deleted_bytes(a->deleted, a->bytes, a->max_doc);
    auto eb = estimated_deleted_bytes(b->deleted, b->bytes, b->max_doc);
    if (ea != eb) return ea > eb;
    // max_doc cannot be 0 here, because is_dirty has already turned such segments away.
    auto pa = static_cast<std::uint64_t>(a->deleted) * 100 / a->max_doc;
    auto pb = static_cast<std::uint64_t>(b->deleted) * 100 / b->max_doc;
    if (pa != pb) return pa > pb;
    if (a->bytes != b->bytes) return a->bytes < b->bytes;
    return a->id < b->id;
  });
  return GateResult{candidates.front()->id, ""};
}

// Passes when a new file can be both created and removed in the folder. O_EXCL makes a probe file
// that already exists count as a failure.
bool directory_probe(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return true;  // no directory yet: nothing to collect
  const fs::path probe = dir / ".kroft-maintenance-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

// Takes the newest modification time of the database, its WAL and its shared-memory file, since in
// WAL mode a write may touch just the side files. With now 1000, the database at 400 and the WAL
// at 940, the answer is 60. If none of them can be read, the database counts as idle without
// limit.
std::uint64_t seconds_since_last_write(const fs::path& db_path, std::uint64_t now) {
  std::optional<std::uint64_t> newest;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((db_path.string() + suffix).c_str(), &st) != 0) continue;
    std::uint64_t s = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (!newest || s > *newest) newest = s;
  }
  if (!newest) return kSaturated;
  return elapsed(now, *newest);
}

// The fallback when TRUNCATE fails or is blocked: PASSIVE moves what it can without waiting for
// readers or writers. Failure is merely logged, as a later pass can try again.
void passive_checkpoint(sql::Connection& conn) {
  auto r = checkpoint(conn, "PRAGMA wal_checkpoint(PASSIVE);");
  if (!r) {
    VX_DEBUG(kTarget, "[STORAGE_MAINTENANCE] sqlite WAL PASSIVE checkpoint failed: {}", r.error());
  } else if (r->busy != 0) {
    VX_DEBUG(kTarget,
             "[STORAGE_MAINTENANCE] sqlite WAL PASSIVE checkpoint still busy: log_frames={} checkpointed_frames={}",
             r->log, r->done);
  }
}

// ---- the run ----

namespace {

// Looks at the jobs and at the directories that name an active job, so either record alone is
// enough to hold maintenance back. Stale and unreachable jobs count as active too.
bool any_scan_active(sql::Connection& conn) {
  return scalar_or_zero(conn,
                        "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued', 'running', 'stale', 'unreachable')") > 0 ||
         scalar_or_zero(conn, "SELECT COUNT(*) FROM scan_directories WHERE active_scan_job_id IS NOT NULL") > 0;
}

// Each commit leaves a segment, and the writer never merges them: they are merged here, one merge
// per request, for as long as the pipeline stays idle. The index actor serves writes while a merge
// runs, so work that arrives meanwhile does not wait for it.
struct CompactionRun {
  std::string stopped;  // empty: it did not run
  // The actor had nothing to merge in `layout` (the segments just before its last answer), or
  // failed on it: asking again before the layout changes would only repeat that.
  bool settled = false;
  std::string layout;
};
// Joins the ids in the order given, so both another set of segments and another order make a
// different layout.
std::string layout_of(const std::vector<SegmentFigures>& segments) {
  std::string ids;
  for (const auto& s : segments) ids += s.id + ',';
  return ids;
}
// Returns an empty run when a gate is shut or other index work holds the flag. Otherwise it asks
// for one merge at a time until the actor has nothing to do, a gate shuts or the limit is reached;
// `merges` counts the completed ones.
CompactionRun compact_small_segments(sql::Connection& conn, const RunEnvironment& env, GateInputs in) {
  if (auto why = compaction_refusal(in)) {
    VX_DEBUG(kTarget, "[STORAGE_MAINTENANCE] Lumbra compaction skipped: {}", *why);
    return {};
  }
  // The gate saw an earlier reading of this flag. The exchange is what decides, as the other loop
  // may have taken it since.
  if (g_index_running.exchange(true)) return {};
  CompactionRun run;
  FlagGuard guard{g_index_running};
  // Started with the first merge: a wait for a pause in the searches is no maintenance to show.
  MaintenanceBusyNotice notice;
  const auto t0 = std::chrono::steady_clock::now();
  auto seconds_since_start = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count());
  };
  constexpr int kMaxMerges = 1000;  // each merge removes a segment; this only guards against a stuck engine
  int merges = 0;
  std::string stopped = "merge_limit";
  // One deadline for the whole run, not one per merge, so steady searching can hold the run up for
  // a bounded time in total. Without an activity source there is no waiting.
  const std::optional<support::Clock::Instant> give_up =
      env.activity ? std::optional(env.activity->clock()->now() + kCompactionSearchWaitMost) : std::nullopt;
  for (; merges < kMaxMerges; ++merges) {
    // Read once a merge: it reads the index's meta and every segment's files.
    auto current = env.fts->segment_summaries();
    // After the wait the gates are asked again: a scan or new work may have come meanwhile.
    bool waited = false;
    // With many segments the merge goes ahead despite searches, since the wait is skipped.
    if (give_up && !many_segments(current.size()) && env.activity->searched_within(kCompactionSearchPause)) {
      env.activity->wait_for_pause(kCompactionSearchPause, *give_up);
      waited = true;
      current = env.fts->segment_summaries();
    }
    // The first round without a wait relies on the check at the top of the function. Later rounds
    // add the time spent to env.now, so a long run does not judge the recovery pause by an
    // outdated clock.
    if (merges > 0 || waited) {
      if (auto why = compaction_idle_refusal(env.fts->idle_snapshot(), any_scan_active(conn),
                                             env.now + seconds_since_start(), current.size(), in.crowded, in.prompt)) {
        stopped = *why;
        break;
      }
    }
    run.layout = layout_of(current);
    if (merges == 0) notice = start_busy_notice(env.notices, "lumbra_maintenance");
    const SegmentMaintenanceAnswer answer = env.fts->request_compaction();
    if (answer.kind == SegmentMaintenanceAnswer::Kind::Completed) continue;
    if (answer.kind == SegmentMaintenanceAnswer::Kind::Failed)
      VX_WARN(kTarget, "[STORAGE_MAINTENANCE] Lumbra compaction failed: {}", answer.text);
    // Other answers leave `settled` false, so the segment watch asks again at its next check even
    // if the layout is the same.
    run.settled = answer.kind == SegmentMaintenanceAnswer::Kind::Failed || answer.text == "nothing_to_compact";
    stopped = answer.text;
    break;
  }
  finish_busy_notice(notice);
  if (merges > 0)
    VX_INFO(kTarget, "[STORAGE_MAINTENANCE] Lumbra compaction finished: merges={}, elapsed_secs={}, stopped={}", merges,
            seconds_since_start(), stopped);
  run.stopped = std::move(stopped);
  return run;
}

}  // namespace

// Errors in single steps are logged or stored as the last failure and the pass goes on; failing to
// load or save the state is what ends it with an error.
support::Status run_on(sql::Connection& conn, const RunEnvironment& env) {
  // One time for the whole pass: every age and recorded time below refers to its start, even if a
  // step takes minutes.
  const std::uint64_t now = env.now;
  VX_TRY_ASSIGN(auto loaded, load_state(conn));
  StorageMaintenanceState state = std::move(loaded.first);
  const bool needs_rewrite = loaded.second;
  bool changed = false;

  // Measure.
  StorageMaintenanceObservation obs;
  obs.sqlite_db_size_bytes = file_size_or_zero(env.database_path);
  obs.sqlite_wal_size_bytes = file_size_or_zero(env.database_path.string() + "-wal");
  bool freelist_overflow = false;
  // Free pages times page size: 25600 free pages of 4096 bytes are 100 MiB.
  obs.sqlite_freelist_bytes = sat_mul(static_cast<std::uint64_t>(scalar_or_zero(conn, "PRAGMA page_size")),
                                      static_cast<std::uint64_t>(scalar_or_zero(conn, "PRAGMA freelist_count")),
                                      &freelist_overflow);
  const std::uint64_t idle = seconds_since_last_write(env.database_path, now);
  const bool scan_active = any_scan_active(conn);
  FtsIdleSnapshot snapshot = env.fts ? env.fts->idle_snapshot() : FtsIdleSnapshot{};
  std::vector<SegmentSizeSummary> segments;
  if (env.fts) {
    for (const auto& f : env.fts->segment_summaries()) {
      // The deleted count is capped at max_doc before subtracting, so a count of 12 against 10
      // documents gives 0 live ones and does not wrap.
      SegmentSizeSummary s{f.id, f.size_bytes, f.max_doc - std::min(f.max_doc, f.deleted), f.max_doc, f.deleted};
      segments.push_back(s);
      obs.lumbra_deleted_docs += f.deleted;
      obs.lumbra_largest_segment_bytes = std::max(obs.lumbra_largest_segment_bytes, f.size_bytes);
    }
    obs.lumbra_segments = segments.size();
  }
  // Fixed for the pass, whereas searches are asked about anew through undisturbed(). It says
  // nothing about searching, which lets an overdue integrity check run on `quiet` alone.
  const bool quiet = !scan_active && snapshot.queue_idle;
  // Asked again before each step: a search may arrive while an earlier one runs.
  const auto searching = [&] { return env.activity && env.activity->searched_within(kSearchQuiet); };
  const auto undisturbed = [&] { return quiet && !searching(); };
  // A step gives way to the searches that begin after it starts.
  const auto give_way = [&]() -> std::function<bool()> {
    // An empty function means that the step has nothing to give way to.
    if (!env.activity) return {};
    // Remembers the search count at the moment the step starts. Earlier searches do not stop it,
    // but the next one changes the count and does.
    return [activity = env.activity, seen = env.activity->searches()] { return activity->searches() != seen; };
  };

  // WAL checkpoint.
  if (wal_checkpoint_due(quiet, obs.sqlite_db_size_bytes, obs.sqlite_wal_size_bytes)) {
    auto r = checkpoint(conn, "PRAGMA wal_checkpoint(TRUNCATE);");
    if (!r) {
      VX_DEBUG(kTarget, "[STORAGE_MAINTENANCE] sqlite WAL TRUNCATE checkpoint failed: {}; trying PASSIVE", r.error());
      passive_checkpoint(conn);
    } else if (r->busy != 0) {
      VX_DEBUG(kTarget,
               "[STORAGE_MAINTENANCE] sqlite WAL TRUNCATE checkpoint busy: log_frames={} checkpointed_frames={}; "
               "trying PASSIVE",
               r->log, r->done);
      passive_checkpoint(conn);
    }
  }

  // The full check of the database. It reads every page, so it waits for a quiet moment, stops at
  // its budget and gives way to a search (to run again at the next quiet pass); damage is recorded
  // beside the database for the next start to repair (the file cannot move aside while the program
  // uses it) and shown in the health meanwhile.
  if (env.integrity_checked_at) {
    const database::CheckOptions check;
    // 0 until a check has finished in this process; the value is held in memory and not in the
    // saved state.
    const std::uint64_t last = env.integrity_checked_at->load();
    // Put off for a week by a user who never stops searching, it runs whatever the searches, at
    // normal priority, and so finishes or stops at its budget.
    const bool overdue = integrity_check_overdue(last, now, env.started_at);
    if (integrity_check_due(overdue ? quiet : undisturbed(), obs.sqlite_db_size_bytes, check.full_check_below, last,
                            now, env.started_at)) {
      const auto outcome = database::idle_check(conn, check, overdue ? std::function<bool()>{} : give_way(), !overdue);
      // A check that gave way or was starved leaves the time untouched, so it stays due at the
      // next quiet pass. One that found damage is counted as done.
      if (!outcome.gave_way && !outcome.starved) env.integrity_checked_at->store(now);
      const std::string& damage = outcome.damage;
      if (!damage.empty()) {
        VX_ERROR(kTarget, "[DB] Database damaged (found while idle): {}: {}; it is repaired at the next start",
                 env.database_path.string(), damage);
        if (auto st = support::durable::write_whole(database::check_failed_marker(env.database_path), damage);
            !st.ok())
          VX_WARN(kTarget, "[DB] Failed to record the damage for the next start: {}", st.error());
      }
    }
  }

  // Compaction or light maintenance.
  const bool calm = undisturbed();
  const auto cls = classify_compaction(obs.sqlite_db_size_bytes, obs.sqlite_freelist_bytes, freelist_overflow, idle,
                                       calm, state.last_sqlite_vacuum_at, now);
  if (calm && (cls == CompactionClass::Small || cls == CompactionClass::LittleFreeSpace)) {
    // At a million files the statistics take seconds of a core: a search stops them (rolled back).
    sql::SqlStatus r;
    const auto watch = database::run_watched(conn, kLightMaintenanceBudget, give_way(), std::chrono::milliseconds(50),
                                             [&] { r = conn.execute_batch("ANALYZE; PRAGMA optimize;"); });
    if (!r) {
      if (watch.gave_way) VX_INFO(kTarget, "[STORAGE_MAINTENANCE] sqlite statistics gave way to a search");
      else VX_DEBUG(kTarget, "[STORAGE_MAINTENANCE] sqlite light maintenance skipped: {}", r.error());
    }
  }
  // VACUUM is not given a way to yield to searches, so all of the waiting has to be done
  // beforehand by the gates in classify_compaction.
  if (cls == CompactionClass::Compact) {
    if (g_sqlite_running.exchange(true)) {
      state.last_failure = StorageMaintenanceFailure{"sqlite_skipped", "sqlite_maintenance_already_running", now};
    } else {
      FlagGuard guard{g_sqlite_running};
      auto notice = start_busy_notice(env.notices, "sqlite_maintenance");
      auto r = conn.execute_batch("VACUUM;");
      finish_busy_notice(notice);
      if (r) {
        // The time is set on success alone. After a failure the weekly limit does not apply, and a
        // later pass may try again.
        state.last_sqlite_vacuum_at = now;
        state.last_failure.reset();
      } else if (r.error_info().is_busy()) {
        state.last_failure = StorageMaintenanceFailure{"sqlite_busy_or_locked", r.error(), now};
      } else {
        state.last_failure = StorageMaintenanceFailure{"sqlite_failed", r.error(), now};
      }
    }
    changed = true;
  }

  // Segment maintenance, then the compaction of small segments.
  if (env.fts && snapshot.initialized) {
    // The snapshot and the figures come from the start of the pass, while the running flag, the
    // probe and the searches are read now, after the steps on the database.
    GateInputs in;
    in.snapshot = snapshot;
    in.scan_active = scan_active;
    in.last_lumbra_maintenance_at = state.last_lumbra_maintenance_at;
    in.maintenance_running = g_index_running.load();
    in.probe_passed = directory_probe(env.fts_index_dir);
    in.segments = segments;
    in.now = now;
    in.user_searching = searching();
    auto gate = evaluate_segment_gate(in);
    if (!gate.segment) {
      if (gate.refusal == "oversized_dirty_segment")
        VX_WARN(kTarget, "[STORAGE_MAINTENANCE] dirty Lumbra segment exceeds maintenance size gate");
      else
        VX_DEBUG(kTarget, "[STORAGE_MAINTENANCE] Lumbra maintenance skipped: {}", gate.refusal);
    } else if (!g_index_running.exchange(true)) {
      // This scope must end before compact_small_segments is called: it claims the same flag and
      // would return at once if it were still held.
      FlagGuard guard{g_index_running};
      auto notice = start_busy_notice(env.notices, "lumbra_maintenance");
      auto answer = env.fts->request_segment_maintenance(*gate.segment);
      finish_busy_notice(notice);
      switch (answer.kind) {
        case SegmentMaintenanceAnswer::Kind::Completed:
          state.last_lumbra_maintenance_at = now;
          state.last_failure.reset();
          break;
        // Skipped and failed requests leave the maintenance time alone, so the one-hour cooldown
        // starts after completed work and not after an attempt.
        case SegmentMaintenanceAnswer::Kind::Skipped:
          state.last_failure = StorageMaintenanceFailure{"lumbra_skipped", answer.text, now};
          break;
        case SegmentMaintenanceAnswer::Kind::Failed:
          state.last_failure = StorageMaintenanceFailure{"lumbra_failed", answer.text, now};
          break;
      }
      changed = true;
    }
    // Runs whatever the segment gate answered, as its own gates differ. Its result is dropped:
    // this pass keeps no settled layout, so it asks again each time.
    compact_small_segments(conn, env, std::move(in));
  }

  // Saving writes to the database, and that write is what seconds_since_last_write measures.
  // Saving in each pass, 300 seconds apart, would keep the idle time under the 600 that VACUUM
  // needs.
  if (changed || needs_rewrite) {
    // These are the figures measured before the work, so after a VACUUM they still show the old
    // size and free space.
    state.last_observation = obs;
    VX_TRY(save_state(conn, state));
  }
  return support::ok_status();
}

namespace {
// `step` on a pooled connection with the installed locations and the given engine side.
support::Status on_installed(BusyNoticeSink notices, std::shared_ptr<FtsMaintenanceRuntime> fts,
                             support::Status (*step)(sql::Connection&, const RunEnvironment&),
                             std::shared_ptr<std::atomic<std::uint64_t>> integrity_checked_at = nullptr,
                             std::uint64_t started_at = 0, std::shared_ptr<UserActivity> activity = nullptr,
                             std::shared_ptr<std::string> settled_layout = nullptr) {
  // The pooled connection is held until the step returns, including any wait for a pause in the
  // searches.
  auto conn = database::get_connection();
  if (!conn.ok()) return support::err(conn.error());
  auto loc = database::current_locations();
  RunEnvironment env;
  env.database_path = loc.database_path;
  env.fts_index_dir = loc.fts_index_dir;
  env.fts = std::move(fts);
  env.now = unix_now();
  env.notices = std::move(notices);
  env.integrity_checked_at = std::move(integrity_checked_at);
  env.started_at = started_at;
  env.activity = std::move(activity);
  env.settled_layout = std::move(settled_layout);
  return step(conn->get(), env);
}
}  // namespace

support::Status storage_maintenance_run(BusyNoticeSink notices, std::shared_ptr<FtsMaintenanceRuntime> fts,
                                       std::shared_ptr<std::atomic<std::uint64_t>> integrity_checked_at,
                                       std::uint64_t started_at, std::shared_ptr<UserActivity> activity) {
  return on_installed(std::move(notices), std::move(fts), run_on, std::move(integrity_checked_at), started_at,
                      std::move(activity));
}

// The pause runs from the end of one pass to the start of the next, so passes cannot overlap. A
// failed pass is logged and the loop goes on. Without a count it runs for ever; with two passes
// the sleeps are 30, 300 and 300 seconds.
void daemon_loop(const std::function<void(std::chrono::seconds)>& sleep, const std::function<support::Status()>& pass,
                 std::optional<int> passes) {
  sleep(std::chrono::seconds(30));
  for (int n = 0; !passes || n < *passes; ++n) {
    auto r = pass();
    if (!r.ok()) VX_DEBUG(kTarget, "[STORAGE_MAINTENANCE] skipped or failed: {}", r.error());
    sleep(std::chrono::seconds(300));
  }
}

// The frequent check between full passes, with its tests ordered from cheap to costly: the segment
// count, the remembered layout, the idle gates, and the probe that writes a file. Finding nothing
// to do is reported as success.
support::Status compact_if_many_segments(sql::Connection& conn, const RunEnvironment& env) {
  if (!env.fts) return support::ok_status();
  const auto summaries = env.fts->segment_summaries();
  const bool many = many_segments(summaries.size());
  if (!many && summaries.size() <= kSettledSegments) return support::ok_status();
  // Skips a layout that the actor had nothing to merge in or failed on. With many segments the
  // memory is ignored and the merge is asked for again.
  if (!many && env.settled_layout && *env.settled_layout == layout_of(summaries)) return support::ok_status();
  FtsIdleSnapshot snapshot = env.fts->idle_snapshot();
  if (!snapshot.initialized) return support::ok_status();
  GateInputs in;
  in.snapshot = snapshot;
  in.scan_active = any_scan_active(conn);
  in.now = env.now;
  in.crowded = summaries.size() > kBusyCompactionSegments;
  // Lifts the wait of 60 seconds after a commit. The full pass does not set this.
  in.prompt = true;
  // The probe writes a file in the index's folder: not while the other gates are shut anyway.
  if (compaction_idle_refusal(in.snapshot, in.scan_active, in.now, summaries.size(), in.crowded, in.prompt))
    return support::ok_status();
  in.maintenance_running = g_index_running.load();
  in.probe_passed = directory_probe(env.fts_index_dir);
  // With many segments a failed probe is not remembered: the call below then refuses and logs the
  // reason, and the next check tries again.
  if (!in.probe_passed && !many) {
    // A folder that cannot be written stays so for a while: the five-minute pass tries again.
    if (env.settled_layout) *env.settled_layout = layout_of(summaries);
    return support::ok_status();
  }
  for (const auto& f : summaries)
    in.segments.push_back({f.id, f.size_bytes, f.max_doc - std::min(f.max_doc, f.deleted), f.max_doc, f.deleted});
  const CompactionRun run = compact_small_segments(conn, env, std::move(in));
  // Stores the layout from just before the last answer, not the one this check began with, because
  // completed merges have changed it since.
  if (env.settled_layout && run.settled) *env.settled_layout = run.layout;
  return support::ok_status();
}

// Sleeps before the first check as well, so nothing is looked at right after start-up. The
// optional count bounds the loop, and a failed check does not end it.
void segment_watch_loop(const std::function<void(std::chrono::seconds)>& sleep,
                        const std::function<support::Status()>& check, std::optional<int> checks) {
  for (int n = 0; !checks || n < *checks; ++n) {
    sleep(kSegmentWatchInterval);
    if (auto r = check(); !r.ok()) VX_DEBUG(kTarget, "[STORAGE_MAINTENANCE] segment watch skipped: {}", r.error());
  }
}

// Starts the loops on detached threads that run until the process ends, hence their own copies of
// the shared pointers and the sink. Throws std::runtime_error if a thread cannot be created.
void start_daemon(std::shared_ptr<FtsMaintenanceRuntime> fts, BusyNoticeSink notices,
                  std::shared_ptr<UserActivity> activity) {
  if (g_daemon_started.exchange(true)) return;
  try {
    std::thread([fts, notices, activity] {
      // Made once outside the loop, so that the time of the last integrity check carries over from
      // pass to pass.
      auto checked_at = std::make_shared<std::atomic<std::uint64_t>>(0);
      const std::uint64_t started_at = unix_now();
      daemon_loop([](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
                  [fts, notices, checked_at, started_at, activity] {
                    return storage_maintenance_run(notices, fts, checked_at, started_at, activity);
                  });
    }).detach();
    // Without an engine there are no segments to watch, and just the full pass runs, which then
    // covers the database alone.
    if (fts)
      std::thread([fts, notices, activity] {
        auto settled = std::make_shared<std::string>();
        segment_watch_loop([](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
                           [fts, notices, settled, activity] {
                             return on_installed(notices, fts, compact_if_many_segments, nullptr, 0, activity, settled);
                           });
      }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace tessaro_lib::storage_maintenance
