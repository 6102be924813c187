#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "db_fixture.h"
#include "database/repair.h"
#include "storage_maintenance/storage_maintenance.h"
#include "support/clock.h"

using namespace dbtest;
namespace sm = tessaro_lib::storage_maintenance;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

struct FakeFts : sm::FtsMaintenanceRuntime {
  sm::FtsIdleSnapshot snap;
  std::vector<sm::SegmentFigures> segs;
  std::vector<std::string> requested;
  sm::FtsIdleSnapshot idle_snapshot() override { return snap; }
  std::vector<sm::SegmentFigures> segment_summaries() override { return segs; }
  sm::SegmentMaintenanceAnswer request_segment_maintenance(const std::string& id) override {
    requested.push_back(id);
    return {};
  }
  // Completed this many times, then nothing left; `after_each` may change the picture meanwhile.
  int compactions_left = 0;
  int compactions = 0;
  bool fail = false;
  std::function<void(FakeFts&)> after_each;
  sm::SegmentMaintenanceAnswer request_compaction() override {
    ++compactions;
    if (after_each) after_each(*this);
    if (fail) return {sm::SegmentMaintenanceAnswer::Kind::Failed, "disk full"};
    if (compactions_left-- > 0) return {sm::SegmentMaintenanceAnswer::Kind::Completed, "seg"};
    return {sm::SegmentMaintenanceAnswer::Kind::Skipped, "nothing_to_compact"};
  }
  void emit_progress(std::string_view, bool) override {}
};

sm::SegmentSizeSummary seg(std::string id, std::uint64_t bytes, std::uint32_t max_doc, std::uint32_t deleted) {
  return {std::move(id), bytes, max_doc - deleted, max_doc, deleted};
}

}  // namespace

TEST(StorageMaintenanceState, WrittenCompactAndReadStrictly) {
  EXPECT_EQ(sm::to_json(sm::StorageMaintenanceState{}),
            R"({"schema_version":1,"last_sqlite_vacuum_at":null,"last_lumbra_maintenance_at":null,"last_failure":null,"last_observation":null})");
  sm::StorageMaintenanceState full;
  full.last_sqlite_vacuum_at = 5;
  full.last_failure = sm::StorageMaintenanceFailure{"sqlite_failed", "disk \"full\"", 7};
  full.last_observation = sm::StorageMaintenanceObservation{1, 2, 3, 4, 5, 6};
  auto back = sm::storage_maintenance_state_from_json(sm::to_json(full) + "\n");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full);

  struct Case {
    const char* text;
    const char* error_start;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"schema_version":1})", nullptr},
      {R"([1,null,null,null,null])", nullptr},
      {R"({"schema_version":2,"extra":true})", nullptr},
      {R"({"last_sqlite_vacuum_at":1})", "missing field `schema_version`"},
      {R"([1,null,null])", "invalid length 3, expected struct StorageMaintenanceState with 5 elements"},
      {R"({"schema_version":1,"last_failure":{"kind":"k","reason":"r"}})", "missing field `at`"},
      {R"({"schema_version":1,"last_observation":[1,2,3,4,-1,6]})", "invalid value: integer `-1`, expected u64"},
      {R"({"schema_version":1,"last_observation":{"sqlite_db_size_bytes":1,"sqlite_wal_size_bytes":1,"sqlite_freelist_bytes":1,"lumbra_segments":1.5,"lumbra_deleted_docs":1,"lumbra_largest_segment_bytes":1}})",
       "invalid type"},
      {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
      {R"({"schema_version":1} x)", "trailing characters"},
  };
  for (const auto& k : cases) {
    auto r = sm::storage_maintenance_state_from_json(k.text);
    if (!k.error_start) {
      EXPECT_TRUE(r.ok()) << k.text << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << k.text;
      EXPECT_EQ(r.error().rfind(k.error_start, 0), 0u) << k.text << ": " << r.error();
    }
  }
}

TEST(StorageMaintenanceGates, CompactionAndCheckpointThresholds) {
  using C = sm::CompactionClass;
  const std::uint64_t now = 10'000'000;
  struct Case {
    std::uint64_t db, freelist;
    std::uint64_t idle;
    bool quiet;
    std::optional<std::uint64_t> vacuum;
    C expected;
  };
  const Case cases[] = {
      {100 * MiB, 100 * MiB, 9999, true, std::nullopt, C::Small},
      {100 * MiB + 1, 50 * MiB, 600, true, std::nullopt, C::Compact},
      {100 * MiB + 1, 50 * MiB - 1, 600, true, std::nullopt, C::LittleFreeSpace},
      {1024 * MiB, 214748364, 600, true, std::nullopt, C::Compact},
      {1024 * MiB, 214748363, 600, true, std::nullopt, C::LittleFreeSpace},
      {200 * MiB, 100 * MiB, 599, true, std::nullopt, C::Deferred},
      {200 * MiB, 100 * MiB, 600, false, std::nullopt, C::NotQuiet},
      {200 * MiB, 100 * MiB, 600, true, now - 604799, C::VacuumedRecently},
      {200 * MiB, 100 * MiB, 600, true, now - 604800, C::Compact},
  };
  for (const auto& k : cases)
    EXPECT_EQ(sm::classify_compaction(k.db, k.freelist, false, k.idle, k.quiet, k.vacuum, now), k.expected)
        << k.db << " " << k.freelist;
  EXPECT_EQ(sm::classify_compaction(200 * MiB, 0, true, 600, true, std::nullopt, now), C::Compact);  // overflowed

  EXPECT_FALSE(sm::wal_checkpoint_due(true, 400 * MiB, 64 * MiB));
  EXPECT_TRUE(sm::wal_checkpoint_due(true, 400 * MiB, 64 * MiB + 1));
  EXPECT_FALSE(sm::wal_checkpoint_due(true, 400 * MiB, 0));
  EXPECT_FALSE(sm::wal_checkpoint_due(true, 0, 10 * MiB));
  EXPECT_TRUE(sm::wal_checkpoint_due(true, 4 * MiB, MiB + 1));
  EXPECT_FALSE(sm::wal_checkpoint_due(false, 4 * MiB, 100 * MiB));
}

TEST(StorageMaintenanceGates, SegmentSelection) {
  EXPECT_FALSE(sm::is_dirty(seg("a", 400 * MiB, 1000, 199)));
  EXPECT_TRUE(sm::is_dirty(seg("a", 400 * MiB, 1000, 200)));
  EXPECT_EQ(sm::estimated_deleted_bytes(200, 400 * MiB, 1000), 83886080u);
  EXPECT_FALSE(sm::is_dirty(seg("z", 400 * MiB, 0, 0)));
  EXPECT_EQ(sm::estimated_deleted_bytes(UINT32_MAX, UINT64_MAX / 2, 10), UINT64_MAX / 10);
  EXPECT_TRUE(sm::any_segment_over_delete_threshold({seg("big", 600 * MiB, 100, 25)}));
  EXPECT_FALSE(sm::any_segment_over_delete_threshold({seg("big", 512 * MiB, 100, 25)}));

  sm::GateInputs in;
  in.snapshot.initialized = true;
  in.now = 100'000;
  in.segments = {seg("b", 400 * MiB, 1000, 200), seg("a", 400 * MiB, 1000, 200), seg("c", 300 * MiB, 1000, 300)};
  // Equal estimates (b, a: 80 MiB; c: 90 MiB): c has the largest estimate.
  EXPECT_EQ(sm::evaluate_segment_gate(in).segment, "c");
  in.segments.pop_back();
  EXPECT_EQ(sm::evaluate_segment_gate(in).segment, "a");  // then by id
  in.segments.push_back(seg("d", 320 * MiB, 1000, 250));  // 80 MiB estimate, higher share
  EXPECT_EQ(sm::evaluate_segment_gate(in).segment, "d");

  struct Refusal {
    std::function<void(sm::GateInputs&)> change;
    const char* reason;
  };
  const Refusal refusals[] = {
      {[](auto& g) { g.snapshot.actor_healthy = false; }, "actor_unhealthy"},
      {[](auto& g) { g.snapshot.recovery_paused_until = g.now + 1; }, "actor_recovery_paused"},
      {[](auto& g) { g.scan_active = true; }, "scan_active"},
      {[](auto& g) { g.snapshot.queue_idle = false; }, "fts_queue_active"},
      {[](auto& g) { g.snapshot.last_commit_at = g.now - 59; }, "commit_cooldown"},
      {[](auto& g) { g.user_searching = true; }, "user_searching"},
      {[](auto& g) { g.last_lumbra_maintenance_at = g.now - 3599; }, "maintenance_cooldown"},
      {[](auto& g) { g.maintenance_running = true; }, "maintenance_already_running"},
      {[](auto& g) { g.probe_passed = false; }, "directory_gc_probe_failed"},
      {[](auto& g) { g.segments = {seg("big", 600 * MiB, 100, 25)}; }, "oversized_dirty_segment"},
      {[](auto& g) { g.segments = {seg("clean", 600 * MiB, 100, 1)}; }, "no_dirty_segment"},
  };
  for (const auto& r : refusals) {
    auto g = in;
    r.change(g);
    auto out = sm::evaluate_segment_gate(g);
    EXPECT_FALSE(out.segment) << r.reason;
    EXPECT_EQ(out.refusal, r.reason);
  }
}

TEST(StorageMaintenanceFiles, ProbeAndSegmentSizes) {
  TempRoot root;
  const auto dir = root.path() / "fts";
  EXPECT_TRUE(sm::directory_probe(dir));  // missing directory passes
  fs::create_directories(dir / "abc.sub");
  EXPECT_TRUE(sm::directory_probe(dir));
  EXPECT_FALSE(fs::exists(dir / ".kroft-maintenance-probe"));
  std::ofstream(dir / ".kroft-maintenance-probe") << "x";
  EXPECT_FALSE(sm::directory_probe(dir));
  std::ofstream(dir / "abc.idx") << std::string(100, 'x');
  std::ofstream(dir / "abc.store") << std::string(23, 'x');
  std::ofstream(dir / "abd.idx") << std::string(7, 'x');
  EXPECT_EQ(sm::segment_on_disk_size(dir, "abc"), 123u);
  EXPECT_EQ(sm::segment_on_disk_size(root.path() / "none", "abc"), 0u);
  // One listing serves every segment; a file counts for each id its name begins with.
  EXPECT_EQ(sm::segment_disk_sizes(dir, {"abd", "ab", "abc", "zz"}), (std::vector<std::uint64_t>{7u, 130u, 123u, 0u}));
  EXPECT_EQ(sm::seconds_since_last_write(root.path() / "missing.db", 100), UINT64_MAX);
}

TEST(StorageMaintenanceRun, CheckpointsAnalysesAndRecordsItsState) {
  TempRoot root;
  auto opts = options_for(root.path());
  auto pool = start(opts);
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  // Grow the log well past a quarter of the database.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE bulk (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                              "WHERE i < 2000) INSERT INTO bulk SELECT randomblob(1000) FROM n;")
                  .ok());
  ASSERT_TRUE(c.execute("INSERT INTO settings VALUES ('storage_maintenance.state', '{\"schema_version\":2}')").ok());
  const auto wal = fs::path(opts.locations.database_path.string() + "-wal");
  const auto wal_before = fs::file_size(wal);
  ASSERT_GT(wal_before, fs::file_size(opts.locations.database_path) / 4);

  auto fts = std::make_shared<FakeFts>();
  fts->snap.initialized = true;
  fts->segs = {{"seg1", 400 * MiB, 1000, 200}, {"seg2", 10 * MiB, 10, 0}};
  sm::RunEnvironment env{opts.locations.database_path, opts.locations.fts_index_dir, fts, 1'000'000, {}, nullptr, 0, nullptr, nullptr};
  auto r = sm::run_on(c, env);
  ASSERT_TRUE(r.ok()) << r.error();
  // Truncated; only the run's own later writes (statistics, state) are in the log now.
  EXPECT_LT(fs::file_size(wal), wal_before / 20);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='sqlite_stat1'"), 1);  // ANALYZE ran
  EXPECT_EQ(fts->requested, std::vector<std::string>{"seg1"});
  auto stored = sm::load_state(c);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->second);
  EXPECT_EQ(stored->first.last_lumbra_maintenance_at, 1'000'000u);
  ASSERT_TRUE(stored->first.last_observation);
  EXPECT_EQ(stored->first.last_observation->lumbra_segments, 2u);
  EXPECT_EQ(stored->first.last_observation->lumbra_deleted_docs, 200u);
  EXPECT_EQ(stored->first.last_observation->lumbra_largest_segment_bytes, 400 * MiB);

  // Within the hour nothing is attempted and a valid state is not rewritten.
  const auto before = text(c, "SELECT value FROM settings WHERE key='storage_maintenance.state'");
  env.now += 100;
  ASSERT_TRUE(sm::run_on(c, env).ok());
  EXPECT_EQ(fts->requested.size(), 1u);
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='storage_maintenance.state'"), before);

  // A failed maintenance is recorded; a later success clears it.
  struct FailingFts : FakeFts {
    sm::SegmentMaintenanceAnswer request_segment_maintenance(const std::string&) override {
      return {sm::SegmentMaintenanceAnswer::Kind::Failed, "merge failed"};
    }
  };
  auto failing = std::make_shared<FailingFts>();
  failing->snap.initialized = true;
  failing->segs = fts->segs;
  env.fts = failing;
  env.now += 3600;
  ASSERT_TRUE(sm::run_on(c, env).ok());
  auto after = sm::load_state(c);
  ASSERT_TRUE(after->first.last_failure);
  EXPECT_EQ(after->first.last_failure->kind, "lumbra_failed");
  EXPECT_EQ(after->first.last_failure->reason, "merge failed");
}

TEST(StorageMaintenanceRun, CompactsSmallSegmentsOnlyWhileIdleAndManyWithoutTheCooldown) {
  TempRoot root;
  auto opts = options_for(root.path());
  auto pool = start(opts);
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  const std::uint64_t now = 1'000'000;
  auto run = [&](const std::function<void(FakeFts&)>& setup) {
    auto fts = std::make_shared<FakeFts>();
    fts->snap.initialized = true;
    fts->compactions_left = 5;
    setup(*fts);
    sm::RunEnvironment env{opts.locations.database_path, opts.locations.fts_index_dir, fts, now, {}, nullptr, 0, nullptr, nullptr};
    EXPECT_TRUE(sm::run_on(c, env).ok());
    return fts->compactions;
  };
  // Idle: merge after merge until the actor has nothing left (the sixth answer).
  EXPECT_EQ(run([](FakeFts&) {}), 6);
  // Not idle: nothing is asked.
  EXPECT_EQ(run([&](FakeFts& f) { f.snap.last_commit_at = now - 30; }), 0);
  EXPECT_EQ(run([](FakeFts& f) { f.snap.queue_idle = false; }), 0);
  EXPECT_EQ(run([](FakeFts& f) { f.snap.actor_healthy = false; }), 0);
  // Work that arrives during the compaction stops it after the merge under way.
  EXPECT_EQ(run([](FakeFts& f) {
              f.after_each = [](FakeFts& g) {
                if (g.compactions == 2) g.snap.queue_idle = false;
              };
            }),
            2);
  // So does a commit, or a scan that starts.
  EXPECT_EQ(run([&](FakeFts& f) {
              f.after_each = [&](FakeFts& g) {
                if (g.compactions == 3) g.snap.last_commit_at = now;
              };
            }),
            3);
  EXPECT_EQ(run([&](FakeFts& f) {
              f.after_each = [&](FakeFts& g) {
                if (g.compactions == 2) {
                  ASSERT_TRUE(c.execute("INSERT INTO scan_jobs (run_id, kind, status) VALUES ('r1', 'full', 'running')").ok());
                }
              };
            }),
            2);
  EXPECT_EQ(run([](FakeFts&) {}), 0);  // the scan still runs

  // Bulk indexing leaves a segment per commit; past the bound their compaction starts as soon as
  // the pipeline is idle, without the minute's cooldown after the last commit.
  ASSERT_TRUE(c.execute("DELETE FROM scan_jobs").ok());
  auto run_many = [&](std::size_t segments, const std::function<void(FakeFts&)>& setup,
                      std::shared_ptr<std::string> settled = nullptr) {
    auto fts = std::make_shared<FakeFts>();
    fts->snap.initialized = true;
    fts->snap.last_commit_at = now - 5;
    fts->compactions_left = 3;
    for (std::size_t i = 0; i < segments; ++i) fts->segs.push_back({"s" + std::to_string(i), 1000, 100, 0});
    setup(*fts);
    sm::RunEnvironment env{opts.locations.database_path, opts.locations.fts_index_dir, fts, now, {}, nullptr, 0, nullptr, nullptr};
    env.settled_layout = std::move(settled);
    EXPECT_TRUE(sm::compact_if_many_segments(c, env).ok());
    return fts->compactions;
  };
  const std::size_t many = sm::kPromptCompactionSegments + 1, few = sm::kSettledSegments;
  EXPECT_EQ(run_many(many, [](FakeFts&) {}), 4);  // merge after merge until the actor has nothing left
  EXPECT_EQ(run_many(few, [](FakeFts&) {}), 0);   // the watch leaves so few alone
  // A few more: compacted as soon as the pipeline is idle too, and a layout the actor found
  // nothing to merge in (or failed on) is not asked about again until it changes.
  auto settled = std::make_shared<std::string>();
  const auto none_left = [](FakeFts& f) { f.compactions_left = 0; };
  EXPECT_EQ(run_many(few + 1, [](FakeFts&) {}, settled), 4);
  EXPECT_EQ(run_many(few + 1, none_left, settled), 0);
  EXPECT_EQ(run_many(few + 2, none_left, settled), 1);
  EXPECT_EQ(run_many(few + 1, [](FakeFts& f) { f.snap.queue_idle = false; }, settled), 0);
  EXPECT_EQ(run_many(few + 1, none_left, settled), 1);  // a refusal settles nothing
  EXPECT_EQ(run_many(few + 1, [](FakeFts& f) { f.compactions_left = 0; f.segs[0].id = "t0"; }, settled), 1);
  // What the actor last looked at is what settles, not the layout the run began with.
  EXPECT_EQ(run_many(few + 3,
                     [](FakeFts& f) {
                       f.compactions_left = 1;
                       f.after_each = [](FakeFts& g) {
                         if (g.compactions == 1) g.segs.pop_back();
                       };
                     },
                     settled),
            2);
  EXPECT_EQ(run_many(few + 2, none_left, settled), 0);
  EXPECT_EQ(run_many(few + 4, [](FakeFts& f) { f.fail = true; }, settled), 1);
  EXPECT_EQ(run_many(few + 4, [](FakeFts& f) { f.fail = true; }, settled), 0);
  EXPECT_EQ(run_many(many, [](FakeFts& f) { f.snap.queue_idle = false; }), 0);
  EXPECT_EQ(run_many(many, [](FakeFts& f) { f.snap.actor_healthy = false; }), 0);
  EXPECT_EQ(run_many(many, [](FakeFts& f) {
              f.after_each = [](FakeFts& g) {
                if (g.compactions == 2) g.snap.queue_idle = false;
              };
            }),
            2);
  // Crowded: the compaction runs beside the queue's work, and stops once the segments are few again.
  const std::size_t crowded = sm::kBusyCompactionSegments + 1;
  auto shrink = [](FakeFts& g) { g.segs.resize(g.segs.size() - 10); };
  EXPECT_EQ(run_many(crowded, [](FakeFts& f) { f.snap.queue_idle = false; }), 4);
  EXPECT_EQ(run_many(crowded,
                     [&](FakeFts& f) {
                       f.snap.queue_idle = false;
                       f.compactions_left = 100;
                       f.after_each = shrink;
                     }),
            4);  // 65 -> 55 -> 45 -> 35 -> 25: few again
  EXPECT_EQ(run_many(crowded, [](FakeFts& f) { f.snap.actor_healthy = false; }), 0);
  ASSERT_TRUE(c.execute("INSERT INTO scan_jobs (run_id, kind, status) VALUES ('r1', 'full', 'running')").ok());
  EXPECT_EQ(run_many(many, [](FakeFts&) {}), 0);
  EXPECT_EQ(run_many(crowded, [](FakeFts&) {}), 4);  // beside the scan too
  // The pass keeps the cooldown for a few segments, and drops it for many.
  EXPECT_EQ(sm::idle_refusal({.initialized = true, .actor_healthy = true, .recovery_paused_until = std::nullopt, .queue_idle = true, .last_commit_at = now - 5}, false, now), "commit_cooldown");
  EXPECT_EQ(sm::idle_refusal({.initialized = true, .actor_healthy = true, .recovery_paused_until = std::nullopt, .queue_idle = true, .last_commit_at = now - 5}, false, now, false), std::nullopt);

  std::vector<std::string> events;
  sm::segment_watch_loop([&](std::chrono::seconds d) { events.push_back("sleep " + std::to_string(d.count())); },
                         [&]() -> support::Status {
                           events.push_back("check");
                           return support::err("busy");
                         },
                         2);
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 10", "check", "sleep 10", "check"}));
}

// A merge beside a burst of searches slows each of them: the compaction of a few segments waits
// for a pause in the searches, though not for ever, and that of many does not wait.
TEST(StorageMaintenanceRun, TheCompactionOfAFewSegmentsWaitsForAPauseInTheSearches) {
  using std::chrono::seconds;
  TempRoot root;
  auto opts = options_for(root.path());
  auto pool = start(opts);
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  auto clock = std::make_shared<tessaro_lib::support::ManualClock>();
  auto activity = std::make_shared<sm::UserActivity>(clock);
  auto fts_of = [](std::size_t segments) {
    auto fts = std::make_shared<FakeFts>();
    fts->snap.initialized = true;
    fts->compactions_left = 2;
    for (std::size_t i = 0; i < segments; ++i) fts->segs.push_back({"s" + std::to_string(i), 1000, 100, 0});
    return fts;
  };
  auto compact = [&](std::shared_ptr<FakeFts> fts) {
    sm::RunEnvironment env{opts.locations.database_path, opts.locations.fts_index_dir, fts, 1'000'000, {}, nullptr, 0,
                           activity, nullptr};
    EXPECT_TRUE(sm::compact_if_many_segments(c, env).ok());
  };

  activity->note_search();
  auto many = fts_of(sm::kPromptCompactionSegments + 1);
  compact(many);
  EXPECT_EQ(many->compactions, 3);

  auto few = fts_of(sm::kSettledSegments + 1);
  {
    std::jthread t([&] { compact(few); });
    EXPECT_TRUE(clock->wait_for_sleepers(1, std::chrono::milliseconds(10'000)));
    clock->advance(seconds(1));
    activity->note_search();  // the burst goes on
    clock->advance(sm::kCompactionSearchPause - seconds(1));
    EXPECT_EQ(few->compactions, 0);
    clock->advance(sm::kCompactionSearchPause);
  }
  EXPECT_EQ(few->compactions, 3);

  // A search every second: the compaction goes ahead once it has waited its most.
  auto busy = fts_of(sm::kSettledSegments + 1);
  activity->note_search();
  {
    std::jthread t([&] { compact(busy); });
    for (auto waited = seconds(0); waited < sm::kCompactionSearchWaitMost; waited += seconds(1)) {
      if (!clock->wait_for_sleepers(1, std::chrono::milliseconds(10'000))) {
        ADD_FAILURE() << "the compaction did not wait for the searches";
        break;
      }
      EXPECT_EQ(busy->compactions, 0);
      activity->note_search();
      clock->advance(seconds(1));
    }
  }
  EXPECT_EQ(busy->compactions, 3);
}

TEST(StorageMaintenanceDaemon, WaitsThirtySecondsThenEveryFiveMinutes) {
  std::vector<std::string> events;
  int n = 0;
  sm::daemon_loop([&](std::chrono::seconds d) { events.push_back("sleep " + std::to_string(d.count())); },
                  [&]() -> support::Status {
                    events.push_back("pass");
                    return ++n == 1 ? support::Status(support::err("busy")) : support::ok_status();
                  },
                  2);
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 30", "pass", "sleep 300", "pass", "sleep 300"}));
}

namespace {
struct NoticeLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  sm::BusyNoticeSink sink() {
    return [this](const std::string& event, const std::string& payload) {
      std::lock_guard lk(mu);
      payloads.push_back(event + " " + payload);
      cv.notify_all();
    };
  }
  size_t wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return payloads.size() >= n; });
    return payloads.size();
  }
};
}  // namespace

TEST(MaintenanceBusyNotice, AQuickStepSendsNothingAndALongOneIsBusyThenIdle) {
  auto clock = std::make_shared<tessaro_lib::support::ManualClock>();
  NoticeLog quick;
  {
    auto n = sm::start_busy_notice(quick.sink(), "sqlite_maintenance", clock);
    ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(5)));
    clock->advance(std::chrono::seconds(1));
    sm::finish_busy_notice(n);
  }
  clock->advance(std::chrono::seconds(4));  // the thread wakes, finds the step over and ends
  EXPECT_EQ(quick.wait_for(1, std::chrono::milliseconds(300)), 0u);

  NoticeLog slow;
  auto n = sm::start_busy_notice(slow.sink(), "lumbra_maintenance", clock);
  ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(5)));
  clock->advance(std::chrono::seconds(5));
  ASSERT_EQ(slow.wait_for(1), 1u);
  clock->advance(std::chrono::seconds(2));
  sm::finish_busy_notice(n);
  sm::finish_busy_notice(n);  // idempotent, and so is the drop
  ASSERT_EQ(slow.payloads.size(), 2u);
  EXPECT_EQ(slow.payloads[0],
            R"(fts-progress {"current":0,"total":1,"pending_total":1,"filename":"","is_optimization":true,"source":"system","batch_total":1,"status":"lumbra_maintenance"})");
  EXPECT_EQ(slow.payloads[1],
            R"(fts-progress {"current":1,"total":1,"pending_total":0,"filename":"","is_optimization":false,"source":"system","batch_total":1,"status":null})");
}

TEST(StorageMaintenanceIntegrity, TheFullCheckIsDueDailyWhileQuietAndAtOnceForALargeDatabase) {
  const std::uint64_t day = sm::kIntegrityCheckEverySecs, start = 1'000'000, small = MiB, large = 100 * MiB;
  struct Case {
    bool quiet;
    std::uint64_t size, last, now;
    bool due;
  };
  const Case cases[] = {
      {true, small, 0, start + 60, false},         // checked in full at start
      {true, large, 0, start + 60, true},          // checked only quickly at start
      {false, large, 0, start + 60, false},        // never while busy
      {true, small, 0, start + day, true},         // a day up
      {true, large, start + 60, start + 120, false},
      {true, large, start + 60, start + 60 + day, true},
      {false, small, start, start + 2 * day, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sm::integrity_check_due(c.quiet, c.size, 64 * MiB, c.last, c.now, start), c.due)
        << c.quiet << " " << c.size << " " << c.last << " " << c.now;
}

// A damage the start-up check could not see (the file changed while the program ran) is found
// by the idle check, recorded beside the database and checked in full by the next start.
TEST(StorageMaintenanceIntegrity, TheIdleCheckRecordsADamageForTheNextStart) {
  TempRoot root;
  auto opts = options_for(root.path());
  const auto db = opts.locations.database_path;
  auto pool = start(opts);
  {
    auto conn = std::move(pool->get()).value();
    ASSERT_TRUE(conn.get()
                    .execute_batch("CREATE TABLE t (x TEXT); CREATE INDEX ti ON t(x); WITH RECURSIVE n(i) AS (SELECT 1 "
                                   "UNION ALL SELECT i+1 FROM n WHERE i < 3000) INSERT INTO t SELECT 'value-' || i FROM n;"
                                   "PRAGMA wal_checkpoint(TRUNCATE);")
                    .ok());
  }
  auto fresh = [&] { return std::move(sql::Connection::open(db.string(), sql::kOpenPooled)).value(); };
  auto checked_at = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint64_t now = 10'000'000;
  sm::RunEnvironment env{db, opts.locations.fts_index_dir, nullptr, now, {}, checked_at, now - 2 * sm::kIntegrityCheckEverySecs, nullptr, nullptr};
  {
    auto c = fresh();
    ASSERT_TRUE(sm::run_on(c, env).ok());
  }
  EXPECT_EQ(checked_at->load(), now);
  EXPECT_FALSE(fs::exists(tessaro_lib::database::check_failed_marker(db)));

  // One byte of an index entry changed: the rows still read, the index no longer matches them.
  std::int64_t page = 0, page_size = 0;
  {
    auto c = fresh();
    page = std::move(sql::query_i64(c, "SELECT pageno FROM dbstat WHERE name = 'ti' AND pagetype = 'leaf' LIMIT 1")).value();
    page_size = std::move(sql::query_i64(c, "PRAGMA page_size")).value();
  }
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = page * page_size - 3;
    f.seekg(at);
    const char b = static_cast<char>(f.get() ^ 0x01);
    f.seekp(at);
    f.put(b);
  }
  env.now = now + sm::kIntegrityCheckEverySecs;
  {
    auto c = fresh();
    ASSERT_TRUE(sm::run_on(c, env).ok());
  }
  const auto marker = tessaro_lib::database::check_failed_marker(db);
  ASSERT_TRUE(fs::exists(marker));
  std::ifstream in(marker);
  std::string finding;
  std::getline(in, finding);
  EXPECT_NE(finding.find("integrity_check"), std::string::npos) << finding;
  pool.reset();
  // The next start checks in full whatever the size, and finds it.
  tessaro_lib::database::CheckOptions quick_only;
  quick_only.full_check_below = 0;
  EXPECT_FALSE(tessaro_lib::database::check_database_file(db, quick_only).empty());
}

// A searching user is not a quiet program: the full check and the statistics wait until the
// searches have stopped for a while.
TEST(StorageMaintenanceIntegrity, WaitsWhileTheUserSearches) {
  TempRoot root;
  auto opts = options_for(root.path());
  const auto db = opts.locations.database_path;
  auto pool = start(opts);
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');").ok());
  auto clock = std::make_shared<tessaro_lib::support::ManualClock>();
  auto activity = std::make_shared<sm::UserActivity>(clock);
  auto checked_at = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint64_t now = 10'000'000;
  sm::RunEnvironment env{db, opts.locations.fts_index_dir, nullptr, now, {}, checked_at,
                         now - 2 * sm::kIntegrityCheckEverySecs, activity, nullptr};
  const auto analysed = [&] { return count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='sqlite_stat1'"); };

  activity->note_search();
  clock->advance(sm::kSearchQuiet - std::chrono::seconds(1));
  ASSERT_TRUE(sm::run_on(c, env).ok());
  EXPECT_EQ(checked_at->load(), 0u);
  EXPECT_EQ(analysed(), 0);

  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(sm::run_on(c, env).ok());
  EXPECT_EQ(checked_at->load(), now);
  EXPECT_EQ(analysed(), 1);

  // Put off for a week, the check runs however recently the user searched.
  activity->note_search();
  checked_at->store(0);
  env.started_at = now - sm::kIntegrityCheckOverdueSecs + 1;
  ASSERT_TRUE(sm::run_on(c, env).ok());
  EXPECT_EQ(checked_at->load(), 0u);
  env.started_at = now - sm::kIntegrityCheckOverdueSecs;
  ASSERT_TRUE(sm::run_on(c, env).ok());
  EXPECT_EQ(checked_at->load(), now);
}

// A search that arrives before or during the check stops it, unfinished and marked so (the
// caller then runs it again later); a background check runs at the lowest priority.
TEST(StorageMaintenanceIntegrity, TheIdleCheckGivesWayToASearch) {
  TempRoot root;
  auto opts = options_for(root.path());
  auto pool = start(opts);
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  // Large enough that the full check lasts far longer than one poll.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x TEXT, y TEXT); CREATE INDEX tx ON t(x); CREATE INDEX ty ON t(y);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 60000) "
                              "INSERT INTO t SELECT 'value-' || i, hex(randomblob(16)) FROM n;")
                  .ok());
  tessaro_lib::database::CheckOptions check;
  check.idle_check_poll = std::chrono::milliseconds(1);

  int asked = 0;
  auto at_once = tessaro_lib::database::idle_check(c, check, [&] { return ++asked > 0; });
  EXPECT_TRUE(at_once.gave_way);
  EXPECT_FALSE(at_once.finished);
  EXPECT_EQ(asked, 1);

  // A search during the check stops it. The check must still run when the watch first looks,
  // which a loaded machine may not grant at the first try. `nice` is the checking thread's.
  const auto stopped_by_a_search = [&](bool background, int* nice) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::atomic<int> calls{0};
      std::atomic<int> seen{-100};
      auto during = tessaro_lib::database::idle_check(
          c, check,
          [&] {
            if (calls++ == 0) return false;  // asked before the check begins
            seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
            return true;
          },
          background);
      EXPECT_TRUE(during.damage.empty());
      EXPECT_NE(during.gave_way, during.finished);
      if (during.gave_way) {
        *nice = seen;
        return true;
      }
    }
    return false;
  };
  const int own_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  int nice = -100;
  EXPECT_TRUE(stopped_by_a_search(true, &nice));
  EXPECT_EQ(nice, 19);
  // A check that must finish (put off too long) keeps the program's priority.
  EXPECT_TRUE(stopped_by_a_search(false, &nice));
  EXPECT_EQ(nice, own_nice);

  // Without a search it finishes, and the connection is usable afterwards.
  auto full = tessaro_lib::database::idle_check(c, check, [] { return false; });
  EXPECT_TRUE(full.finished);
  EXPECT_FALSE(full.gave_way);
  EXPECT_TRUE(full.damage.empty());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 60000);
}

// The watch behind the idle steps: it stops a long statement at the first poll that asks it to
// give way, or at its budget, and says which.
TEST(StorageMaintenanceIntegrity, AWatchedStepStopsForASearchOrItsBudget) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  const char* endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT COUNT(*) FROM n";
  std::atomic<int> asked{0};
  tessaro_lib::support::Result<std::int64_t> r = std::int64_t{0};
  auto w = tessaro_lib::database::run_watched(c, std::chrono::minutes(10), [&] { return asked++ > 0; },
                                              std::chrono::milliseconds(1), [&] { r = sql::query_i64(c, endless); });
  EXPECT_TRUE(w.stopped && w.gave_way);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_info().primary, SQLITE_INTERRUPT);

  w = tessaro_lib::database::run_watched(c, std::chrono::milliseconds(20), {}, std::chrono::milliseconds(1),
                                         [&] { r = sql::query_i64(c, endless); });
  EXPECT_TRUE(w.stopped);
  EXPECT_FALSE(w.gave_way);
  EXPECT_FALSE(r.ok());
  // A short one is left alone, and the connection works on.
  w = tessaro_lib::database::run_watched(c, std::chrono::minutes(10), [] { return false; },
                                         std::chrono::milliseconds(1), [&] { r = sql::query_i64(c, "SELECT 7"); });
  EXPECT_FALSE(w.stopped);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}
