#pragma once
// Tests only: a clock that counts the sleeps begun on it, so a test can advance a FakeClock and
// then wait until a sleeping loop has woken, done its round and gone back to sleep; and a real
// clock a test can move ahead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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
