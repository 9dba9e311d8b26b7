/*
 * Converts times and unsigned amounts to and from SQLite's signed 64-bit integers, throwing
 * Failure for amounts that do not fit.
 */
#include "tarvel/merchant/store/sql.h"

#include <limits>

#include <fmt/format.h>

namespace tarvel::merchant::sql {

std::int64_t unix_seconds(const common::Time& time) { return time.is_zero() ? 0 : time.unix_seconds(); }

// Negative seconds also become the zero time, so times before 1970 do not survive a round trip.
common::Time from_unix(std::int64_t seconds) { return seconds > 0 ? common::Time::from_unix(seconds) : common::Time(); }

std::int64_t stored_unsigned(std::uint64_t value) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without this check 2^63 would be cast to a negative number.
  if (value > kLargest) {
    throw Failure{common::Error(
        fmt::format("integer {} is out of the database's range (largest {})", value, kLargest))};
  }
  return static_cast<std::int64_t>(value);
}

std::uint64_t Row::amount() {
  const SQLite::Column column = next();
  const std::int64_t value = column.getInt64();
  if (value < 0) {
    throw Failure{common::Error(fmt::format("column {} holds {}, not an unsigned amount", column.getName(), value))};
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace tarvel::merchant::sql
