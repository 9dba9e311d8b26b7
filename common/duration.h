#pragma once
// Durations as signed 64-bit nanosecond counts, printed and parsed in Go's duration syntax
// ("1h2m3.5s", "300ms", "1.5µs").

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

using Duration = std::chrono::nanoseconds;

// The shortest unit-suffixed text: "0s", "1ns", "1.5µs", "750ms", "1m2.5s", "6h0m0s", "-2s".
// Below one second a single unit is used; from one second on, hours and minutes lead only when
// non-zero and seconds keep up to nine fraction digits with trailing zeros trimmed.
std::string format_duration(Duration duration);

// `d` rounded to a multiple of `m`, halfway values away from zero, saturating at the limits of
// Duration (Go's Duration.Round); `d` unchanged when m <= 0. format_duration(round_duration(d,
// 1s)) prints "to the nearest second".
Duration round_duration(Duration d, Duration m);
// `d` rounded toward zero to a multiple of `m`; `d` unchanged when m <= 0.
Duration truncate_duration(Duration d, Duration m);

// A signed sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "μs", "ms", "s", "m", "h"), such as "-1.5h" or "2h45m"; "0" alone needs no unit.
// Errors: "time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"", and out-of-range values are invalid.
Result<Duration> parse_duration(std::string_view text);

}  // namespace common
