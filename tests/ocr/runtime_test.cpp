// The OCR runtime over a fake work store and fake workers: dispatch within the image
// concurrency, worker start-up, settlement, errors that stop it, idle reclaim, back-off, status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "ocr/error.h"
#include "ocr/runtime/runtime.h"
#include "ocr/store.h"

namespace {

namespace rt = tessaro_lib::ocr::runtime;
namespace pd = tessaro_lib::ocr::paddle;
using tessaro_lib::ocr::OcrError;
using tessaro_lib::support::CancellationToken;
using tessaro_lib::support::Result;
using namespace std::chrono_literals;

// Counters and switches shared by the fake workers of one test. They are atomic because the
// runtime's task threads write them while the test thread reads. Workers and factory hold only a
// reference, so this must be declared before the runtime and outlive it.
struct Shared {
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> made{0};
  std::atomic<bool> engine_gone{false};
  std::atomic<bool> fail_start{false};
};

class FakeWorker : public rt::Worker {
 public:
  FakeWorker(Shared& s, bool keep) : s_(s), keep_(keep) {}
  Result<pd::RecognizeOutcome> recognize(const tessaro_lib::ocr::image::RgbImage& img,
                                         const CancellationToken& cancel) override {
    const int now = ++s_.running;
    // Raises max_running to this call's count without a lock. When the exchange fails, `seen` is
    // reloaded with the stored value, so the loop ends as soon as another thread has recorded an
    // equal or higher count.
    int seen = s_.max_running.load();
    while (now > seen && !s_.max_running.compare_exchange_weak(seen, now)) {
    }
    // The pause makes concurrent calls overlap, so that a breach of the concurrency would show in
    // max_running. The count goes down before the first return, so a cancelled or failed call does
    // not stay counted.
    std::this_thread::sleep_for(5ms);
    --s_.running;
    if (cancel.is_cancelled()) return OcrError::cancelled();
    if (s_.engine_gone) return OcrError::engine_unavailable("detector", OcrError::model("gone"));
    pd::RecognizeOutcome out;
    // The text is the picture's width, which FakeStore::decode_unit sets to the unit number plus
    // one. A settled text therefore proves which picture was recognised: unit 2 must give "3".
    out.blocks.push_back({std::to_string(img.width), 0.9f, {}});
    return out;
  }
  bool is_usable() override { return true; }
  bool prefer_to_keep() override { return keep_; }

 private:
  Shared& s_;
  bool keep_;
};

rt::WorkerFactory factory(Shared& s) {
  return [&s](const CancellationToken&) -> Result<std::shared_ptr<rt::Worker>> {
    // Checked before the counter goes up, so `made` counts only start-ups that succeeded.
    if (s.fail_start) return OcrError::model("checksum mismatch: /m/rec.onnx");
    const int n = ++s.made;
    // Only the second worker made asks to be kept; the idle test relies on this to tell
    // KeepPartial, which leaves one worker, from Unload, which leaves none.
    return std::shared_ptr<rt::Worker>(std::make_shared<FakeWorker>(s, n == 2));
  };
}

// Files of `units` units each; a unit's picture is as wide as its unit number plus one.
class FakeStore : public rt::WorkStore {
 public:
  std::mutex mu;
  bool on = true;
  std::vector<rt::WorkFile> queue;
  std::map<std::pair<std::int64_t, std::size_t>, std::string> settled;
  std::vector<std::int64_t> finished;
  void add(std::int64_t id, std::size_t units) {
    std::lock_guard g(mu);
    rt::WorkFile f;
    f.file_id = id;
    f.file_version = 1;
    f.processing_version = "pv";
    f.epoch = 1;
    f.unit_sources.assign(units, "unit");
    f.planned.assign(units, rt::PlannedUnit{});
    queue.push_back(std::move(f));
  }
  // Counts its calls, which lets a test measure how often the scheduler ticks. `on` stands for the
  // OCR switch, and the second value lets the runtime take files.
  Result<rt::PassOutcome> run_pass() override {
    ++passes;
    return rt::PassOutcome{on, true, ""};
  }
  std::optional<std::chrono::milliseconds> parked_expiry_in() override { return expiry; }
  std::atomic<int> passes{0};
  std::optional<std::chrono::milliseconds> expiry;
  Result<std::optional<rt::WorkFile>> take_next_file(const std::vector<std::int64_t>& in_flight,
                                                    const tessaro_lib::support::CancellationToken&) override {
    std::lock_guard g(mu);
    // Returns the first queued file that is not in flight and removes it from the queue. After
    // that the file can only be taken again if park_file or add puts it back.
    for (auto it = queue.begin(); it != queue.end(); ++it)
      if (std::find(in_flight.begin(), in_flight.end(), it->file_id) == in_flight.end()) {
        auto f = *it;
        queue.erase(it);
        return std::optional<rt::WorkFile>(f);
      }
    return std::optional<rt::WorkFile>();
  }
  Result<tessaro_lib::ocr::image::RgbImage> decode_unit(const rt::WorkFile&, std::size_t unit) override {
    std::uint32_t w = std::uint32_t(unit + 1);
    return tessaro_lib::ocr::image::RgbImage{w, 1, std::vector<std::uint8_t>(w * 3, 0)};
  }
  Result<bool> settle_unit(const rt::WorkFile& f, std::size_t unit,
                           const Result<pd::RecognizeOutcome>& r) override {
    std::lock_guard g(mu);
    // Keeps the recognised text, or the error text when the unit failed. The map is keyed by file
    // and unit, so its size counts distinct units. Returning false tells the runtime that the file
    // may go on.
    settled[{f.file_id, unit}] = r.ok() ? r->blocks.at(0).text : r.error();
    return false;
  }
  tessaro_lib::support::Status finish_file(const rt::WorkFile& f) override {
    std::lock_guard g(mu);
    finished.push_back(f.file_id);
    return {};
  }
  // Units with a stored result are passed over, as the database store does.
  Result<std::optional<std::size_t>> reserve_next_unit(const rt::WorkFile& f, std::size_t from) override {
    std::lock_guard g(mu);
    // Only settled units are passed over. A unit that was handed out and is still running would be
    // found again from the same index, so the caller has to move `from` past it.
    for (std::size_t i = from; i < f.unit_sources.size(); ++i)
      if (!settled.count({f.file_id, i})) return std::optional<std::size_t>(i);
    return std::optional<std::size_t>();
  }
  // A parked file comes back into the queue at the unit it stopped at.
  void park_file(const rt::WorkFile& f, std::size_t next_unit) override {
    std::lock_guard g(mu);
    parked.emplace_back(f.file_id, next_unit);
    auto again = f;
    again.resume = next_unit;
    queue.push_back(again);
  }
  void release_file(const rt::WorkFile& f) override {
    std::lock_guard g(mu);
    released.push_back(f.file_id);
  }
  void clear_cache() override {}
  std::vector<std::pair<std::int64_t, std::size_t>> parked;
  std::vector<std::int64_t> released;
  std::size_t settled_count() {
    std::lock_guard g(mu);
    return settled.size();
  }
  // The runtime's threads finish files while a test polls.
  std::size_t finished_count() {
    std::lock_guard g(mu);
    return finished.size();
  }
};

// Ticks until `done` holds (tasks run on their own threads).
template <class F>
bool tick_until(rt::OcrRuntime& r, F done) {
  // Gives up after 2000 ticks with a 1 ms sleep after each, so a runtime that stops making
  // progress fails the test instead of hanging it. The condition is checked after a tick, hence at
  // least one tick runs. A tick that returns an error is reported even if the condition is met
  // later.
  for (int i = 0; i < 2000; ++i) {
    auto t = r.tick();
    EXPECT_TRUE(t.ok()) << t.error();
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(OcrRuntime, BackoffDoublesToThirtySecondsAndRestartsOnWork) {
  rt::Backoff b;
  std::vector<long> seen;
  // The delay doubles from 100 ms and is capped: after 25600 comes 30000, not 51200. A call with
  // true returns to 100, and the next idle call continues from there with 200.
  for (int i = 0; i < 11; ++i) seen.push_back(long(b.next(false).count()));
  EXPECT_EQ(seen, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000}));
  EXPECT_EQ(b.next(true).count(), 100);
  EXPECT_EQ(b.next(false).count(), 200);
}

TEST(OcrRuntime, DispatchStaysWithinTheImageConcurrency) {
  for (std::uint32_t conc : {1u, 2u, 4u}) {
    Shared s;
    auto store = std::make_shared<FakeStore>();
    for (int id = 1; id <= 4; ++id) store->add(id, 3);
    // Four files of three units make the 12 settled units awaited below. Both counts are awaited
    // because a file is finished in a separate step after its last unit has settled.
    rt::OcrRuntime r(store, factory(s), {conc, rt::IdlePolicy::Unload, {}, {}});
    ASSERT_TRUE(tick_until(r, [&] { return store->settled_count() == 12 && store->finished_count() == 4; }))
        << "concurrency " << conc;
    r.wait_for_tasks();
    EXPECT_LE(s.max_running.load(), int(conc));
    EXPECT_LE(r.max_tasks_seen(), conc);
    EXPECT_LE(s.made.load(), int(conc));  // workers are kept and lent again
    EXPECT_EQ(store->settled[std::make_pair(std::int64_t{3}, std::size_t{2})], "3");
    auto st = r.status();
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.active_file, std::nullopt);
    r.shutdown();
  }
}

// Workers whose start-ups and recognition wait until the test lets them go.
struct Gates {
  // `loads` counts start-ups begun, `loads_allowed` how many may complete: the n-th start-up waits
  // until the allowance reaches n. `units` holds back the recognition calls together.
  std::atomic<int> loads_allowed{0}, loads{0};
  std::atomic<bool> units{false};
  std::atomic<int> running{0};
};
class GatedWorker : public rt::Worker {
 public:
  explicit GatedWorker(Gates& g) : g_(g) {}
  Result<pd::RecognizeOutcome> recognize(const tessaro_lib::ocr::image::RgbImage&, const CancellationToken&) override {
    // Counted before the wait, so a test can see that an image is running and keep it there until
    // it opens the gate.
    ++g_.running;
    while (!g_.units) std::this_thread::sleep_for(1ms);
    --g_.running;
    pd::RecognizeOutcome out;
    out.blocks.push_back({"text", 0.9f, {}});
    return out;
  }
  bool is_usable() override { return true; }
  bool prefer_to_keep() override { return true; }

 private:
  Gates& g_;
};

TEST(OcrRuntime, ThePoolIsAdjustingWhileAWorkerLoadsOrMoreImagesRunThanTheConcurrency) {
  Gates g;
  auto store = std::make_shared<FakeStore>();
  for (int id = 1; id <= 3; ++id) store->add(id, 1);  // the first is dropped when OCR goes off
  rt::OcrRuntime r(store, [&g](const CancellationToken&) -> Result<std::shared_ptr<rt::Worker>> {
    const int n = ++g.loads;
    while (g.loads_allowed < n) std::this_thread::sleep_for(1ms);
    return std::shared_ptr<rt::Worker>(std::make_shared<GatedWorker>(g));
  }, {2, rt::IdlePolicy::Unload, {}, {}});
  // Opens the gates when the test returns early on a failed ASSERT. Locals are destroyed in
  // reverse order, so this object, declared after the runtime, goes first; otherwise the runtime's
  // threads would wait on closed gates for ever.
  struct Release {
    Gates& g;
    ~Release() {  // before the runtime waits for its tasks
      g.loads_allowed = 100;
      g.units = true;
    }
  } release{g};
  EXPECT_FALSE(r.resource_snapshot().adjusting);
  ASSERT_TRUE(r.tick().ok());
  EXPECT_TRUE(r.resource_snapshot().adjusting) << "a worker is loading";
  EXPECT_EQ(r.status().phase, "loading");
  // Switching OCR off while the first worker is still loading drops the file already taken. That
  // is why only two of the three files are expected to finish at the end.
  store->on = false;
  ASSERT_TRUE(r.tick().ok());
  EXPECT_FALSE(r.resource_snapshot().adjusting) << "recognition is off";
  store->on = true;
  // One worker: its image runs while the second worker loads.
  g.loads_allowed = 1;
  // The first worker is through its gate and holds an image, while the second start-up has begun
  // but is not allowed to complete. The pool is adjusting, yet the phase reports the running image
  // rather than the load.
  ASSERT_TRUE(tick_until(r, [&] { return g.running == 1 && g.loads == 2; }));
  ASSERT_TRUE(r.tick().ok());
  EXPECT_TRUE(r.resource_snapshot().adjusting);
  EXPECT_EQ(r.status().phase, "recognizing") << "an image runs while a worker loads";
  g.loads_allowed = 2;
  ASSERT_TRUE(tick_until(r, [&] { return g.running == 2; }));
  ASSERT_TRUE(r.tick().ok());
  auto snap = r.resource_snapshot();
  EXPECT_FALSE(snap.adjusting) << "two images at concurrency two";
  EXPECT_EQ(snap.target, 2u);

  // The generation goes up with each call to set_image_concurrency, also when the value stays at
  // 1: gen + 1 after the first call, gen + 2 after the second.
  const auto gen = snap.generation;
  snap = r.set_image_concurrency(1);
  EXPECT_EQ(snap.target, 1u);
  EXPECT_EQ(snap.generation, gen + 1);
  // Lowering the concurrency does not interrupt images that run already. Both are still held by
  // the gate, so two run against a target of one until they end.
  ASSERT_TRUE(r.tick().ok());
  EXPECT_TRUE(r.resource_snapshot().adjusting) << "two images at concurrency one";
  EXPECT_EQ(r.set_image_concurrency(1).generation, gen + 2) << "the same value raises the generation too";
  g.units = true;
  ASSERT_TRUE(tick_until(r, [&] { return store->finished_count() == 2; }));
  EXPECT_FALSE(r.resource_snapshot().adjusting);
  r.shutdown();
}

TEST(OcrRuntime, AStartUpFailureIsHeldUntilTheSettingsChange) {
  Shared s;
  s.fail_start = true;
  auto store = std::make_shared<FakeStore>();
  store->add(7, 2);
  rt::OcrRuntime r(store, factory(s), {1, rt::IdlePolicy::Unload, {}, {}});
  // A failed start-up shows in the status, not in the result of tick(), which tick_until expects
  // to be ok on each round. The file stays active with both its units open.
  ASSERT_TRUE(tick_until(r, [&] { return r.status().error.has_value(); }));
  EXPECT_EQ(r.status().error, "OCR_RUNTIME_FAILED");
  EXPECT_EQ(r.status().active_file, 7);
  auto v = r.view();
  ASSERT_EQ(v.active_files.size(), 1u);
  EXPECT_EQ(v.active_files[0].file_id, 7);
  EXPECT_EQ(v.active_files[0].units_total, 2u);
  EXPECT_TRUE(v.error);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.tick().ok());
  EXPECT_EQ(store->settled_count(), 0u);  // nothing dispatched while the error is held
  s.fail_start = false;
  // New settings release the held error, and the start-up is tried again. Nothing was settled
  // before, so the file still completes from its first unit.
  r.set_settings({2, rt::IdlePolicy::Unload, {}, {}});
  ASSERT_TRUE(tick_until(r, [&] { return store->finished_count() == 1; }));
  EXPECT_EQ(r.status().error, std::nullopt);
  EXPECT_TRUE(r.view().active_files.empty());  // the file left the active list
}

TEST(OcrRuntime, AnUnavailableEngineStopsAllWork) {
  Shared s;
  s.engine_gone = true;
  auto store = std::make_shared<FakeStore>();
  store->add(1, 4);
  store->add(2, 4);
  rt::OcrRuntime r(store, factory(s), {1, rt::IdlePolicy::Unload, {}, {}});
  // With a concurrency of one, a single unit is out when the engine fails. Its error is settled,
  // and the other seven units of the two files are not dispatched. The worker is let go as well,
  // so none stays resident.
  ASSERT_TRUE(tick_until(r, [&] { return r.status().error.has_value(); }));
  r.wait_for_tasks();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.tick().ok());
  EXPECT_EQ(store->settled_count(), 1u);
  EXPECT_EQ(store->settled.begin()->second.rfind("OCR_ENGINE_UNAVAILABLE: ", 0), 0u);
  EXPECT_EQ(r.status().phase, "failed");
  EXPECT_EQ(r.resident_workers(), 0u);
}

TEST(OcrRuntime, BusyErrorsKeepTheRuntimeWaiting) {
  Shared s;
  rt::OcrRuntime r(std::make_shared<FakeStore>(), factory(s),
                   {1, rt::IdlePolicy::Unload, [](std::string_view t) { return t == "database is locked"; }, {}});
  r.report_error("database is locked");
  EXPECT_EQ(r.status().phase, "waiting");
  EXPECT_EQ(r.status().error, std::nullopt);
  r.report_error("disk I/O error");
  EXPECT_EQ(r.status().error, "OCR_RUNTIME_FAILED");
}

TEST(OcrRuntime, IdleWorkersAreReclaimedAfterSixtySecondsUnderThePolicy) {
  for (auto policy : {rt::IdlePolicy::Unload, rt::IdlePolicy::KeepPartial}) {
    Shared s;
    auto store = std::make_shared<FakeStore>();
    store->add(1, 1);
    store->add(2, 1);
    // A clock the test moves by hand. The runtime reads it through the shared pointer, so a later
    // change of the value is seen at its next tick without real waiting.
    auto now = std::make_shared<rt::OcrRuntime::Clock::time_point>(rt::OcrRuntime::Clock::now());
    rt::OcrRuntime r(store, factory(s), {2, policy, {}, {}}, [now] { return *now; });
    // Two workers: the second start-up happens once the first is busy.
    ASSERT_TRUE(tick_until(r, [&] { return store->finished_count() == 2; }));
    r.wait_for_tasks();
    ASSERT_TRUE(r.tick().ok());
    ASSERT_TRUE(r.tick().ok());
    const std::size_t before = r.resident_workers();
    ASSERT_EQ(before, 2u);
    *now += std::chrono::seconds(59);
    // At 59 s both idle workers remain; two more seconds make 61, past the limit of 60. Unload
    // then drops both, and KeepPartial keeps the second one, whose prefer_to_keep is true.
    ASSERT_TRUE(r.tick().ok());
    EXPECT_EQ(r.resident_workers(), before);
    *now += std::chrono::seconds(2);
    ASSERT_TRUE(r.tick().ok());
    EXPECT_EQ(r.resident_workers(), policy == rt::IdlePolicy::Unload ? 0u : 1u);
  }
}

TEST(OcrRuntime, StatusRecordAndResourceStates) {
  Shared s;
  auto off = std::make_shared<FakeStore>();
  off->on = false;
  rt::OcrRuntime r(off, factory(s));
  ASSERT_TRUE(r.tick().ok());
  auto st = r.status();
  st.resource_state = "never_loaded";  // the process-wide counters may have moved in other tests
  st.resident_workers = 0;
  st.detector_resident = false;
  EXPECT_EQ(rt::status_to_json(st),
            R"({"idle_policy":"unload","resource_state":"never_loaded","resident_workers":0,)"
            R"("detector_resident":false,"acceleration":null,"enabled":false,"phase":"idle","error":null,"active_file":null})");
  EXPECT_EQ(s.made.load(), 0);  // no work: nothing is loaded
  // A load in progress decides the state even when a worker is resident. With the light flag set,
  // one worker is "resident_light" and two are "resident_full". With none resident, the last
  // number tells "unloaded" (3) from "never_loaded" (0).
  EXPECT_EQ(rt::resource_state(true, false, {1, 1, 0}, 1), "loading");
  EXPECT_EQ(rt::resource_state(false, true, {1, 1, 0}, 1), "resident_light");
  EXPECT_EQ(rt::resource_state(false, true, {2, 1, 0}, 2), "resident_full");
  EXPECT_EQ(rt::resource_state(false, false, {1, 0, 0}, 1), "resident_full");
  EXPECT_EQ(rt::resource_state(false, false, {0, 0, 0}, 3), "unloaded");
  EXPECT_EQ(rt::resource_state(false, false, {0, 0, 0}, 0), "never_loaded");
}

TEST(OcrRuntime, TheSchedulerThreadRecognisesQueuedWorkAndShutsDown) {
  Shared s;
  auto store = std::make_shared<FakeStore>();
  store->add(5, 3);
  rt::OcrRuntime r(store, factory(s), {2, rt::IdlePolicy::Unload, {}, {}});
  // From here the test does not call tick() itself; progress comes from the scheduler thread that
  // start() launches.
  r.start();
  tessaro_lib::ocr::runtime::notify_work_available();
  for (int i = 0; i < 3000 && store->finished_count() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store->settled_count(), 3u);
  store->add(6, 50);  // shutdown cancels what is running and settles it
  tessaro_lib::ocr::runtime::notify_work_available();
  // Fifty units at 5 ms each on two workers need at least 125 ms, so after 20 ms plenty is left.
  // Fewer than 53 settled units (3 + 50) shows that shutdown does not work off the queue, and a
  // running count of 0 that it waits for the calls in progress.
  std::this_thread::sleep_for(20ms);
  r.shutdown();
  EXPECT_EQ(s.running.load(), 0);
  EXPECT_LT(store->settled_count(), 53u);
}

TEST(OcrRuntime, APausedFullTextDaemonParksFilesAndTheyResumeWhereTheyStopped) {
  Shared s;
  std::atomic<bool> paused{false};
  auto store = std::make_shared<FakeStore>();
  store->add(4, 6);
  // The pause switch is read through this callback, so the atomic is declared before the runtime
  // that keeps calling it.
  rt::RuntimeSettings settings{1, rt::IdlePolicy::Unload, {}, [&] { return paused.load(); }};
  rt::OcrRuntime r(store, factory(s), settings);
  ASSERT_TRUE(tick_until(r, [&] { return store->settled_count() >= 2; }));
  paused = true;
  // The list is read under the store's lock because the runtime may park a file from one of its
  // own threads.
  ASSERT_TRUE(tick_until(r, [&] {
    std::lock_guard g(store->mu);
    return !store->parked.empty();
  }));
  r.wait_for_tasks();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.tick().ok());
  const std::size_t at_pause = store->settled_count();
  // One worker takes the units in order, so settled units and resume index must agree. If unit 2
  // is still running at the pause, the file is parked at 3, and once the tasks have ended three
  // units are settled.
  EXPECT_EQ(store->parked.at(0).second, at_pause) << "parked at the first unit not yet reserved";
  EXPECT_TRUE(store->finished_count() == 0);
  EXPECT_TRUE(r.view().active_files.empty());
  EXPECT_EQ(r.status().phase, "waiting");
  EXPECT_EQ(store->settled_count(), at_pause) << "nothing is dispatched while paused";

  // The stored units are not recognised again, every unit is settled once and the file finishes.
  paused = false;
  ASSERT_TRUE(tick_until(r, [&] { return store->finished_count() == 1; }));
  EXPECT_EQ(store->settled_count(), 6u);
  r.shutdown();
}

TEST(OcrRuntime, AResumedFileDispatchesOnlyUnitsWithoutAResult) {
  Shared s;
  auto store = std::make_shared<FakeStore>();
  store->add(9, 5);
  // Units 0 and 3 already have a result, so only 1, 2 and 4 may be dispatched. Recognising them
  // again would overwrite "kept" with "1" and "4".
  store->settled[{9, 0}] = "kept";
  store->settled[{9, 3}] = "kept";
  rt::OcrRuntime r(store, factory(s), {2, rt::IdlePolicy::Unload, {}, {}});
  ASSERT_TRUE(tick_until(r, [&] { return store->finished_count() == 1; }));
  EXPECT_EQ(store->settled[std::make_pair(std::int64_t{9}, std::size_t{0})], "kept");
  EXPECT_EQ(store->settled[std::make_pair(std::int64_t{9}, std::size_t{3})], "kept");
  EXPECT_EQ(store->settled[std::make_pair(std::int64_t{9}, std::size_t{4})], "5");
  r.shutdown();
}

TEST(OcrRuntime, TheSchedulerWakesWhenAParkedFileExpires) {
  Shared s;
  for (bool parked : {false, true}) {
    auto store = std::make_shared<FakeStore>();
    if (parked) store->expiry = 5ms;
    rt::OcrRuntime r(store, factory(s), {1, rt::IdlePolicy::Unload, {}, {}});
    r.start();
    // The idle back-off would put the next tick at 700 ms, after the shutdown. Waking every 5 ms
    // gives roughly 80 passes in this time; the bounds of 20 and 10 leave room for a slow machine.
    std::this_thread::sleep_for(400ms);
    r.shutdown();
    // Without a parked file the back-off gives ticks at 0, 100, 300 ms; a parked one every ~5 ms.
    if (parked) EXPECT_GT(store->passes.load(), 20);
    else EXPECT_LT(store->passes.load(), 10);
  }
}

}  // namespace
