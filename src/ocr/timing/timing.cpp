/*
 * Collects stage times, counters and metadata of one job in a thread-local record and logs them as
 * one JSON line. A scope begins the record, the setters and timers fill it, and finishing the
 * scope sets the outcome and empties the slot. To follow a job to another thread the record is
 * detached with its running total and installed there; a helper's own record is taken out and
 * merged instead.
 */
#include "ocr/timing/timing.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "ocr/error.h"
#include "support/log.h"

namespace tessaro_lib::ocr::timing {
namespace {

// One slot per thread, so no lock is needed, but a record is invisible to other threads until it
// is handed over.
std::optional<TimingRecord>& slot() {
  thread_local std::optional<TimingRecord> r;
  return r;
}

TimingRecord* current() {
  auto& s = slot();
  return s ? &*s : nullptr;
}

}  // namespace

std::uint64_t micros(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  auto n = static_cast<std::uint64_t>(ns);
  // Splitting off whole seconds keeps the result exact: 1,234,567,890 ns gives 1,000,000 + 234,567
  // = 1,234,567.
  return (n / 1'000'000'000ull) * 1'000'000ull + (n % 1'000'000'000ull) / 1'000ull;
}

bool enabled() { return logging::ocr_timing_enabled(); }

bool begin_record(std::string_view kind) {
  auto& s = slot();
  if (s) return false;
  s.emplace();
  s->kind = std::string(kind);
  return true;
}

bool pending() { return slot().has_value(); }

std::optional<Instant> start_if_pending() {
  if (!pending()) return std::nullopt;
  return Clock::now();
}

void set_text(std::string_view name, std::string_view value) {
  if (auto* r = current()) r->metadata[std::string(name)] = std::string(value);
}
void set_flag(std::string_view name, bool value) {
  if (auto* r = current()) r->metadata[std::string(name)] = value;
}
void set_float(std::string_view name, float value) {
  if (auto* r = current()) r->metadata[std::string(name)] = value;
}
void set_count(std::string_view name, std::uint64_t value) {
  if (auto* r = current()) r->metadata[std::string(name)] = value;
}
void set_count(std::string_view name, std::int64_t value) {
  if (auto* r = current()) r->metadata[std::string(name)] = value;
}
void add_stage(std::string_view name, std::uint64_t us) {
  // Repeated stages of one name add up, while the metadata setters above keep the last value.
  if (auto* r = current()) r->stages[std::string(name)] += us;
}
void add_counter(std::string_view name, std::uint64_t value) {
  if (auto* r = current()) r->counters[std::string(name)] += value;
}
void set_outcome(std::string_view outcome) {
  if (auto* r = current()) r->outcome = std::string(outcome);
}
void record_elapsed(std::string_view name, std::optional<Instant> start) {
  if (start) set_count(name, micros(Clock::now() - *start));
}

void StageTimer::finish() {
  if (!start_) return;
  add_stage(name_, micros(Clock::now() - *start_));
  // Clearing the start makes an explicit finish() followed by the destructor count once.
  start_.reset();
}

void install_record(TimingRecord record) { slot() = std::move(record); }

std::optional<TimingRecord> take_record() {
  auto& s = slot();
  std::optional<TimingRecord> r = std::move(s);
  // A moved-from optional still holds a value, so without the reset the slot would keep counting
  // as pending.
  s.reset();
  return r;
}

void merge_stages(const TimingRecord& other) {
  auto* r = current();
  if (!r) return;
  for (const auto& [k, v] : other.stages) r->stages[k] += v;
  for (const auto& [k, v] : other.counters) r->counters[k] += v;
}

RecordScope install_detached(DetachedRecord d) {
  install_record(std::move(d.record));
  // The total so far becomes the base and the clock starts anew, so the time between detaching and
  // installing is not part of the total.
  return RecordScope{d.total_us, Clock::now()};
}

std::string record_json(const TimingRecord& r, std::uint64_t total_us) {
  nlohmann::ordered_json j;
  j["kind"] = r.kind;
  j["outcome"] = r.outcome;
  j["total_us"] = total_us;
  auto stages = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.stages) stages[k] = v;
  auto meta = nlohmann::ordered_json::object();
  for (const auto& entry : r.metadata) {
    const auto& k = entry.first;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, float>) {
            // JSON has no NaN or infinity, so such a value is written as null.
            if (std::isfinite(x))
              meta[k] = static_cast<double>(x);
            else
              meta[k] = nullptr;
          } else {
            meta[k] = x;
          }
        },
        entry.second);
  }
  auto counters = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.counters) counters[k] = v;
  j["stages_us"] = std::move(stages);
  j["metadata"] = std::move(meta);
  j["counters"] = std::move(counters);
  // Invalid UTF-8 in a text is replaced instead of making the dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_record(const RecordScope& scope) {
  if (!scope.start) return;
  auto& s = slot();
  if (!s) return;
  TimingRecord r = std::move(*s);
  // The slot is emptied before serialising, so a failure there cannot leave a record that blocks
  // the next begin_record.
  s.reset();
  const std::uint64_t total = scope.base_us + micros(Clock::now() - *scope.start);
  std::string text;
  try {
    text = record_json(r, total);
  } catch (const std::exception& e) {
    VX_ERROR("tessaro_lib::ocr::timing", "OCR timing serialization failed: {}", e.what());
    return;
  }
  VX_INFO("ocr_timing", "{}", text);
}

void finish_scope(const RecordScope& scope, const support::Status& result) {
  if (!scope.start) return;
  if (result.ok())
    set_outcome("success");
  else
    set_outcome(is_cancelled(result.error_info()) ? "cancelled" : "failed");
  emit_record(scope);
}

RecordScope begin_record_scope(std::string_view kind) {
  RecordScope s;
  // A nested scope finds a record pending and gets no start, so finishing it neither sets an
  // outcome nor emits; the outer scope keeps the record.
  if (enabled() && begin_record(kind)) s.start = Clock::now();
  return s;
}

std::optional<DetachedRecord> detach_record(RecordScope& scope) {
  auto start = scope.start;
  // Spent before anything else, so a later finish_scope on this scope does nothing even when no
  // record was found.
  scope.start.reset();
  if (!start) return std::nullopt;
  auto& s = slot();
  if (!s) return std::nullopt;
  DetachedRecord d{std::move(*s), scope.base_us + micros(Clock::now() - *start)};
  s.reset();
  return d;
}

}  // namespace tessaro_lib::ocr::timing
