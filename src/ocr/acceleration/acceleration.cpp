/*
 * Decides whether the detector runs on the CPU or on a GPU adapter, and reports that decision as a
 * status. Choosing goes from cheap to costly: an explicit CPU preference, then a latched GPU
 * failure, then the cached selection, and only then the hardware query and the runtime preflight.
 * One timed mutex guards the cache and is held during those queries, so the status call merely
 * tries it and reports "selecting" when it is taken. Failures of the queries become CPU selections
 * with a reason; only cancellation is returned as an error.
 */
#include "ocr/acceleration/acceleration.h"

#include "ocr/acceleration/directml_preflight.h"

#include <nlohmann/json.hpp>

#include "ocr/error.h"
#include "support/log.h"

namespace tessaro_lib::ocr::acceleration {
namespace {
constexpr const char* kTarget = "tessaro_lib::ocr::acceleration";
}

const char* reason_text(Reason r) {
  switch (r) {
    case Reason::ExplicitCpu: return "explicit_cpu";
    case Reason::UnsupportedPlatform: return "unsupported_platform";
    case Reason::BackendNotBuilt: return "backend_not_built";
    case Reason::DeviceNotQualified: return "device_not_qualified";
    case Reason::DeviceQueryFailed: return "device_query_failed";
    case Reason::RuntimeUnavailable: return "runtime_unavailable";
    case Reason::GpuInitializationFailed: return "gpu_initialization_failed";
    case Reason::GpuExecutionFailed: return "gpu_execution_failed";
  }
  // Reached only by a value that matches no enumerator.
  return "unsupported_platform";
}

std::string status_json(const AccelerationStatus& s) {
  nlohmann::ordered_json j;
  j["requested"] = s.requested == Preference::Cpu ? "cpu" : "auto";
  // An empty optional is written as null, so the key is present in every status. Both branches are
  // wrapped to give the conditional one common type.
  j["effective"] = s.effective ? nlohmann::ordered_json(*s.effective) : nlohmann::ordered_json(nullptr);
  j["state"] = s.state;
  j["reason_code"] = s.reason ? nlohmann::ordered_json(reason_text(*s.reason)) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

support::Result<std::optional<paddle::QualifiedAdapter>> qualify_adapter() {
  // A successful result holding no adapter, which the chooser reports as DeviceNotQualified; an
  // error here would become DeviceQueryFailed instead.
  return std::optional<paddle::QualifiedAdapter>();
}

std::optional<std::string> runtime_preflight_error() {
  if (auto checked = directml_preflight(); !checked.ok()) return checked.error();
  return std::nullopt;
}

// The gate is kept by reference and must outlive this object. An empty preflight counts as
// "runtime usable", but the qualify function is called without a check and must be set.
AccelerationChoice::AccelerationChoice(QualifyFn qualify, std::function<std::optional<std::string>()> preflight,
                                       paddle::DetectorGate& gate)
    : qualify_(std::move(qualify)), preflight_(std::move(preflight)), gate_(gate) {}

std::optional<Reason> AccelerationChoice::latched_reason() {
  auto f = gate_.failure();
  if (!f) return std::nullopt;
  // Every stage other than Initialize is reported as an execution failure.
  return f->stage == paddle::GpuStage::Initialize ? Reason::GpuInitializationFailed : Reason::GpuExecutionFailed;
}

support::Result<Selection> AccelerationChoice::choose(Preference p, const support::CancellationToken& token) {
  if (token.is_cancelled()) return OcrError::cancelled();
  if (p == Preference::Cpu) return Selection{std::nullopt, Reason::ExplicitCpu};
  // Checked before the mutex, so a latched failure yields the CPU at once, even while another
  // caller is still querying the hardware.
  if (auto r = latched_reason()) return Selection{std::nullopt, r};
  std::unique_lock lock(permit_, std::defer_lock);
  while (!lock.owns_lock()) {
    // A hardware query that hangs must not hold a cancelled start-up.
    if (token.is_cancelled()) return OcrError::cancelled();
    (void)lock.try_lock_for(std::chrono::milliseconds(25));
  }
  // The token may have been cancelled during the last wait of up to 25 ms, in which the lock was
  // won.
  if (token.is_cancelled()) return OcrError::cancelled();
  // The cache lasts until the token that filled it is cancelled. A caller with a different token
  // reuses the selection as long as that first token is live.
  if (!cache_ || cache_->second.is_cancelled()) {
    Selection s;
    // Asked again because a failure may have latched while this caller waited for the mutex.
    if (auto r = latched_reason()) {
      s.reason = r;
    } else if (auto q = qualify_(); !q) {
      VX_WARN(kTarget, "[OCR] Hardware qualification query failed; selecting CPU: {}", q.error());
      s.reason = Reason::DeviceQueryFailed;
    } else if (!*q) {
      s.reason = Reason::DeviceNotQualified;
    } else if (auto m = preflight_ ? preflight_() : std::nullopt) {
      VX_WARN(kTarget, "[OCR] Optional acceleration runtime unavailable; selecting CPU: {}", *m);
      s.reason = Reason::RuntimeUnavailable;
    } else {
      s.adapter = **q;
    }
    // The queries can take long. Leaving before the cache is written makes the next caller query
    // afresh instead of inheriting a cancelled start-up's selection.
    if (token.is_cancelled()) return OcrError::cancelled();
    // CPU selections are cached too, so a failed query is not repeated while this token stays
    // live.
    cache_ = std::pair{s, token};
  }
  if (token.is_cancelled()) return OcrError::cancelled();
  return cache_->first;
}

AccelerationStatus AccelerationChoice::status(Preference p, bool loading) {
  AccelerationStatus s;
  s.requested = p;
  if (p == Preference::Cpu) {
    s.effective = "cpu";
    s.state = "ready";
    s.reason = Reason::ExplicitCpu;
    return s;
  }
  if (auto r = latched_reason()) {
    s.effective = "cpu";
    s.state = "fallback";
    s.reason = r;
    return s;
  }
  // Never waits: a chooser holding the mutex may be inside a slow hardware query.
  std::unique_lock lock(permit_, std::try_to_lock);
  if (!lock.owns_lock()) {
    s.state = "selecting";
    return s;
  }
  if (!cache_ || cache_->second.is_cancelled()) {
    s.state = "idle";
    return s;
  }
  const Selection& sel = cache_->first;
  if (!sel.adapter) {
    s.effective = "cpu";
    s.reason = sel.reason;
    // Relies on the numeric order of Reason: DeviceNotQualified (3) is a normal "ready" CPU, while
    // DeviceQueryFailed (4) and later values are a "fallback". Renumbering or inserting reasons
    // changes this state.
    s.state = sel.reason && int(*sel.reason) >= 4 ? "fallback" : "ready";
  } else if (paddle::detector_service::gpu_status(gate_).resident) {
    s.effective = "directml";
    s.state = "ready";
  } else {
    // An adapter is chosen but no GPU detector is resident, so effective stays empty.
    s.state = loading ? "selecting" : "idle";
  }
  return s;
}

}  // namespace tessaro_lib::ocr::acceleration
