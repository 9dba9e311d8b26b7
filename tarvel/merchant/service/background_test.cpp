#include "tarvel/merchant/service/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

// A pass that counts its runs and, while `hold` is set, blocks until released.
class CountingPass {
 public:
  BackgroundPass pass() {
    return [this](std::stop_token) {
      std::unique_lock lock(mutex_);
      ++runs_;
      running_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      running_ = false;
    };
  }
  int runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void wait_runs(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return runs_ >= count; });
  }
  void wait_running() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  bool running_ = false;
  bool hold_ = false;
};

TEST(PeriodicTask, FirstPassAfterOneFullInterval) {
  common::FakeClock clock;
  CountingPass counter;
  PeriodicTask task(clock, 10s, counter.pass());
  clock.wait_for_sleepers(1);
  clock.advance(9s);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(counter.runs(), 0);
  clock.advance(1s);
  // The pass runs, then the task sleeps towards the next tick.
  counter.wait_runs(1);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(counter.runs(), 1);
}

TEST(PeriodicTask, ALongPassIsFollowedByExactlyOneMore) {
  common::FakeClock clock;
  CountingPass counter;
  counter.hold();
  PeriodicTask task(clock, 10s, counter.pass());
  clock.wait_for_sleepers(1);
  clock.advance(10s);
  counter.wait_running();
  clock.advance(30s);  // three more ticks fall due while the pass runs
  counter.release();
  clock.wait_for_sleepers(1);
  EXPECT_EQ(counter.runs(), 2);
  // The ticker kept its phase: the next tick is 10 s after the kept one, not after the extra pass.
  clock.advance(9s);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(counter.runs(), 2);
  clock.advance(1s);
  counter.wait_runs(3);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(counter.runs(), 3);
}

TEST(PeriodicTask, StopEndsTheWaitAndLetsARunningPassFinish) {
  common::FakeClock clock;
  CountingPass waiting;
  PeriodicTask idle(clock, 1h, waiting.pass());
  clock.wait_for_sleepers(1);
  idle.stop();  // returns without the clock moving
  EXPECT_EQ(waiting.runs(), 0);

  CountingPass busy;
  busy.hold();
  PeriodicTask task(clock, 1s, busy.pass());
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  busy.wait_running();
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    task.stop();
    stopped = true;
  });
  busy.release();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(busy.runs(), 1);
}

}  // namespace
}  // namespace tarvel::merchant
