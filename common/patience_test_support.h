#pragma once
// Tests only: how long a test waits for what a server, thread or process of its own must do (an
// HTTP or RPC answer, a handshake, a child's exit). The bound only turns a fault that never answers
// into a named failure; it measures nothing, so it is generous: on a machine running the whole suite
// on two busy cores, an answer that takes a millisecond when quiet can take tens of seconds. It
// stays well inside a test's CTest time-out, so the test fails with its own message first.

#include <chrono>

namespace common::testing {

// In whole minutes, so it converts to any finer duration a waiting call takes.
inline constexpr std::chrono::minutes kPatience{3};

}  // namespace common::testing
