#pragma once
// Errors as values. An Error carries an exact lower-case text and, when it wraps another error,
// that cause, so callers can both print "tx[3]: cause" and ask whether a given sentinel is in the
// chain (the is() test). Nothing in this project throws across a module boundary.
//
// Sentinels, the errors callers tell apart, are declared one way only: a constant in the header of
// the module that returns them,
//   inline constexpr common::Sentinel kShortVarintError{"short varint"};
// returned as `common::fail(kShortVarintError)` and recognised with `error.is(kShortVarintError)`.
//
// A refusal whose figures callers act on (a cap and the weight that exceeded it) carries them as a
// value under a ValueMark, so they are read back with value_of, never parsed from its words.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

// An error with an identity. Its address is the identity, so it is declared once, as an inline
// constexpr variable; an error with the same text made another way is a different error.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A mark whose errors carry a value of type T; an identity like any sentinel.
template <typename T>
class ValueMark : public Sentinel {
 public:
  using Sentinel::Sentinel;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel's error: its text, and is(sentinel) holds for it and for every error wrapping it.
  Error(const Sentinel& sentinel) : text_(sentinel.text()), identity_(&sentinel) {}

  // "context: cause", keeping `cause` reachable for is().
  static Error wrap(std::string_view context, Error cause);

  // An error with its own full `text` (which usually quotes the cause, as Go's "%w: height=%d")
  // that keeps `cause` reachable for is().
  static Error with_cause(std::string text, Error cause);

  // `error` with its text and causes unchanged that is also `mark`: classifies a failure (for
  // kOwnFailure below, or a module's own marks) without rewording it.
  static Error marked(const Sentinel& mark, Error error);

  // `error` with its text and causes unchanged, marked `mark` and carrying `value`.
  template <typename T>
  static Error marked(const ValueMark<T>& mark, T value, Error error) {
    Error result = marked(mark, std::move(error));
    result.value_ = std::make_shared<const T>(std::move(value));
    return result;
  }

  // Full text, causes included.
  const std::string& message() const { return text_; }

  // True when this error or any error it wraps was made from `target`.
  bool is(const Sentinel& target) const;

  // The value of the outermost layer of this error or its causes marked `mark` with a value, or
  // nullptr when there is none (an error with the same words made another way has none).
  template <typename T>
  const T* value_of(const ValueMark<T>& mark) const {
    // Only marked(ValueMark<T>, T, ...) sets a value beside this identity, so the value is a T.
    return static_cast<const T*>(value_marked(mark));
  }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  const Sentinel* identity_ = nullptr;  // set for sentinels and marks only
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> value_;  // set by the ValueMark form of marked() only

  const void* value_marked(const Sentinel& mark) const;
};

// Marks a failure of this process itself (its storage, a library call that failed for a reason
// of ours, its own set-up) as opposed to a refusal of the input it was given, so that whoever sent
// the input is not blamed for it: error.is(kOwnFailure). own_failure marks without rewording.
inline constexpr Sentinel kOwnFailure{"own failure"};
inline Error own_failure(Error error) { return Error::marked(kOwnFailure, std::move(error)); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `result` with its error, if any, marked kOwnFailure.
template <typename T>
Result<T> own_failure(Result<T> result) {
  if (!result) return std::unexpected(own_failure(std::move(result.error())));
  return result;
}

// Shorthand for `return std::unexpected(Error(...))` with fmt formatting.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(const Sentinel& sentinel) { return std::unexpected(Error(sentinel)); }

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
