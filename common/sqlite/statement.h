#pragma once
// Inside a store's .cpp files only (it brings SQLiteCpp): statements taken from the connection's
// cache with every value bound in order, rows read column by column, and the one boundary that
// turns the access layer's exceptions into errors, so that none leaves a store.
//
//   return sqlite::guarded([&]() -> common::Result<std::optional<Item>> {
//     return sqlite::query_one(connection, "SELECT name, price FROM items WHERE id = ?1",
//                              [](sqlite::Row& row) { return Item{.name = row.text(), .price = row.amount()}; }, id);
//   });

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/bytes.h"
#include "common/error.h"
#include "common/sqlite/connection.h"
#include "common/sqlite/database.h"
#include "common/timestamp.h"

namespace common::sqlite {

// Raised inside an operation for an error of our own (a refused value, a malformed row) and turned
// into the operation's result by guarded().
struct Failure {
  Error error;
};

// Runs an operation's body; an exception of the access layer (error_of) or a Failure becomes its
// error.
template <typename Body>
auto guarded(Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const Failure& failure) {
    return std::unexpected(failure.error);
  } catch (const std::exception& e) {
    return std::unexpected(error_of(e));
  }
}

// The texts `values` as the value of one parameter: a JSON array, which a statement reads back as
// `IN (SELECT value FROM json_each(?n))`, so that one statement of fixed text asks about any number
// of values at once. Raises a Failure for a text that is not UTF-8.
std::string json_text_array(std::span<const std::string> values);

// Whole Unix seconds, the sub-second part dropped; 0 for the zero time.
std::int64_t unix_seconds(const Time& time);
// The instant of `seconds` in UTC; 0 or less is the zero time.
Time from_unix(std::int64_t seconds);
// An unsigned value as SQLite's signed integer. Raises "integer %d is out of the database's range
// (largest 9223372036854775807)" for a value above 2^63-1 instead of storing it negative.
std::int64_t stored_unsigned(std::uint64_t value);

// Binds `value` to parameter `index`: bool as 0 or 1, unsigned 64-bit values through
// stored_unsigned, other integers as they are, times as unix_seconds, bytes (anything that is a
// ByteSpan) as a blob, an empty one as a zero-length blob and not NULL, an optional as NULL when
// empty, anything else as text.
template <typename T>
void bind_one(SQLite::Statement& statement, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t>) {
    statement.bind(index);
  } else if constexpr (requires { value.has_value(); }) {
    if (value.has_value()) {
      bind_one(statement, index, *value);
    } else {
      statement.bind(index);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    statement.bind(index, value ? 1 : 0);
  } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(std::uint64_t)) {
    statement.bind(index, stored_unsigned(value));
  } else if constexpr (std::is_integral_v<T>) {
    statement.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    statement.bind(index, value);
  } else if constexpr (std::is_same_v<T, Time>) {
    statement.bind(index, unix_seconds(value));
  } else if constexpr (std::is_convertible_v<const T&, ByteSpan>) {
    const ByteSpan bytes = value;
    // SQLite binds a null pointer as NULL whatever the length, so an empty blob points somewhere.
    statement.bind(index, bytes.empty() ? static_cast<const void*>("") : bytes.data(), static_cast<int>(bytes.size()));
  } else {
    statement.bind(index, std::string(std::string_view(value)));
  }
}

// Binds the values to ?1, ?2, ... in order.
template <typename... Values>
void bind_all(SQLite::Statement& statement, const Values&... values) {
  int index = 0;
  (bind_one(statement, ++index, values), ...);
}

// A statement of the connection's cache for the length of one use; reset and returned when it goes.
class Prepared {
 public:
  Prepared(Connection& connection, const std::string& sql)
      : connection_(connection), sql_(sql), statement_(connection.take_statement(sql)) {}
  ~Prepared() { connection_.return_statement(sql_, std::move(statement_)); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  SQLite::Statement& operator*() { return *statement_; }
  SQLite::Statement* operator->() { return statement_.get(); }

 private:
  Connection& connection_;
  // A copy: callers may pass a temporary (a literal turned into a string) that is gone by the
  // time the statement is returned to the cache under its text.
  const std::string sql_;
  std::unique_ptr<SQLite::Statement> statement_;
};

// Runs one statement with its values; the number of rows it changed.
template <typename... Values>
int exec(Connection& connection, const std::string& sql, const Values&... values) {
  Prepared statement(connection, sql);
  bind_all(*statement, values...);
  return statement->exec();
}

// Runs one statement whose failure its operation does not report (a write of side information);
// the number of rows it changed, 0 when it failed.
template <typename... Values>
int exec_ignoring(Connection& connection, const std::string& sql, const Values&... values) {
  try {
    return exec(connection, sql, values...);
  } catch (const Failure&) {
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The columns of the current row, read left to right.
class Row {
 public:
  explicit Row(SQLite::Statement& statement) : statement_(statement) {}

  std::string text() { return next().getString(); }
  // Nothing for NULL.
  std::optional<std::string> text_or_null();
  std::int64_t integer() { return next().getInt64(); }
  double real() { return next().getDouble(); }
  // True for any value but 0.
  bool flag() { return next().getInt64() != 0; }
  Time time() { return from_unix(next().getInt64()); }
  // Raises "column %s holds %d, not an unsigned amount" for a negative value.
  std::uint64_t amount();
  // The integer's 64 bits as unsigned, for a store that keeps values above 2^63-1 as the negative
  // integers of the same bits.
  std::uint64_t unsigned_bits() { return static_cast<std::uint64_t>(next().getInt64()); }
  // The column's bytes (none for NULL), valid until the statement steps or is reset.
  ByteSpan blob();
  Bytes bytes() {
    const ByteSpan value = blob();
    return Bytes(value.begin(), value.end());
  }

 private:
  SQLite::Column next() { return statement_.getColumn(index_++); }

  SQLite::Statement& statement_;
  int index_ = 0;
};

// The first row of a query read by `read` (Row& -> record), or nothing when there is none.
template <typename Read, typename... Values>
auto query_one(Connection& connection, const std::string& sql, Read read, const Values&... values)
    -> std::optional<decltype(read(std::declval<Row&>()))> {
  Prepared statement(connection, sql);
  bind_all(*statement, values...);
  if (!statement->executeStep()) return std::nullopt;
  Row row(*statement);
  return read(row);
}

// Every row of a query read by `read`, in the query's order.
template <typename Read, typename... Values>
auto query_all(Connection& connection, const std::string& sql, Read read, const Values&... values)
    -> std::vector<decltype(read(std::declval<Row&>()))> {
  Prepared statement(connection, sql);
  bind_all(*statement, values...);
  std::vector<decltype(read(std::declval<Row&>()))> rows;
  while (statement->executeStep()) {
    Row row(*statement);
    rows.push_back(read(row));
  }
  return rows;
}

}  // namespace common::sqlite
