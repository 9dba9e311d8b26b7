/*
 * Converts values on their way into and out of SQLite. What cannot be represented raises a
 * Failure, which guarded() turns into the operation's error. Row's readers each consume the next
 * column, so calls must follow the order of the SELECT.
 */
#include "common/sqlite/statement.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json_writer.h"

namespace common::sqlite {

std::string json_text_array(std::span<const std::string> values) {
  JsonWriter array;
  array.begin_array();
  for (const std::string& value : values) array.string(value);
  auto text = array.end_array().finish();
  if (!text) throw Failure{std::move(text.error())};
  return std::move(*text);
}

std::int64_t unix_seconds(const Time& time) { return time.is_zero() ? 0 : time.unix_seconds(); }

Time from_unix(std::int64_t seconds) { return seconds > 0 ? Time::from_unix(seconds) : Time(); }

std::int64_t stored_unsigned(std::uint64_t value) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 2^63-1 passes; 2^63 is refused, since the cast below would make it the most negative integer.
  if (value > kLargest) {
    throw Failure{Error(fmt::format("integer {} is out of the database's range (largest {})", value, kLargest))};
  }
  return static_cast<std::int64_t>(value);
}

std::optional<std::string> Row::text_or_null() {
  const SQLite::Column column = next();
  // The column is already consumed here, so a NULL does not shift the reads that follow.
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

ByteSpan Row::blob() {
  const SQLite::Column column = next();
  return {static_cast<const std::uint8_t*>(column.getBlob()), static_cast<std::size_t>(column.getBytes())};
}

std::uint64_t Row::amount() {
  const SQLite::Column column = next();
  const std::int64_t value = column.getInt64();
  // A NULL column reads as 0 and so comes back as an amount of 0.
  if (value < 0) {
    throw Failure{Error(fmt::format("column {} holds {}, not an unsigned amount", column.getName(), value))};
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace common::sqlite
