// Which session runs text detection. On the CPU each engine owns its detector. On a GPU all
// engines share one detector through a service with a permit; the first GPU failure latches the
// whole process onto the CPU, and each handle then detects on a CPU detector of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "ocr/detector/detector.h"
#include "ocr/paddle/recognize.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::ocr::paddle {

// One detection session, CPU or GPU.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual detector::DetectResult detect(const image::RgbImage& img, std::uint32_t side_limit, bool fast) = 0;
};
// A CPU detector over an ONNX Runtime session of det.onnx (counted as residency kind 1).
support::Result<std::unique_ptr<Detector>> build_cpu_detector(const std::filesystem::path& model,
                                                              std::uint64_t threads);

struct QualifiedAdapter {
  std::uint64_t luid = 0;
  std::uint32_t dxgi_index = 0;
  bool operator==(const QualifiedAdapter&) const = default;
};

struct DetectorSpec {
  std::filesystem::path model_path;
  std::string expected_digest;
  std::string processing_version;
  std::uint64_t threads = 1;
};

enum class GpuStage { Initialize, Run };

// What the GPU detector factory answers: a detector, a model failure (returned to the caller
// as it is) or a GPU failure (latched: the process goes to the CPU).
struct GpuBuild {
  std::unique_ptr<Detector> detector;
  std::optional<support::Error> model_failure;
  std::optional<support::Error> gpu_failure;
};
using GpuFactory = std::function<GpuBuild(const DetectorSpec&, const QualifiedAdapter&)>;
using CpuFactory = std::function<support::Result<std::unique_ptr<Detector>>(const DetectorSpec&)>;

// The process-wide latch of the first GPU failure and the CPU detector creation permit.
class DetectorGate {
 public:
  struct Failure {
    std::string message;
    GpuStage stage;
  };
  // Sets the failure once; later calls change nothing.
  void latch(std::string message, GpuStage stage);
  std::optional<Failure> failure() const;
  std::mutex& creation_permit() { return creation_; }
  static DetectorGate& process();

 private:
  mutable std::mutex mu_;
  std::optional<Failure> failure_;
  std::mutex creation_;
};

class DetectorService;

class DetectorHandle {
 public:
  explicit DetectorHandle(std::unique_ptr<Detector> cpu);
  DetectorHandle(DetectorSpec spec, std::shared_ptr<DetectorService> service);
  ~DetectorHandle();
  DetectorHandle(DetectorHandle&&) noexcept;
  DetectorHandle& operator=(DetectorHandle&&) noexcept;

  support::Result<std::vector<detector::Box>> detect(const image::RgbImage& img, const OcrRunOptions& o,
                                                     const support::CancellationToken& cancel);
  bool is_current() const;
  bool holds_cpu_detector() const;

 private:
  support::Result<std::vector<detector::Box>> fallback(const image::RgbImage& img, const OcrRunOptions& o,
                                                       const support::CancellationToken& cancel);
  std::unique_ptr<Detector> cpu_;  // the Cpu form, or the Shared form's fallback detector
  std::optional<DetectorSpec> spec_;
  std::shared_ptr<DetectorService> service_;
};

class DetectorService {
 public:
  DetectorService(GpuFactory gpu, CpuFactory cpu, QualifiedAdapter adapter, support::CancellationToken parent,
                  DetectorGate& gate);
  bool is_current() const { return !parent_.is_cancelled() && !retired_.is_cancelled(); }
  void retire();
  bool resident() const { return resident_.load(); }
  DetectorGate& gate() { return gate_; }

 private:
  friend class DetectorHandle;
  // Under the GPU permit: the process goes to the CPU, this service's GPU detector goes.
  void latch_failure(std::string message, GpuStage stage);
  GpuFactory gpu_factory_;
  CpuFactory cpu_factory_;
  QualifiedAdapter adapter_;
  support::CancellationToken parent_;
  support::CancellationToken retired_;
  DetectorGate& gate_;
  std::mutex gpu_permit_;
  std::unique_ptr<Detector> gpu_;
  std::atomic<bool> resident_{false};
  std::atomic<std::uint64_t> generation_{1};  // raised whenever the GPU detector is invalidated
};

namespace detector_service {
// A handle on the process's shared service for this spec and adapter: equal specs share one
// service; a different spec while the old service lives retires it and fails with OCR_MODEL
// "detector binding retired; drain old workers before reloading".
support::Result<DetectorHandle> bind(const DetectorSpec& spec, const QualifiedAdapter& adapter,
                                     support::CancellationToken parent, GpuFactory gpu, CpuFactory cpu,
                                     DetectorGate& gate = DetectorGate::process());
// A CPU detector owned by the handle, made under the gate's creation permit.
support::Result<DetectorHandle> create_cpu_handle(const DetectorSpec& spec, const support::CancellationToken& cancel,
                                                  const CpuFactory& cpu, DetectorGate& gate = DetectorGate::process());
struct GpuStatus {
  bool resident = false;
  std::optional<GpuStage> latched;
};
GpuStatus gpu_status(DetectorGate& gate = DetectorGate::process());
}  // namespace detector_service

}  // namespace tessaro_lib::ocr::paddle
