// Timing records with the switch on: the switch is read once per process, so this binary sets
// VORNIX_OCR_TIMING=1 before anything reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ocr/error.h"
#include "ocr/image/image.h"
#include "ocr/paddle/engine.h"
#include "ocr/timing/timing.h"
#include "support/cancel.h"
#include "support/log.h"
#include "tests/fixtures/test_paths.h"

namespace {

namespace tm = tessaro_lib::ocr::timing;
namespace log = tessaro_lib::support::log;

// The initialiser runs before main, so the variable is in place before a test body can ask for the
// switch. The last argument of setenv makes it overwrite a value inherited from the shell, and a
// return of 0 means success. SetUp checks the kept result, so a failed setenv stops the test
// instead of running it with the switch off.
const bool kSwitchOn = [] { return ::setenv("VORNIX_OCR_TIMING", "1", 1) == 0; }();

// Log sink that keeps the target and message of each record. Both are copied into strings, so the
// lines stay readable after write returns. The mutex covers records written from helper threads;
// the tests read lines without it, which holds because they join such threads first.
struct Capture : log::Sink {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  void write(const log::Record& r) override {
    std::lock_guard g(mu);
    lines.emplace_back(std::string(r.target), std::string(r.message));
  }
};

// Each test gets a new sink, so its lines are counted from index 0.
class TimingOn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSwitchOn);
    sink = std::make_shared<Capture>();
    // The filter lets info records through for ocr_timing and holds the other targets to warnings,
    // which keeps ordinary info logging out of the line counts below.
    log::install("warn,ocr_timing=info", {sink});
  }
  void TearDown() override { log::uninstall(); }
  std::shared_ptr<Capture> sink;
};

TEST_F(TimingOn, OneCompactRecordPerScopeWithAccumulatedStages) {
  ASSERT_TRUE(tm::enabled());
  auto scope = tm::begin_record_scope("image");
  ASSERT_TRUE(scope.start.has_value());
  EXPECT_FALSE(tm::begin_record("other"));  // the pending record gets what follows
  // Times under one stage name add up: 300 + 200 gives the 500 expected below.
  tm::add_stage("detection_inference", 300);
  tm::add_stage("detection_inference", 200);
  // Text metadata is replaced, not added to, so the later "cpu" is what remains.
  tm::set_text("det_backend", "gpu");
  tm::set_text("det_backend", "cpu");
  // The float is widened to double before printing, hence 0.30000001192092896 below. JSON has no
  // NaN, so the next value comes out as null.
  tm::set_float("gate", 0.3f);
  tm::set_float("bad", std::nanf(""));
  tm::set_count("boxes", std::int32_t{-2});
  tm::add_counter("calls", 2);
  // An inner scope that did not begin the record emits nothing and leaves it pending.
  auto inner = tm::begin_record_scope("source_open");
  EXPECT_FALSE(inner.start.has_value());
  tm::emit_record(inner);
  EXPECT_TRUE(tm::pending());
  tm::finish_scope(scope, tessaro_lib::support::Status());
  EXPECT_FALSE(tm::pending());
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].first, "ocr_timing");
  const std::string& j = sink->lines[0].second;
  // rfind at position 0 tests for a prefix. The text stops before the number because the total
  // differs from run to run.
  EXPECT_EQ(j.rfind(R"({"kind":"image","outcome":"success","total_us":)", 0), 0u) << j;
  // The keys come out sorted by name (bad, boxes, det_backend, gate), not in the order they were
  // set.
  EXPECT_NE(j.find(R"("stages_us":{"detection_inference":500},"metadata":{"bad":null,"boxes":-2,)"
                   R"("det_backend":"cpu","gate":0.30000001192092896},"counters":{"calls":2}})"),
            std::string::npos)
      << j;

  auto failed = tm::begin_record_scope("model_load");
  // A cancelled error gets an outcome of its own, and sections without entries are still written
  // as empty objects.
  tm::finish_scope(failed, tessaro_lib::ocr::OcrError::cancelled());
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[1].second.rfind(R"({"kind":"model_load","outcome":"cancelled",)", 0), 0u);
  EXPECT_NE(sink->lines[1].second.find(R"("stages_us":{},"metadata":{},"counters":{})"), std::string::npos);
}

TEST_F(TimingOn, DetachedRecordTravelsWithItsRunningTotal) {
  auto scope = tm::begin_record_scope("image");
  tm::add_counter("before", 1);
  // sleep_for waits at least the given time, so 3 ms guarantees the lower bound of 3000
  // microseconds; no upper bound is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto d = tm::detach_record(scope);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(tm::pending());
  EXPECT_GE(d->total_us, 3000u);
  EXPECT_FALSE(tm::detach_record(scope).has_value());  // the scope is spent
  // Read the total before the record is moved into the thread; afterwards it must not be taken
  // from d.
  const std::uint64_t carried = d->total_us;
  std::thread([&] {
    auto s = tm::install_detached(std::move(*d));
    EXPECT_EQ(s.base_us, carried);
    tm::add_counter("after", 1);
    tm::emit_record(s);
  }).join();
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].second.find(R"("counters":{"after":1,"before":1})"), std::string::npos);
  // A scope that found a record pending detaches nothing and leaves it alone.
  ASSERT_TRUE(tm::begin_record("image"));
  auto other = tm::begin_record_scope("source_open");
  EXPECT_FALSE(tm::detach_record(other).has_value());
  EXPECT_TRUE(tm::pending());
  // A scope built by hand with a start time counts as the owner, which lets it detach the record
  // that the bare begin_record left pending.
  tm::RecordScope owner{0, tm::Clock::now()};
  EXPECT_TRUE(tm::detach_record(owner).has_value());  // drops it: later tests start with none
  EXPECT_FALSE(tm::pending());
}

// A helper thread's share of a job: timed in a record of its own, taken out and merged into the
// job's record, stages and counters summed, the job's metadata left alone.
TEST_F(TimingOn, HelperRecordMergesItsStagesAndCounters) {
  auto scope = tm::begin_record_scope("image");
  tm::add_stage("recognition_forward", 100);
  tm::set_count("threads", std::uint64_t{2});
  // Written by the thread and read after join, so it needs no lock.
  std::optional<tm::TimingRecord> helper;
  std::thread([&] {
    EXPECT_FALSE(tm::take_record().has_value());  // nothing pending on a fresh thread
    tm::install_record({});
    tm::add_stage("recognition_forward", 40);
    tm::add_stage("recognition_decode", 5);
    tm::add_counter("tensor_buffer_bytes", 7);
    tm::set_count("threads", std::uint64_t{9});
    helper = tm::take_record();
    EXPECT_FALSE(tm::pending());
  }).join();
  ASSERT_TRUE(helper.has_value());
  // The forward stage becomes 100 + 40 = 140 and the decode stage is added with 5, while threads
  // stays 2 although the helper set 9.
  tm::merge_stages(*helper);
  tm::finish_scope(scope, tessaro_lib::support::Status());
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& j = sink->lines[0].second;
  EXPECT_NE(j.find(R"("stages_us":{"recognition_decode":5,"recognition_forward":140},"metadata":{"threads":2},)"
                   R"("counters":{"tensor_buffer_bytes":7}})"),
            std::string::npos)
      << j;
}

// A run's record carries its recognition counts on every way out, a cancelled run included.
TEST_F(TimingOn, ImageRecordOfARunCountsRecognitionOnEveryWayOut) {
  namespace fs = std::filesystem;
  namespace pd = tessaro_lib::ocr::paddle;
  const fs::path bin = fs::path(VX_BINARY_DIR) / "bin";
  const fs::path models = bin / "ocr-models" / "ppocrv4-ch-mobile-1.4.2-int8-1";
  if (!fs::exists(bin / "libonnxruntime.so.1") || !fs::exists(models / "det.onnx"))
    GTEST_SKIP() << "ONNX Runtime or the models are not laid out (scripts/install-deps.sh)";
  tessaro_lib::support::CancellationToken cancel;
  auto engine = pd::PaddleEngine::load(models, 1, cancel);
  ASSERT_TRUE(engine.ok()) << engine.error();
  // An all-white image of 160 x 64 pixels with three bytes each: nothing to detect, so the counts
  // are known to be zero.
  const tessaro_lib::ocr::image::RgbImage blank{160, 64, std::vector<std::uint8_t>(160 * 64 * 3, 255)};
  auto images = [&] {
    std::vector<std::string> out;
    // Picks out the image records, so other lines in the sink cannot shift the indexes used below.
    for (const auto& [target, line] : sink->lines)
      if (line.find(R"("kind":"image")") != std::string::npos) out.push_back(line);
    return out;
  };
  ASSERT_TRUE((*engine)->recognize(blank, cancel).ok());
  tessaro_lib::support::CancellationToken stopped;
  // Cancelled before the call, so the second run must fail and still leave its record.
  stopped.cancel();
  EXPECT_FALSE((*engine)->recognize(blank, stopped).ok());
  const auto recs = images();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].rfind(R"({"kind":"image","outcome":"success",)", 0), 0u) << recs[0];
  EXPECT_EQ(recs[1].rfind(R"({"kind":"image","outcome":"cancelled",)", 0), 0u) << recs[1];
  for (const auto& r : recs) {
    EXPECT_NE(r.find(R"("recognition_calls":0,)"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("skipped_reverse_lines":0,)"), std::string::npos) << r;
  }
  // The box count is checked for the finished run alone; the cancelled one is not held to it.
  EXPECT_NE(recs[0].find(R"("detected_boxes":0,)"), std::string::npos) << recs[0];
}

TEST(Timing, MicrosecondsRoundDown) {
  EXPECT_EQ(tm::micros(std::chrono::nanoseconds(1'999)), 1u);
  // 2 s and 5500 ns make 2,000,005.5 microseconds, and the half is dropped.
  EXPECT_EQ(tm::micros(std::chrono::seconds(2) + std::chrono::nanoseconds(5'500)), 2'000'005u);
}

}  // namespace
