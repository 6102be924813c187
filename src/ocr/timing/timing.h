// Per-stage timing records of OCR work, switched on by VORNIX_OCR_TIMING=1. The record being
// built lives in a per-thread slot; every call acts on this thread's pending record and does
// nothing when there is none, so with the switch off each call is one slot look-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.h"

namespace tessaro_lib::ocr::timing {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Seconds × 1,000,000 + nanoseconds / 1,000, rounded down.
std::uint64_t micros(Clock::duration d);

bool enabled();

using MetaValue = std::variant<std::string, bool, std::uint64_t, std::int64_t, float>;
struct TimingRecord {
  std::string kind;
  std::string outcome = "failed";
  std::map<std::string, std::uint64_t> stages;
  std::map<std::string, MetaValue> metadata;
  std::map<std::string, std::uint64_t> counters;
};

// True when this call created the record; false (nothing changes) when one is pending.
bool begin_record(std::string_view kind);
bool pending();
std::optional<Instant> start_if_pending();

void set_text(std::string_view name, std::string_view value);
void set_flag(std::string_view name, bool value);
void set_float(std::string_view name, float value);
void set_count(std::string_view name, std::uint64_t value);
void set_count(std::string_view name, std::int64_t value);
inline void set_count(std::string_view name, std::uint32_t v) { set_count(name, static_cast<std::uint64_t>(v)); }
inline void set_count(std::string_view name, std::int32_t v) { set_count(name, static_cast<std::int64_t>(v)); }
void add_stage(std::string_view name, std::uint64_t us);
void add_counter(std::string_view name, std::uint64_t value);
void set_outcome(std::string_view outcome);
// The metadata field gets the microseconds since `start` when a start is given.
void record_elapsed(std::string_view name, std::optional<Instant> start);

// Times one stage: the elapsed microseconds are added when the timer ends (also on an early
// return), and only when a record was pending at its start.
class StageTimer {
 public:
  explicit StageTimer(std::string_view name) : name_(name), start_(start_if_pending()) {}
  ~StageTimer() { finish(); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  void finish();

 private:
  std::string_view name_;
  std::optional<Instant> start_;
};
inline StageTimer stage_timer(std::string_view name) = delete;  // use StageTimer directly

// What ends a record. A scope without a start instant emits nothing.
struct RecordScope {
  std::uint64_t base_us = 0;
  std::optional<Instant> start;
};
// A record travelling to another thread with its running total.
struct DetachedRecord {
  TimingRecord record;
  std::uint64_t total_us = 0;
};

// Puts the record into this thread's slot, dropping any pending one.
void install_record(TimingRecord record);
// Takes this thread's pending record out, if any: a helper thread times its share of a job in a
// record of its own, which the job's thread then merges.
std::optional<TimingRecord> take_record();
// Adds the stages and counters of `other` to the pending record (metadata stays as it is).
void merge_stages(const TimingRecord& other);
// Installs a travelling record and opens the scope that will emit it on this thread.
RecordScope install_detached(DetachedRecord d);
// Completes the pending record and logs it under "ocr_timing" as one compact JSON object.
void emit_record(const RecordScope& scope);
// Sets the outcome from the work's result ("success", "cancelled", "failed"), then emits.
void finish_scope(const RecordScope& scope, const support::Status& result);

// Begins a record of `kind` when timing is on and none is pending.
RecordScope begin_record_scope(std::string_view kind);
// Takes the pending record out of the thread for a job on another thread; nothing when the
// scope did not begin it. The scope is spent either way.
std::optional<DetachedRecord> detach_record(RecordScope& scope);

// The JSON text of an emitted record (exposed for tests).
std::string record_json(const TimingRecord& r, std::uint64_t total_us);

}  // namespace tessaro_lib::ocr::timing
