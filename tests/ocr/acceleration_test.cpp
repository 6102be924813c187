// The shared detector service and the acceleration choice over fake detectors: a GPU failure
// latches the CPU for good, a changed detection model is refused, and the status follows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ocr/acceleration/acceleration.h"
#include "ocr/error.h"
#include "ocr/paddle/detector_service.h"
#include "ocr/timing/timing.h"
#include "support/hash.h"

namespace {

namespace pd = tessaro_lib::ocr::paddle;
namespace acc = tessaro_lib::ocr::acceleration;
namespace det = tessaro_lib::ocr::detector;
using tessaro_lib::ocr::OcrError;
using tessaro_lib::support::CancellationToken;

// Drives the detector service and the acceleration choice with fake detectors that count their
// builds and runs. A bound handle builds its detector at the first detect call, tries the GPU
// first and falls back to its own CPU detector. GPU failures are recorded in a DetectorGate, which
// the service and AccelerationChoice both read, so a failure seen in one shows in the status of
// the other. Handles share one service, which must be released by its holders before a different
// binding can be made. The box position tells which detector answered: left is 100 for the GPU and
// 7 for the CPU.
struct Calls {
  int gpu_builds = 0;
  int gpu_runs = 0;
  int cpu_builds = 0;
  int cpu_runs = 0;
};

// Holds the counter by reference, because the detector belongs to the service and may be gone when
// the test reads the count.
class FakeDetector : public pd::Detector {
 public:
  FakeDetector(int& runs, std::optional<det::DetectFailure> fail, std::uint32_t tag)
      : runs_(runs), fail_(std::move(fail)), tag_(tag) {}
  det::DetectResult detect(const tessaro_lib::ocr::image::RgbImage&, std::uint32_t, bool) override {
    // Counted before the failure is returned, so a failed run counts too.
    ++runs_;
    if (fail_) return *fail_;
    return std::vector<det::Box>{{tag_, 0, tag_ + 1, 1}};
  }

 private:
  int& runs_;
  std::optional<det::DetectFailure> fail_;
  std::uint32_t tag_;
};

// Each test gets its own gate, since a latched failure would otherwise reach the next test. The
// factories keep a pointer to the fixture, so it must be declared before the handles and thereby
// outlive them.
struct Fixture {
  Calls calls;
  pd::DetectorGate gate;
  // The process id keeps test processes that run at the same time from sharing a model file.
  std::filesystem::path model = std::filesystem::temp_directory_path() / ("vx-det-" + std::to_string(::getpid()));
  pd::DetectorSpec spec;
  std::optional<det::DetectFailure> gpu_run_failure;
  std::optional<tessaro_lib::support::Error> gpu_build_failure;
  std::optional<tessaro_lib::support::Error> cpu_build_failure;
  Fixture() {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a detector is built from it.
    std::ofstream(model) << "model bytes";
    spec = {model, tessaro_lib::support::hash::sha256_hex("model bytes"), "pv", 1};
  }
  ~Fixture() { std::filesystem::remove(model); }
  // Failures are read when the factory is called and not when it is made, so a test can set or
  // clear them after binding.
  pd::GpuFactory gpu() {
    return [this](const pd::DetectorSpec&, const pd::QualifiedAdapter&) {
      ++calls.gpu_builds;
      // A failure put in gpu_failure gets latched in the gate; one put in model_failure is only
      // returned to the caller.
      pd::GpuBuild b;
      if (gpu_build_failure)
        b.gpu_failure = gpu_build_failure;
      else
        b.detector = std::make_unique<FakeDetector>(calls.gpu_runs, gpu_run_failure, 100);
      return b;
    };
  }
  pd::CpuFactory cpu() {
    // The return type is spelled out because the two return statements give different types, an
    // error and a detector.
    return [this](const pd::DetectorSpec&) -> tessaro_lib::support::Result<std::unique_ptr<pd::Detector>> {
      ++calls.cpu_builds;
      if (cpu_build_failure) return *cpu_build_failure;
      return std::unique_ptr<pd::Detector>(std::make_unique<FakeDetector>(calls.cpu_runs, std::nullopt, 7));
    };
  }
};

const tessaro_lib::ocr::image::RgbImage kImg{1, 1, {0, 0, 0}};

// One failed GPU run must move this handle, later handles and the acceleration choice to the CPU.
TEST(DetectorService, AGpuRunFailureLatchesTheCpuForGood) {
  Fixture f;
  f.gpu_run_failure = det::DetectFailure{OcrError::inference("device removed"), true};
  CancellationToken root;
  {
    auto h = pd::detector_service::bind(f.spec, {42, 1}, root, f.gpu(), f.cpu(), f.gate);
    ASSERT_TRUE(h.ok()) << h.error();
    // The caller sees no error: the same call that lost the GPU goes on to the CPU detector.
    auto boxes = h->detect(kImg, {}, CancellationToken());
    ASSERT_TRUE(boxes.ok()) << boxes.error();
    EXPECT_EQ(boxes->at(0).left, 7u);  // answered on the CPU after the GPU failed
    ASSERT_TRUE(f.gate.failure().has_value());
    EXPECT_EQ(f.gate.failure()->stage, pd::GpuStage::Run);
    EXPECT_TRUE(h->holds_cpu_detector());
    // From now on the GPU is never tried again, by this handle or another.
    ASSERT_TRUE(h->detect(kImg, {}, CancellationToken()).ok());
    auto h2 = pd::detector_service::bind(f.spec, {42, 1}, root, f.gpu(), f.cpu(), f.gate);
    ASSERT_TRUE(h2.ok());
    ASSERT_TRUE(h2->detect(kImg, {}, CancellationToken()).ok());
    EXPECT_EQ(f.calls.gpu_builds, 1);
    EXPECT_EQ(f.calls.gpu_runs, 1);
    // Two calls on the first handle and one on the second; the failed GPU run was answered by the
    // first of these.
    EXPECT_EQ(f.calls.cpu_runs, 3);
    EXPECT_EQ(f.calls.cpu_builds, 2);  // one fallback detector per handle

    // The query still offers an adapter, so the CPU result below can only come from the gate.
    acc::AccelerationChoice choice([] { return std::optional<pd::QualifiedAdapter>(pd::QualifiedAdapter{42, 1}); },
                                   nullptr, f.gate);
    auto st = choice.status(acc::Preference::Auto, false);
    EXPECT_EQ(acc::status_json(st), R"({"requested":"auto","effective":"cpu","state":"fallback",)"
                                     R"("reason_code":"gpu_execution_failed"})");
    // Choosing succeeds without an adapter; a latched GPU is no error for the start-up.
    auto sel = choice.choose(acc::Preference::Auto, root);
    ASSERT_TRUE(sel.ok());
    EXPECT_FALSE(sel->adapter.has_value());
  }
}

TEST(DetectorService, GpuInitialisationAndCpuFallbackFailures) {
  Fixture f;
  f.gpu_build_failure = OcrError::model("selected adapter no longer in DXGI inventory");
  f.cpu_build_failure = OcrError::inference("no memory");
  CancellationToken root;
  // Binding succeeds although neither detector can be built, because nothing is built before the
  // first detect call.
  auto h = pd::detector_service::bind(f.spec, {1, 0}, root, f.gpu(), f.cpu(), f.gate);
  ASSERT_TRUE(h.ok());
  auto r = h->detect(kImg, {}, CancellationToken());
  ASSERT_FALSE(r.ok());
  // No CPU detector either: the engine cannot detect at all.
  EXPECT_EQ(r.error(),
            "OCR_ENGINE_UNAVAILABLE: GPU: OCR_MODEL: selected adapter no longer in DXGI inventory; "
            "CPU detector initialization: OCR_INFERENCE: no memory");
  // The stage separates a failed build from a failed run, and the choice below turns it into its
  // reason code.
  EXPECT_EQ(f.gate.failure()->stage, pd::GpuStage::Initialize);
  acc::AccelerationChoice choice([] { return std::optional<pd::QualifiedAdapter>(); }, nullptr, f.gate);
  EXPECT_EQ(choice.status(acc::Preference::Auto, false).reason, acc::Reason::GpuInitializationFailed);

  // The fallback detector is built only from an unchanged model file.
  f.cpu_build_failure.reset();
  // Opening the stream truncates the file, so its hash no longer matches the one in the spec.
  std::ofstream(f.model) << "changed";
  // The GPU failure is remembered but the CPU one isn't: this call tries the CPU build again. The
  // factory would now succeed, so the error comes from the checksum test that precedes it.
  auto changed = h->detect(kImg, {}, CancellationToken());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "OCR_ENGINE_UNAVAILABLE: GPU: OCR_MODEL: selected adapter no longer in DXGI inventory; "
                             "CPU detector initialization: OCR_MODEL: checksum mismatch: " + f.model.string());
}

TEST(DetectorService, BoxesOfAGpuRunDuringWhichTheDetectorWasInvalidatedAreNotTrusted) {
  // While this handle's GPU run is under way, another engine's GPU failure is latched: the run's
  // boxes are dropped and the call answers from the CPU, and the GPU detector is dropped.
  Fixture f;
  CancellationToken root;
  // Latches the gate from inside its own run, so the failure falls within the run without needing
  // a second thread.
  struct Interrupting : pd::Detector {
    pd::DetectorGate& gate;
    explicit Interrupting(pd::DetectorGate& g) : gate(g) {}
    det::DetectResult detect(const tessaro_lib::ocr::image::RgbImage&, std::uint32_t, bool) override {
      gate.latch("OCR_INFERENCE: lost on another engine", pd::GpuStage::Run);
      // A result that looks successful; if it were passed on, the test would see left as 100.
      return std::vector<det::Box>{{100, 0, 101, 1}};
    }
  };
  int builds = 0;
  pd::GpuFactory gpu = [&](const pd::DetectorSpec&, const pd::QualifiedAdapter&) {
    ++builds;
    pd::GpuBuild b;
    b.detector = std::make_unique<Interrupting>(f.gate);
    return b;
  };
  auto h = pd::detector_service::bind(f.spec, {5, 0}, root, gpu, f.cpu(), f.gate);
  ASSERT_TRUE(h.ok());
  auto boxes = h->detect(kImg, {}, CancellationToken());
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  EXPECT_EQ(boxes->at(0).left, 7u) << "answered on the CPU";
  EXPECT_EQ(f.calls.cpu_runs, 1);
  // The GPU detector is released as well and isn't kept for a later call.
  EXPECT_FALSE(pd::detector_service::gpu_status(f.gate).resident);

  // A CPU detection failure names the latched GPU failure, whoever latched it.
  *h = pd::DetectorHandle(nullptr);  // the service ends; the next bind makes another
  // A CPU detector that can be built but fails when it runs, which gives another error code than a
  // failed build.
  struct Failing : pd::Detector {
    det::DetectResult detect(const tessaro_lib::ocr::image::RgbImage&, std::uint32_t, bool) override {
      return det::DetectFailure{OcrError::inference("bad alloc"), true};
    }
  };
  // A new service with the same gate, where the failure latched earlier still stands.
  auto h2 = pd::detector_service::bind(f.spec, {5, 0}, root, gpu,
                                       [](const pd::DetectorSpec&) -> tessaro_lib::support::Result<std::unique_ptr<pd::Detector>> {
                                         return std::unique_ptr<pd::Detector>(std::make_unique<Failing>());
                                       },
                                       f.gate);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2->detect(kImg, {}, CancellationToken()).error(),
            "OCR_DETECTOR_FALLBACK: GPU: OCR_INFERENCE: lost on another engine; CPU detection: OCR_INFERENCE: bad alloc");
  // Still the build of the first service; the second went straight to the CPU.
  EXPECT_EQ(builds, 1);
}

// Equal bindings share one service, while a different one ends it for its present holders.
TEST(DetectorService, BindingSharesOneServiceAndRetiresOnAChange) {
  Fixture f;
  CancellationToken root;
  auto a = pd::detector_service::bind(f.spec, {9, 0}, root, f.gpu(), f.cpu(), f.gate);
  auto b = pd::detector_service::bind(f.spec, {9, 0}, root, f.gpu(), f.cpu(), f.gate);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->detect(kImg, {}, CancellationToken()).ok());
  ASSERT_TRUE(b->detect(kImg, {}, CancellationToken()).ok());
  EXPECT_EQ(f.calls.gpu_builds, 1);  // one GPU detector for both
  EXPECT_EQ(f.calls.gpu_runs, 2);
  auto other = f.spec;
  other.threads = 4;
  // A different spec isn't swapped in under the running handles. The bind fails and also retires
  // the old service, so a and b stop working as well.
  auto c = pd::detector_service::bind(other, {9, 0}, root, f.gpu(), f.cpu(), f.gate);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "OCR_MODEL: detector binding retired; drain old workers before reloading");
  EXPECT_FALSE(a->is_current());
  EXPECT_EQ(a->detect(kImg, {}, CancellationToken()).error(), "OCR_CANCELLED");
  // A cancelled parent token also stops the shared handles.
  *a = pd::DetectorHandle(nullptr);
  *b = pd::DetectorHandle(nullptr);
  CancellationToken parent;
  // The binding refused above is accepted now that both old handles have been let go.
  auto d = pd::detector_service::bind(other, {9, 0}, parent, f.gpu(), f.cpu(), f.gate);
  ASSERT_TRUE(d.ok()) << d.error();
  parent.cancel();
  EXPECT_FALSE(d->is_current());
}

// Runs `fn` with a timing record pending on this thread and gives the record's metadata back.
template <class Fn>
std::map<std::string, tessaro_lib::ocr::timing::MetaValue> timed(Fn fn) {
  namespace timing = tessaro_lib::ocr::timing;
  // Records are kept per thread, so this must run on the thread that does the detection.
  auto scope = timing::install_detached({});
  fn();
  auto d = timing::detach_record(scope);
  // No record gives an empty map, so a later at() on it throws.
  return d ? d->record.metadata : std::map<std::string, timing::MetaValue>{};
}

TEST(DetectorService, EnginesSharingTheGpuDetectorWaitForItsPermit) {
  // The first engine's detection holds the GPU until released; the second one, meanwhile, waits
  // for the permit (and says so in its record), and a third whose call is cancelled while it
  // waits leaves without touching the GPU detector.
  Fixture f;
  CancellationToken root;
  std::atomic<bool> inside{false}, release{false};
  // Only the first run blocks, so the second engine can finish after the release. The plain int
  // counter relies on the permit letting one run in at a time.
  struct Holding : pd::Detector {
    std::atomic<bool>& inside;
    std::atomic<bool>& release;
    int& runs;
    Holding(std::atomic<bool>& i, std::atomic<bool>& r, int& n) : inside(i), release(r), runs(n) {}
    det::DetectResult detect(const tessaro_lib::ocr::image::RgbImage&, std::uint32_t, bool) override {
      ++runs;
      if (runs == 1) {
        // Tells the test that the permit is taken; without this the other engines might get in
        // first.
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return std::vector<det::Box>{{100, 0, 101, 1}};
    }
  };
  int builds = 0;
  pd::GpuFactory gpu = [&](const pd::DetectorSpec&, const pd::QualifiedAdapter&) {
    ++builds;
    pd::GpuBuild b;
    b.detector = std::make_unique<Holding>(inside, release, f.calls.gpu_runs);
    return b;
  };
  auto a = pd::detector_service::bind(f.spec, {3, 0}, root, gpu, f.cpu(), f.gate);
  auto b = pd::detector_service::bind(f.spec, {3, 0}, root, gpu, f.cpu(), f.gate);
  auto c = pd::detector_service::bind(f.spec, {3, 0}, root, gpu, f.cpu(), f.gate);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  std::map<std::string, tessaro_lib::ocr::timing::MetaValue> first, second;
  // timed() is called inside the thread, as the record has to be pending where detect runs. The
  // assertion sits in a lambda of its own because it returns from the function around it.
  std::thread one([&] { first = timed([&] { ASSERT_TRUE(a->detect(kImg, {}, CancellationToken()).ok()); }); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  CancellationToken gone;
  std::thread canceller([&] {
    // Gives the third engine time to be waiting for the permit when its token is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    gone.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // Runs on the test's own thread while the first engine still holds the permit, so it can return
  // only through the cancellation.
  auto cancelled = c->detect(kImg, {}, gone);
  const auto waited = std::chrono::steady_clock::now() - t0;
  canceller.join();
  EXPECT_EQ(cancelled.error(), "OCR_CANCELLED");
  // The cancellation comes after about 40 ms; two seconds leaves room for a slow machine and still
  // catches a waiter that never leaves.
  EXPECT_LT(waited, std::chrono::seconds(2)) << "a waiter leaves soon after its cancellation";

  std::thread two([&] { second = timed([&] { ASSERT_TRUE(b->detect(kImg, {}, CancellationToken()).ok()); }); });
  // The second engine should be queued for most of these 30 ms. The check below asks for only 10
  // ms (10000 us), which leaves 20 ms for the thread to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release = true;
  one.join();
  two.join();
  EXPECT_EQ(builds, 1) << "one GPU detector serves every engine, and the cancelled waiter kept it";
  // The first and second engines ran once each; the cancelled one never reached the detector.
  EXPECT_EQ(f.calls.gpu_runs, 2);
  // The first engine built the detector within its call, while the second found it ready.
  EXPECT_EQ(std::get<bool>(first.at("gpu_det_initialized")), true);
  EXPECT_EQ(std::get<bool>(second.at("gpu_det_initialized")), false);
  EXPECT_EQ(std::get<std::string>(second.at("det_backend")), "directml");
  EXPECT_GT(std::get<std::uint64_t>(second.at("det_queue_wait_us")), 10000u);
  EXPECT_TRUE(first.count("det_service_us"));
  // Without a pending record nothing is measured or written.
  EXPECT_TRUE(timed([] {}).empty());
}

// A model file that changed is the caller's problem and not a GPU failure, so the GPU must stay
// usable.
TEST(DetectorService, AModelChangedBeforeGpuInitialisationIsReturnedNotLatched) {
  Fixture f;
  CancellationToken root;
  int builds = 0;
  pd::GpuFactory gpu = [&](const pd::DetectorSpec&, const pd::QualifiedAdapter&) {
    pd::GpuBuild b;
    // Only the first build fails, which lets the second call show that the GPU is tried again.
    if (++builds == 1)
      b.model_failure = OcrError::engine_unavailable("detector model changed before GPU initialization",
                                                     OcrError::model("checksum mismatch: det.onnx"));
    else
      b.detector = std::make_unique<FakeDetector>(f.calls.gpu_runs, std::nullopt, 100);
    return b;
  };
  auto h = pd::detector_service::bind(f.spec, {8, 0}, root, gpu, f.cpu(), f.gate);
  ASSERT_TRUE(h.ok());
  auto r = h->detect(kImg, {}, CancellationToken());
  ASSERT_FALSE(r.ok());
  // The error goes to the caller as it is, without a CPU attempt; cpu_builds stays 0 to the end.
  EXPECT_EQ(r.error(), "OCR_ENGINE_UNAVAILABLE: detector model changed before GPU initialization: "
                       "OCR_MODEL: checksum mismatch: det.onnx");
  EXPECT_FALSE(f.gate.failure().has_value());
  EXPECT_FALSE(pd::detector_service::gpu_status(f.gate).latched.has_value());
  // The next call tries the GPU again and gets it.
  auto again = h->detect(kImg, {}, CancellationToken());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->at(0).left, 100u);
  EXPECT_EQ(f.calls.cpu_builds, 0);
}

TEST(Acceleration, ChoiceAndStatusOnTheCpu) {
  pd::DetectorGate gate;
  int queries = 0;
  // Counts the queries to show when a choice is reused.
  acc::AccelerationChoice none([&] {
    ++queries;
    return acc::qualify_adapter();  // no adapter qualifies on this platform
  }, nullptr, gate);
  CancellationToken token;
  // Asking for the status doesn't start a selection: it stays idle, and the query count is still 1
  // after the two choose calls.
  EXPECT_EQ(acc::status_json(none.status(acc::Preference::Auto, false)),
            R"({"requested":"auto","effective":null,"state":"idle","reason_code":null})");
  auto sel = none.choose(acc::Preference::Auto, token);
  ASSERT_TRUE(sel.ok());
  // Finding no adapter is a valid choice with a reason, and not a failure.
  EXPECT_EQ(sel->reason, acc::Reason::DeviceNotQualified);
  ASSERT_TRUE(none.choose(acc::Preference::Auto, token).ok());
  EXPECT_EQ(queries, 1);  // cached while the token lives
  EXPECT_EQ(acc::status_json(none.status(acc::Preference::Auto, false)),
            R"({"requested":"auto","effective":"cpu","state":"ready","reason_code":"device_not_qualified"})");
  token.cancel();
  // A cancelled token gets neither the cached choice nor a new query; the count goes from 1 to 2
  // only with the next, live token.
  EXPECT_EQ(none.choose(acc::Preference::Auto, token).error(), "OCR_CANCELLED");
  ASSERT_TRUE(none.choose(acc::Preference::Auto, CancellationToken()).ok());
  EXPECT_EQ(queries, 2);  // a new start-up token chooses again
  // An explicit CPU preference is reported as such and doesn't depend on the adapter choice made
  // before.
  EXPECT_EQ(acc::status_json(none.status(acc::Preference::Cpu, false)),
            R"({"requested":"cpu","effective":"cpu","state":"ready","reason_code":"explicit_cpu"})");

  // The query itself fails here. Start-up still succeeds on the CPU, but the state is "fallback"
  // and not "ready".
  acc::AccelerationChoice failing([] { return tessaro_lib::support::Result<std::optional<pd::QualifiedAdapter>>(
                                           OcrError::io("registry")); }, nullptr, gate);
  ASSERT_TRUE(failing.choose(acc::Preference::Auto, CancellationToken()).ok());
  EXPECT_EQ(failing.status(acc::Preference::Auto, false).state, "fallback");
  // An adapter qualifies, but the runtime check returns a text, and that text alone rules the GPU
  // out.
  acc::AccelerationChoice no_runtime([] { return std::optional<pd::QualifiedAdapter>(pd::QualifiedAdapter{3, 0}); },
                                     [] { return std::optional<std::string>("DirectML.dll missing"); }, gate);
  EXPECT_EQ(no_runtime.choose(acc::Preference::Auto, CancellationToken())->reason, acc::Reason::RuntimeUnavailable);
}

// One start-up is held inside its query, so a second one can only wait or be cancelled.
TEST(Acceleration, AStartUpWaitingForTheSelectionPermitEndsWhenCancelled) {
  pd::DetectorGate gate;
  std::atomic<bool> release{false};
  std::atomic<bool> querying{false};
  acc::AccelerationChoice slow([&] {
    // Set inside the query, so once it is seen the first start-up holds the permit.
    querying = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return acc::qualify_adapter();
  }, nullptr, gate);
  std::thread first([&] { (void)slow.choose(acc::Preference::Auto, CancellationToken()); });
  while (!querying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CancellationToken second;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    second.cancel();
  });
  auto waited = slow.choose(acc::Preference::Auto, second);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "OCR_CANCELLED") << "the permit is not awaited past a cancellation";
  // Must be read before the release: the first start-up is still selecting, and the cancelled one
  // hasn't changed that.
  EXPECT_EQ(slow.status(acc::Preference::Auto, false).state, "selecting");
  canceller.join();
  release = true;
  // The join makes sure the first choice is stored before the status is read.
  first.join();
  EXPECT_EQ(slow.status(acc::Preference::Auto, false).reason, std::optional(acc::Reason::DeviceNotQualified));
}

}  // namespace
