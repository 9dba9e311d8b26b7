#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, MovesOnlyWhenAdvanced) {
  FakeClock clock(Time::from_unix(1000));
  const auto steady = clock.steady_now();
  EXPECT_EQ(clock.now(), Time::from_unix(1000));
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), Time::from_unix(1001, 500'000'000));
  EXPECT_EQ(clock.steady_now() - steady, 1500ms);
  clock.set_wall(Time::from_unix(10));  // a wall jump backwards leaves monotonic time alone
  EXPECT_EQ(clock.now(), Time::from_unix(10));
  EXPECT_EQ(clock.steady_now() - steady, 1500ms);
}

TEST(FakeClock, SleeperWakesAtItsDeadline) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.sleep(5s) ? 1 : 0; });
  clock.wait_for_sleepers(1);
  clock.advance(4s);
  EXPECT_EQ(clock.sleepers(), 1u);  // still a second short; the sleeper re-checks and waits on
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, StopRequestEndsSleepEarly) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token stop) { result = clock.sleep(1h, stop) ? 1 : 0; });
  clock.wait_for_sleepers(1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
}

TEST(RealClock, AgreesWithTheSystemClocks) {
  Clock& clock = real_clock();
  const Time before = Time::from_system(std::chrono::system_clock::now());
  const Time now = clock.now();
  const Time after = Time::from_system(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const auto first = clock.steady_now();
  EXPECT_TRUE(clock.sleep(1ms));
  EXPECT_GE(clock.steady_now() - first, 1ms);
}

TEST(RealClock, SleepHonoursStopRequests) {
  std::stop_source already_stopped;
  already_stopped.request_stop();
  EXPECT_FALSE(real_clock().sleep(1h, already_stopped.get_token()));
  EXPECT_TRUE(real_clock().sleep(0s));

  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token stop) { result = real_clock().sleep(1h, stop) ? 1 : 0; });
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace common
