/*
 * Converts between a nanosecond count and calendar fields, using the day number since 1970-01-01
 * as the link. Going in, date and time are joined into seconds and the offset is taken off; going
 * out, the count is split into days, second of day and nanoseconds. Divisions of times round down,
 * so instants before 1970 still get fields in their normal ranges.
 */
#include "lumbra/base/datetime.h"

#include <cstdint>
#include <cstdio>

namespace lumbra {

namespace {
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates towards zero; this steps down when the signs differ and there is a
  // remainder, so -1 / 86400 gives -1 rather than 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

// Howard Hinnant's civil calendar algorithms.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, day
  // 306: era 4, day 135080 of the era, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March, so 0 to 9 are March to December, and 10 and 11 are January and
  // February of the next calendar year.
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

DateTime DateTime::from_calendar(const CalendarDateTime& c) {
  // Instants outside the 64-bit nanosecond range saturate rather than wrap.
  __int128 days = days_from_civil(c.year, c.month, c.day);
  // The offset is subtracted because it is local time minus UTC: 01:00 at offset 3600 is 00:00
  // UTC.
  __int128 secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offset_seconds;
  __int128 ns = secs * 1000000000 + c.nanosecond;
  if (ns > INT64_MAX) ns = INT64_MAX;
  if (ns < INT64_MIN) ns = INT64_MIN;
  return DateTime(static_cast<int64_t>(ns));
}

int64_t DateTime::into_timestamp_secs() const { return floor_div(ns_, 1000000000); }
int64_t DateTime::into_timestamp_micros() const { return floor_div(ns_, 1000); }

CalendarDateTime DateTime::to_utc() const {
  int64_t secs = floor_div(ns_, 1000000000);
  int64_t nanos = ns_ % 1000000000;  // secs * 10^9 would overflow at the bottom of the range
  // Matches the floored seconds: -1 ns is second -1 with 999999999 ns, the last instant of 1969.
  if (nanos < 0) nanos += 1000000000;
  int64_t days = floor_div(secs, 86400);
  int64_t sod = secs - days * 86400;
  CalendarDateTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>((sod / 60) % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanosecond = static_cast<uint32_t>(nanos);
  return c;
}

std::optional<std::string> DateTime::to_rfc3339() const {
  CalendarDateTime c = to_utc();
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(c.year), c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (c.nanosecond != 0) {
    char frac[16];
    // Padding to nine digits keeps leading zeros before trailing ones are trimmed: 1500 ns gives
    // 000001500, then .0000015.
    std::snprintf(frac, sizeof frac, "%09u", c.nanosecond);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

std::string DateTime::debug() const {
  auto t = to_rfc3339();
  if (t) return *t;
  return "DateTime(" + std::to_string(ns_) + ")";
}

}  // namespace lumbra
