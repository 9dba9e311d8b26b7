#pragma once
// Tests only: how long a test waits for what a server, thread or process of its own must do (an
// HTTP or RPC answer, a handshake, a child's exit). The bound only turns a fault that never answers
// into a named failure; it measures nothing, so it is generous: on a machine running the whole suite
// on two busy cores, an answer that takes a millisecond when quiet can take tens of seconds. It
// stays well inside a test's CTest time-out, so the test fails with its own message first.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace common::testing {

// In whole minutes, so it converts to any finer duration a waiting call takes.
inline constexpr std::chrono::minutes kPatience{3};

// A stop that fires once `patience` has passed, unless the object is gone first: a wait handed its
// token ends then instead of hanging. `on_expiry` runs right after the stop is requested, for a
// wait no token reaches: closing the connection a blocked read or write waits on ends that too.
// The object waits for `on_expiry` to finish before it goes, so what it names may be the caller's.
class PatienceStop {
 public:
  explicit PatienceStop(std::function<void()> on_expiry = {}, std::chrono::nanoseconds patience = kPatience)
      : timer_([this, on_expiry = std::move(on_expiry), patience](std::stop_token dismissed) {
          std::mutex mutex;
          std::condition_variable_any never_notified;
          std::unique_lock lock(mutex);
          if (never_notified.wait_for(lock, dismissed, patience, [] { return false; }) || dismissed.stop_requested()) {
            return;
          }
          stop_.request_stop();
          if (on_expiry) on_expiry();
        }) {}
  PatienceStop(const PatienceStop&) = delete;
  PatienceStop& operator=(const PatienceStop&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // Whether the patience ran out.
  bool fired() const { return stop_.stop_requested(); }

 private:
  std::stop_source stop_;
  std::jthread timer_;  // last: it starts once the stop exists, and is dismissed and joined first
};

}  // namespace common::testing
