// RFC 3339 date-times: parsing to an absolute instant and writing local time with its offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::support::rfc3339 {

struct Instant {
  std::int64_t secs = 0;   // since the Unix epoch
  std::uint32_t nanos = 0;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; 't', 'z' and a space for 'T' are accepted.
std::optional<Instant> parse(std::string_view text);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
// Local time with its UTC offset ("+HH:MM"), the fraction only when it is not zero.
std::string format_local(Instant at);

}  // namespace tessaro_lib::support::rfc3339
