#pragma once
// Errors as values. An Error carries an exact lower-case text and, when it wraps another error,
// that cause, so callers can both print "tx[3]: cause" and ask whether a given sentinel is in the
// chain (the is() test). Nothing in this project throws across a module boundary.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A sentinel is an error with an identity: copies of it compare equal under is().
  static Error sentinel(std::string text);

  // "context: cause", keeping `cause` reachable for is().
  static Error wrap(std::string_view context, Error cause);

  // An error with its own full `text` (which usually quotes the cause, as Go's "%w: height=%d")
  // that keeps `cause` reachable for is().
  static Error with_cause(std::string text, Error cause);

  // Full text, causes included.
  const std::string& message() const { return text_; }

  // True when this error or any error it wraps is a copy of `target` (a sentinel).
  bool is(const Error& target) const;

  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const int> identity_;  // set for sentinels only
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return std::unexpected(Error(...))` with fmt formatting.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps `cause` under a formatted context, as Go's fmt.Errorf("context: %w", cause).
template <typename... Args>
std::unexpected<Error> wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
