#pragma once
// Tests only: the error of a result that the test expects to have failed. Reading error() of a
// result that holds a value is undefined behaviour (often a crash that stops the whole test binary),
// so a result that succeeded fails the calling test at the caller's line instead, and a stand-in
// error is returned for the comparisons that follow.

#include <gtest/gtest.h>

#include <expected>
#include <source_location>
#include <type_traits>

#include "common/error.h"

namespace common::testing {

// What error_of returns for a result that succeeded: an Error saying so, or a default value for
// other error types (the library's codes give MUROK_OK).
template <typename E>
E succeeded_stand_in() {
  if constexpr (std::is_same_v<E, Error>) {
    return Error("no error: the call succeeded");
  } else {
    return E{};
  }
}

template <typename T, typename E>
E error_of(const std::expected<T, E>& result, std::source_location at = std::source_location::current()) {
  if (!result) return result.error();
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "succeeded where a failure was expected";
  return succeeded_stand_in<E>();
}

}  // namespace common::testing
