// A point in time: signed 64-bit nanoseconds since 1970-01-01T00:00:00 UTC, no time zone.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace lumbra {

struct CalendarDateTime {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  uint32_t nanosecond = 0;      // 0..999,999,999
  int32_t offset_seconds = 0;   // local time minus UTC
};

class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime from_timestamp_nanos(int64_t ns) { return DateTime(ns); }
  static constexpr DateTime from_timestamp_micros(int64_t us) { return DateTime(us * 1000); }
  static constexpr DateTime from_timestamp_secs(int64_t s) { return DateTime(s * 1000000000); }
  // Nanoseconds = seconds of the UTC instant × 10^9 + the nanosecond field.
  static DateTime from_calendar(const CalendarDateTime& c);

  constexpr int64_t into_timestamp_nanos() const { return ns_; }
  // Floor divisions: seconds and micros round towards minus infinity.
  int64_t into_timestamp_secs() const;
  int64_t into_timestamp_micros() const;
  // The calendar form in UTC (offset 0).
  CalendarDateTime to_utc() const;
  // RFC 3339 in UTC ("1970-01-01T00:00:01.5Z"); nullopt for a year outside 0..9999.
  std::optional<std::string> to_rfc3339() const;
  // The debug text: the RFC 3339 form, or the raw count when the year cannot be written.
  std::string debug() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  constexpr explicit DateTime(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace lumbra
