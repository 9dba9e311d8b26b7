/*
 * Drives one address through seven failures in a row on a fake clock, then a success and one more
 * failure. Time moves only by advance, so waits can be compared exactly.
 */
#include "tarvel/p2p/dial_backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvel::p2p {
namespace {

using std::chrono::seconds;

TEST(DialBackoff, WaitsDoubleFrom15To300SecondsAndASuccessClearsThem) {
  common::FakeClock clock;
  DialBackoff backoff(clock);
  const std::string address = "10.1.2.3:28444";
  EXPECT_TRUE(backoff.can_dial_now(address).allowed);

  // The sixth wait would be 480 s and is cut to 300; the seventh shows that it stays there.
  for (int wait : {15, 30, 60, 120, 240, 300, 300}) {
    backoff.record_failure(address);
    const auto decision = backoff.can_dial_now(address);
    ASSERT_FALSE(decision.allowed);
    EXPECT_EQ(*decision.retry_at - clock.steady_now(), seconds(wait));
    clock.advance(seconds(wait) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(backoff.can_dial_now(address).allowed);
    clock.advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(backoff.can_dial_now(address).allowed) << "the wait ends at its exact time";
  }
  EXPECT_TRUE(backoff.can_dial_now("10.1.2.4:28444").allowed);

  backoff.record_success(address);
  EXPECT_TRUE(backoff.can_dial_now(address).allowed);
  // The count restarted, so this wait is 15 s, not 300.
  backoff.record_failure(address);
  EXPECT_EQ(*backoff.can_dial_now(address).retry_at - clock.steady_now(), seconds(15));
}

}  // namespace
}  // namespace tarvel::p2p
