/*
 * Runs text detection for a handle, either on a GPU detector shared through one service or on a
 * CPU detector the handle owns. A GPU call takes the service's permit, builds the detector if
 * there is none, runs it, and goes to the CPU once the gate holds a failure. Stop tokens, gate and
 * generation are looked at again around the waits, builds and runs, since other threads can change
 * them meanwhile. bind tracks the live service and retires it when the spec or adapter changes.
 */
#include "ocr/paddle/detector_service.h"

#include <chrono>
#include <thread>

#include "ocr/error.h"
#include "ocr/ort/runtime.h"
#include "ocr/paddle/engine.h"
#include "ocr/timing/timing.h"
#include "support/log.h"

namespace tessaro_lib::ocr::paddle {
namespace {

constexpr const char* kTarget = "tessaro_lib::ocr::paddle::detector_service";
using std::chrono::milliseconds;

class OrtDetector final : public Detector {
 public:
  explicit OrtDetector(std::unique_ptr<ort::Session> s) : session_(std::move(s)) {}
  detector::DetectResult detect(const image::RgbImage& img, std::uint32_t side, bool fast) override {
    return detector::detect_boxes(*session_, img, side, fast);
  }

 private:
  std::unique_ptr<ort::Session> session_;
};

// Takes `m`, checking the tokens before every attempt and once after success.
support::Result<std::unique_lock<std::mutex>> take_permit(std::mutex& m,
                                                         std::initializer_list<const support::CancellationToken*> stop) {
  auto stopped = [&] {
    for (auto* t : stop)
      if (t->is_cancelled()) return true;
    return false;
  };
  std::unique_lock<std::mutex> lock(m, std::defer_lock);
  // Polling keeps a waiter cancellable, which a plain lock() would not: try_lock is repeated about
  // every millisecond, and the tokens are read again after roughly 25 ms.
  while (true) {
    if (stopped()) return OcrError::cancelled();
    if (lock.try_lock()) break;
    std::unique_lock<std::mutex> timed(m, std::defer_lock);
    auto deadline = std::chrono::steady_clock::now() + milliseconds(25);
    while (std::chrono::steady_clock::now() < deadline && !lock.try_lock()) std::this_thread::sleep_for(milliseconds(1));
    if (lock.owns_lock()) break;
  }
  // A stop that came just as the mutex was won still counts; the lock's destructor gives the mutex
  // back.
  if (stopped()) return OcrError::cancelled();
  return lock;
}

const char* stage_text(GpuStage s) { return s == GpuStage::Initialize ? "Initialize" : "Run"; }

// What the process is bound to, guarded by mu. The weak pointer leaves ownership with the handles,
// so the service can die with the last of them; bind reads the key only beside a live service.
struct Binding {
  std::mutex mu;
  std::optional<std::pair<DetectorSpec, QualifiedAdapter>> key;
  std::weak_ptr<DetectorService> service;
};
Binding& binding() {
  static Binding b;
  return b;
}

// Paths are compared as text after normalizing, so dir/./det.onnx equals dir/det.onnx, but links
// are not resolved. A different thread count alone makes a different spec.
bool same(const DetectorSpec& a, const DetectorSpec& b) {
  return a.model_path.lexically_normal() == b.model_path.lexically_normal() &&
         a.expected_digest == b.expected_digest && a.processing_version == b.processing_version &&
         a.threads == b.threads;
}

}  // namespace

support::Result<std::unique_ptr<Detector>> build_cpu_detector(const std::filesystem::path& model,
                                                              std::uint64_t threads) {
  VX_TRY_ASSIGN(auto s, ort::Session::create(model, {threads, false, false, std::uint8_t{1}}));
  return std::unique_ptr<Detector>(std::make_unique<OrtDetector>(std::move(s)));
}

void DetectorGate::latch(std::string message, GpuStage stage) {
  std::lock_guard g(mu_);
  // The first failure wins: it is logged once per gate, and later messages cannot replace the
  // reason that fallback errors quote.
  if (failure_) return;
  VX_WARN(kTarget, "[OCR] GPU detector disabled for this process; continuing on CPU: stage={}, {}", stage_text(stage),
          message);
  failure_ = Failure{std::move(message), stage};
}

std::optional<DetectorGate::Failure> DetectorGate::failure() const {
  std::lock_guard g(mu_);
  return failure_;
}

DetectorGate& DetectorGate::process() {
  static DetectorGate g;
  return g;
}

DetectorService::DetectorService(GpuFactory gpu, CpuFactory cpu, QualifiedAdapter adapter,
                                 support::CancellationToken parent, DetectorGate& gate)
    : gpu_factory_(std::move(gpu)), cpu_factory_(std::move(cpu)), adapter_(adapter), parent_(std::move(parent)),
      gate_(gate) {}

// The caller must hold gpu_permit_, since gpu_ is dropped here. The raised generation tells the
// running call that its result no longer counts.
void DetectorService::latch_failure(std::string message, GpuStage stage) {
  gate_.latch(std::move(message), stage);
  resident_ = false;
  ++generation_;
  gpu_.reset();
}

void DetectorService::retire() {
  // Cancelling comes first so that callers waiting in take_permit give up. The permit is only
  // tried below, so retiring does not wait for a detection in progress.
  retired_.cancel();
  ++generation_;
  // A holder of the permit drops the detector itself at its next stop check.
  std::unique_lock lock(gpu_permit_, std::try_to_lock);
  if (lock.owns_lock()) {
    gpu_.reset();
    resident_ = false;
  }
}

DetectorHandle::DetectorHandle(std::unique_ptr<Detector> cpu) : cpu_(std::move(cpu)) {}
DetectorHandle::DetectorHandle(DetectorSpec spec, std::shared_ptr<DetectorService> service)
    : spec_(std::move(spec)), service_(std::move(service)) {}
DetectorHandle::~DetectorHandle() = default;
DetectorHandle::DetectorHandle(DetectorHandle&&) noexcept = default;
DetectorHandle& DetectorHandle::operator=(DetectorHandle&&) noexcept = default;

bool DetectorHandle::is_current() const { return !service_ || service_->is_current(); }
bool DetectorHandle::holds_cpu_detector() const { return cpu_ != nullptr; }

support::Result<std::vector<detector::Box>> DetectorHandle::detect(const image::RgbImage& img, const OcrRunOptions& o,
                                                                   const support::CancellationToken& cancel) {
  if (!service_) {
    timing::set_text("det_backend", "cpu");
    auto r = cpu_->detect(img, o.detection_side_limit, o.fast_tensor);
    if (auto* f = std::get_if<detector::DetectFailure>(&r)) return f->error;
    return std::get<std::vector<detector::Box>>(std::move(r));
  }
  auto& s = *service_;
  timing::set_flag("cpu_det_initialized", false);
  timing::set_flag("gpu_det_init_attempt", false);
  timing::set_flag("gpu_det_initialized", false);
  auto stopped = [&] { return cancel.is_cancelled() || !s.is_current(); };
  if (stopped()) return OcrError::cancelled();
  if (s.gate_.failure()) return fallback(img, o, cancel);

  // Read before the wait, so that an invalidation while queueing shows as well: from generation 1,
  // one latched failure or one retirement gives 2, and the comparison after the run fails.
  const std::uint64_t generation = s.generation_.load();
  const auto queue_start = timing::start_if_pending();
  VX_TRY_ASSIGN(auto permit, take_permit(s.gpu_permit_, {&cancel, &s.parent_, &s.retired_}));
  timing::record_elapsed("det_queue_wait_us", queue_start);
  const auto service_start = timing::start_if_pending();
  // A stop of the service itself (retired, or its parent cancelled) drops the GPU detector; a
  // cancelled call alone keeps it.
  auto stop_here = [&] {
    if (!stopped()) return false;
    if (!s.is_current()) {
      s.gpu_.reset();
      s.resident_ = false;
    }
    return true;
  };
  if (s.gate_.failure()) {
    s.gpu_.reset();
    // Released first: the fallback detector is this handle's own, and holding the permit would
    // only keep other callers waiting.
    permit.unlock();
    return fallback(img, o, cancel);
  }
  // Built on first use and under the permit, so two callers cannot both build one.
  if (!s.gpu_) {
    timing::set_flag("gpu_det_init_attempt", true);
    GpuBuild b = s.gpu_factory_(*spec_, s.adapter_);
    if (b.model_failure) return *b.model_failure;  // not latched: a later call tries again
    // An answer with neither detector nor failure counts as a GPU failure too, so gpu_ is not run
    // while null.
    if (b.gpu_failure || !b.detector) {
      s.latch_failure(b.gpu_failure ? b.gpu_failure->text : "GPU detector factory gave no detector",
                      GpuStage::Initialize);
      if (stopped()) return OcrError::cancelled();
      permit.unlock();
      return fallback(img, o, cancel);
    }
    s.gpu_ = std::move(b.detector);
    s.resident_ = true;
    timing::set_flag("gpu_det_initialized", true);
  }
  if (stop_here()) return OcrError::cancelled();
  auto r = s.gpu_->detect(img, o.detection_side_limit, o.fast_tensor);
  timing::record_elapsed("det_service_us", service_start);
  if (auto* f = std::get_if<detector::DetectFailure>(&r)) {
    // Only a failure marked as execution puts the process on the CPU; any other is this call's own
    // error, and a stop takes precedence over it.
    if (!f->execution) {
      if (stopped()) return OcrError::cancelled();
      return f->error;  // the GPU detector is kept
    }
    s.latch_failure(f->error.text, GpuStage::Run);  // its result is discarded below
  }
  if (stop_here()) return OcrError::cancelled();
  // Invalidated meanwhile (a failure latched elsewhere, a retirement): the boxes are not trusted.
  if (s.generation_.load() != generation || s.gate_.failure()) {
    s.gpu_.reset();
    permit.unlock();
    return fallback(img, o, cancel);
  }
  permit.unlock();
  timing::set_text("det_backend", "directml");
  return std::get<std::vector<detector::Box>>(std::move(r));
}

// Called with the GPU permit released or not yet taken. The CPU detector is built on the first
// fallback and kept in cpu_, so later pages go straight to detection.
support::Result<std::vector<detector::Box>> DetectorHandle::fallback(const image::RgbImage& img,
                                                                     const OcrRunOptions& o,
                                                                     const support::CancellationToken& cancel) {
  auto& s = *service_;
  auto stopped = [&] { return cancel.is_cancelled() || !s.is_current(); };
  if (stopped()) return OcrError::cancelled();
  const auto latched = s.gate_.failure();
  const std::string gpu = latched ? latched->message : std::string();
  if (!cpu_) {
    // A wait given up and a failed build both come back as errors; this flag tells them apart, so
    // that a stop is not reported as an unavailable engine.
    bool cancelled = false;
    auto built = [&]() -> support::Result<std::unique_ptr<Detector>> {
      // One CPU detector is built at a time per gate, however many handles fall back at once.
      auto permit = take_permit(s.gate_.creation_permit(), {&cancel, &s.parent_, &s.retired_});
      if (!permit) {
        cancelled = true;
        return std::move(permit).take_error();
      }
      // Hashed again because a fallback can come long after the engine was loaded, when the file
      // may have changed.
      VX_TRY(verify_model_digest(spec_->model_path, spec_->expected_digest));
      return s.cpu_factory_(*spec_);
    }();  // the creation permit is released here
    // A detector finished after a stop is dropped here and does not reach cpu_.
    if (cancelled || stopped()) return OcrError::cancelled();
    if (!built) return OcrError::engine_unavailable("GPU: " + gpu + "; CPU detector initialization", built.error_info());
    cpu_ = std::move(*built);
    timing::set_flag("cpu_det_initialized", true);
  }
  if (stopped()) return OcrError::cancelled();
  timing::set_text("det_backend", "cpu");
  auto r = cpu_->detect(img, o.detection_side_limit, o.fast_tensor);
  if (stopped()) return OcrError::cancelled();
  if (auto* f = std::get_if<detector::DetectFailure>(&r)) return OcrError::detector_fallback(gpu, f->error);
  return std::get<std::vector<detector::Box>>(std::move(r));
}

namespace detector_service {

support::Result<DetectorHandle> bind(const DetectorSpec& spec, const QualifiedAdapter& adapter,
                                     support::CancellationToken parent, GpuFactory gpu, CpuFactory cpu,
                                     DetectorGate& gate) {
  auto& b = binding();
  std::unique_lock lock(b.mu);
  if (auto live = b.service.lock(); live && b.key) {
    // Joining keeps the first binder's factories, parent token and gate; the ones passed now are
    // not used.
    if (same(b.key->first, spec) && b.key->second == adapter && live->is_current())
      return DetectorHandle(spec, live);
    // Retiring can destroy a GPU detector, so it runs outside the mutex and does not hold up other
    // bind or status calls.
    lock.unlock();
    live->retire();
    // The old service lives as long as a handle holds it, so binds keep failing here until the
    // last one is gone, even with the old spec; the next bind then makes a new service.
    return OcrError::model("detector binding retired; drain old workers before reloading");
  }
  auto service = std::make_shared<DetectorService>(std::move(gpu), std::move(cpu), adapter, std::move(parent), gate);
  b.key = std::pair{spec, adapter};
  b.service = service;
  return DetectorHandle(spec, std::move(service));
}

support::Result<DetectorHandle> create_cpu_handle(const DetectorSpec& spec, const support::CancellationToken& cancel,
                                                  const CpuFactory& cpu, DetectorGate& gate) {
  VX_TRY_ASSIGN(auto permit, take_permit(gate.creation_permit(), {&cancel}));
  VX_TRY_ASSIGN(auto d, cpu(spec));
  // Checked again because the factory is not given the token.
  if (cancel.is_cancelled()) return OcrError::cancelled();
  return DetectorHandle(std::move(d));
}

GpuStatus gpu_status(DetectorGate& gate) {
  GpuStatus s;
  if (auto f = gate.failure()) s.latched = f->stage;
  auto& b = binding();
  std::lock_guard lock(b.mu);
  // A latched gate overrides the service's own flag: with a failure latched, resident is false
  // whatever the service says.
  if (auto live = b.service.lock()) s.resident = live->is_current() && live->resident() && !s.latched;
  return s;
}

}  // namespace detector_service

}  // namespace tessaro_lib::ocr::paddle
