#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "common/patience_test_support.h"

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

// A subject that returns without ever sleeping ends the wait for its sleep through the token, so
// the test fails at once instead of hanging.
TEST(FakeClock, WaitForSleepersEndsWhenGivenUp) {
  FakeClock clock;
  std::stop_source returned;
  std::jthread hasty([&] { returned.request_stop(); });
  EXPECT_FALSE(clock.wait_for_sleepers(1, returned.get_token()));

  std::stop_source never;
  std::jthread sleeper([&] { EXPECT_TRUE(clock.sleep(1s)); });
  EXPECT_TRUE(clock.wait_for_sleepers(1, never.get_token()));
  clock.advance(1s);
}

// A thread that sleeps in a loop has handled an advance once it sleeps again: counted by the sleeps
// begun, not by the sleepers (which still count it while it has not yet run).
TEST(FakeClock, SleepsBegunShowAWokenThreadHasSleptAgain) {
  FakeClock clock;
  std::atomic<int> ticks{0};
  std::jthread ticker([&](std::stop_token stop) {
    while (clock.sleep(1s, stop)) ++ticks;
  });
  clock.wait_for_sleeps_begun(1);
  for (int tick = 1; tick <= 3; ++tick) {
    const std::size_t begun = clock.sleeps_begun();
    clock.advance(1s);
    clock.wait_for_sleeps_begun(begun + 1);
    EXPECT_EQ(ticks, tick);
  }
}

// Two loops of different periods (1 s, and 3 s in rounds that catch up one period at a time, as a
// poller behind its schedule does): after an advance, both have done every round due once the clock
// is settled, whatever the count of their sleeps.
TEST(FakeClock, SettledWhenNoSleeperIsDue) {
  FakeClock clock;
  std::atomic<int> fast{0}, slow{0};
  std::jthread every_second([&](std::stop_token stop) {
    while (clock.sleep(1s, stop)) ++fast;
  });
  std::jthread catching_up([&](std::stop_token stop) {
    auto next = clock.steady_now() + 3s;
    while (clock.sleep(next - clock.steady_now(), stop)) {
      ++slow;
      next += 3s;
    }
  });
  ASSERT_TRUE(clock.wait_for_settled(2));
  clock.advance(7s);
  ASSERT_TRUE(clock.wait_for_settled(2));
  EXPECT_EQ(fast, 1) << "woken once, it sleeps a second from then";
  EXPECT_EQ(slow, 2) << "the rounds at 3 s and 6 s";
  clock.advance(2s);
  ASSERT_TRUE(clock.wait_for_settled(2));
  EXPECT_EQ(fast, 2);
  EXPECT_EQ(slow, 3);

  EXPECT_FALSE(clock.settled(3)) << "two sleep";
  std::stop_source given_up;
  given_up.request_stop();
  EXPECT_FALSE(clock.wait_for_settled(3, given_up.get_token()));
}

// The stop tests wait a bounded time for the sleeper to return, so that broken stop handling fails
// the test instead of hanging it.
constexpr auto kStopWaitBound = testing::kPatience;

TEST(FakeClock, StopRequestEndsSleepEarly) {
  FakeClock clock;
  std::promise<bool> slept;
  std::future<bool> result = slept.get_future();
  std::jthread sleeper([&](std::stop_token stop) { slept.set_value(clock.sleep(1h, stop)); });
  clock.wait_for_sleepers(1);
  sleeper.request_stop();
  if (result.wait_for(kStopWaitBound) != std::future_status::ready) {
    ADD_FAILURE() << "the stop request did not end the sleep";
    clock.advance(1h);  // ends the sleep, so the thread can be joined
  }
  EXPECT_FALSE(result.get());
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
  EXPECT_TRUE(real_clock().sleep(0s));

  // A stop requested before the sleep starts and one requested while it may already run. Each sleep
  // is twice as long as the wait bound: if the stop were ignored, the test fails after the bound
  // and the thread is joined when the sleep ends.
  for (const bool stop_first : {true, false}) {
    std::stop_source stop;
    if (stop_first) stop.request_stop();
    std::promise<bool> slept;
    std::future<bool> result = slept.get_future();
    std::jthread sleeper([&] { slept.set_value(real_clock().sleep(2 * kStopWaitBound, stop.get_token())); });
    stop.request_stop();
    ASSERT_EQ(result.wait_for(kStopWaitBound), std::future_status::ready)
        << "the stop request did not end the sleep; stop first: " << stop_first;
    EXPECT_FALSE(result.get());
  }
}

}  // namespace
}  // namespace common
