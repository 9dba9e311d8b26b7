#pragma once
// Points in time with nanosecond precision and a fixed UTC offset for display, covering the same
// span as Go's time.Time (its zero value, year 1, is written "0001-01-01T00:00:00Z" by the system),
// with RFC 3339 text in both directions and the standard log-line prefix.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace common {

// Calendar fields of a Time in its own offset.
struct CivilTime {
  std::int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
  int nanosecond;
};

// A value type. Comparisons and equality look at the instant only, never at the display offset.
class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  Time() = default;

  // Normalises any nanosecond count into [0, 1e9).
  static Time from_unix(std::int64_t seconds, std::int64_t nanoseconds = 0);
  static Time from_system(std::chrono::system_clock::time_point point);
  // The instant whose calendar fields in `offset_seconds` east of UTC are the given ones.
  // Out-of-range fields carry over as in Go's time.Date (month 13 is January of the next year).
  static Time from_civil(std::int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                         int offset_seconds = 0);

  bool is_zero() const { return seconds_ == kZeroUnixSeconds && nanoseconds_ == 0; }
  std::int64_t unix_seconds() const { return seconds_; }
  int nanosecond() const { return nanoseconds_; }
  // Nanoseconds since 1970; only meaningful between the years 1678 and 2262.
  std::int64_t unix_nanoseconds() const { return seconds_ * 1'000'000'000 + nanoseconds_; }
  int offset_seconds() const { return offset_; }
  CivilTime civil() const;

  // The same instant, displayed in UTC, at a fixed offset, or in the process's local zone.
  Time utc() const { return with_offset(0); }
  Time with_offset(int offset_seconds) const;
  Time local() const;

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  // The span between two instants, saturated at the limits of Duration.
  Duration operator-(const Time& other) const;

  std::strong_ordering operator<=>(const Time& other) const;
  bool operator==(const Time& other) const { return (*this <=> other) == 0; }

 private:
  static constexpr std::int64_t kZeroUnixSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z

  std::int64_t seconds_ = kZeroUnixSeconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanoseconds_ = 0;             // [0, 1e9)
  std::int32_t offset_ = 0;                  // display offset, seconds east of UTC
};

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset, otherwise "+hh:mm".
std::string format_rfc3339(const Time& t);
// As format_rfc3339 with up to nine fraction digits, trailing zeros (and a bare point) dropped.
std::string format_rfc3339_nano(const Time& t);
// The standard logger's "2006/01/02 15:04:05 " (date, time and one space) in t's own offset.
std::string format_log_prefix(const Time& t);

// Reads RFC 3339 text as Go's time.Parse(time.RFC3339, ...) does: a fraction of the second (after
// '.' or ',') is accepted, the offset is kept for display. Errors are Go's texts, for example
// "parsing time \"2024-13-01T00:00:00Z\": month out of range".
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace common
