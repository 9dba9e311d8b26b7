#pragma once
// Tests only: a clock that counts the sleeps begun on it, so a test can advance a FakeClock and
// then wait until a sleeping loop has woken, done its round and gone back to sleep; a call on a
// thread of its own that waits on a FakeClock, every wait for it bounded; and a real clock a test
// can move ahead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/patience_test_support.h"

namespace common::testing {

class SleepCountingClock final : public Clock {
 public:
  explicit SleepCountingClock(FakeClock& fake) : fake_(fake) {}

  Time now() const override { return fake_.now(); }
  SteadyTime steady_now() const override { return fake_.steady_now(); }
  bool sleep(Duration duration, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
      changed_.notify_all();
    }
    return fake_.sleep(duration, stop);
  }

  FakeClock& fake() { return fake_; }

  // With exactly one looping sleeper on the clock: runs `blocking` on a thread of its own and steps
  // the clock by `step` until it returns; the fake time that passed meanwhile.
  template <typename Blocking>
  Duration step_until_returns(Duration step, Blocking blocking) {
    const SteadyTime started = steady_now();
    std::atomic<bool> returned = false;
    Duration elapsed{};
    std::thread runner([&] {
      blocking();
      elapsed = steady_now() - started;
      returned = true;
    });
    while (!returned) step_loop(step);
    runner.join();
    return elapsed;
  }

  // With exactly one looping sleeper on the clock: advances by `step` and returns once the sleeper
  // has woken and begun its next sleep. REQUIRES: step is at least the loop's sleep.
  void step_loop(Duration step) {
    fake_.wait_for_sleepers(1);
    std::unique_lock lock(mutex_);
    const std::uint64_t before = sleeps_;
    lock.unlock();
    fake_.advance(step);
    lock.lock();
    changed_.wait(lock, [&] { return sleeps_ > before; });
  }

 private:
  FakeClock& fake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sleeps_ = 0;  // guarded by mutex_
};

// The real clock, its wall and monotonic time moved ahead together by every shift(): for a whole
// service that must keep running on real time (its loops sleep for real) while a test jumps it
// past a deadline. Sleeps are real sleeps.
class ShiftedRealClock final : public Clock {
 public:
  Time now() const override { return real_clock().now() + shift(); }
  SteadyTime steady_now() const override { return real_clock().steady_now() + shift(); }
  bool sleep(Duration duration, std::stop_token stop) override { return real_clock().sleep(duration, stop); }

  // REQUIRES: by >= 0.
  void shift_by(Duration by) { shift_ns_ += by.count(); }

 private:
  Duration shift() const { return Duration(shift_ns_.load()); }
  std::atomic<std::int64_t> shift_ns_ = 0;
};

// A call on a thread of its own that waits on a FakeClock (a lease another holder keeps, a retry
// pause), which the test moves on: every wait for it is bounded, and the thread ends on every path.
// A call that does not return once the test moved the clock as it should (it waits for something
// again, say) fails the test with the test's words instead of hanging the binary, and is then moved
// on until it returns. One that still does not return waits on something other than the fake clock
// (a real lock, a socket): its thread can be neither stopped nor safely left behind, so the test
// binary ends, saying so in the test's words.
class ClockedCall {
 public:
  ClockedCall(FakeClock& clock, std::function<void()> call) : clock_(clock) {
    returned_ = done_.get_future();
    runner_ = std::jthread([this, call = std::move(call)] {
      call();
      ended_.request_stop();
      done_.set_value();
    });
  }
  ClockedCall(const ClockedCall&) = delete;
  ClockedCall& operator=(const ClockedCall&) = delete;
  // A test that left before ends() (a failed ASSERT) has failed already: the call is moved on at once.
  ~ClockedCall() { unstick(std::chrono::hours(1), "the call the test left when it failed,"); }

  // Blocks until `sleepers` threads sleep on the clock (the call among them, waiting) or the call
  // has returned; whether it is waiting.
  bool waits(std::size_t sleepers = 1) { return clock_.wait_for_sleepers(sleepers, ended_.get_token()); }

  // Waits at most kPatience for the call to return; whether it did. If not, the test fails with
  // `what`, and the clock is moved on by `step` until the call returns.
  bool ends(Duration step, const std::string& what) {
    if (!runner_.joinable()) return true;
    const bool in_time = returned_.wait_for(kPatience) == std::future_status::ready;
    if (!in_time) ADD_FAILURE() << what << " did not return within " << kPatience.count() << " minutes of the clock's move";
    unstick(step, what);
    return in_time;
  }

 private:
  // Moves the clock on by `step` until the call returns, and joins it; past kPatience, ends the
  // binary with `what`.
  void unstick(Duration step, std::string_view what) {
    if (!runner_.joinable()) return;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (returned_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) end_the_binary(what);
      clock_.advance(step);
    }
    runner_.join();
  }

  [[noreturn]] static void end_the_binary(std::string_view what) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string message =
        (test == nullptr ? std::string() : std::string(test->test_suite_name()) + "." + test->name() + ": ") +
        std::string(what) + " did not return within " + std::to_string(kPatience.count()) +
        " minutes of the fake clock moving on every 100 ms: it waits on something else (a real lock, a socket), "
        "and its thread can be neither stopped nor safely left behind, so the test binary ends here";
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }

  FakeClock& clock_;
  std::promise<void> done_;
  std::future<void> returned_;
  std::stop_source ended_;
  std::jthread runner_;
};

// Polls `condition` (a state another thread reaches) without sleeping; false after kPatience of real
// time, so the test fails instead of hanging.
template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace common::testing
