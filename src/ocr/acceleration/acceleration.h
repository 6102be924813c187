// The detector's device: the CPU, or a qualified GPU adapter while no GPU failure is latched.
// The choice is made once per start-up token and cached; the status says what is in use and why.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ocr/paddle/detector_service.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::ocr::acceleration {

enum class Preference { Auto, Cpu };
enum class Reason {
  ExplicitCpu = 0,
  UnsupportedPlatform = 1,
  BackendNotBuilt = 2,
  DeviceNotQualified = 3,
  DeviceQueryFailed = 4,
  RuntimeUnavailable = 5,
  GpuInitializationFailed = 6,
  GpuExecutionFailed = 7,
};
const char* reason_text(Reason r);

struct AccelerationStatus {
  Preference requested = Preference::Auto;
  std::optional<std::string> effective;  // "cpu", "directml"
  std::string state;                     // "ready", "fallback", "selecting", "idle"
  std::optional<Reason> reason;
};
std::string status_json(const AccelerationStatus& s);

struct Selection {
  std::optional<paddle::QualifiedAdapter> adapter;  // none: the CPU
  std::optional<Reason> reason;                     // why the CPU
};

// The hardware qualification: an adapter, none, or an error text. The DirectML detector is a
// Windows facility, so here no adapter ever qualifies.
using QualifyFn = std::function<support::Result<std::optional<paddle::QualifiedAdapter>>()>;
support::Result<std::optional<paddle::QualifiedAdapter>> qualify_adapter();

// The optional acceleration runtime's preflight, once per process: empty when it can be used,
// else why not. DirectML and Direct3D 12 are Windows libraries, so here it is never usable.
std::optional<std::string> runtime_preflight_error();

class AccelerationChoice {
 public:
  // `preflight` gives a message when the optional acceleration runtime cannot be used.
  AccelerationChoice(QualifyFn qualify, std::function<std::optional<std::string>()> preflight,
                     paddle::DetectorGate& gate = paddle::DetectorGate::process());
  support::Result<Selection> choose(Preference p, const support::CancellationToken& token);
  AccelerationStatus status(Preference p, bool loading);

 private:
  std::optional<Reason> latched_reason();
  QualifyFn qualify_;
  std::function<std::optional<std::string>()> preflight_;
  paddle::DetectorGate& gate_;
  // Taken by trying for at most 25 ms at a time, the caller's token checked before every try.
  std::timed_mutex permit_;
  std::optional<std::pair<Selection, support::CancellationToken>> cache_;
};

}  // namespace tessaro_lib::ocr::acceleration
