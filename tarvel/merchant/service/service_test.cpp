/*
 * Runs the service's two background loops on a hand-driven clock and counts their passes, so the
 * checks depend on advanced time and thread wake-ups, not on real delays.
 */
#include "tarvel/merchant/service/service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tarvel/merchant/routes/service_test_support.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

class ServiceLoops : public testing::ServiceTest {};

TEST_F(ServiceLoops, EachLoopRunsItsPassOnItsIntervalAndStopJoinsBoth) {
  Config config;
  config.webhook_interval = 5s;
  config.background_sync_interval = 10s;
  start(std::move(config));
  std::atomic<int> deliveries = 0;
  std::atomic<int> runtime_passes = 0;
  const auto counting = [](std::atomic<int>& count) {
    return [&count](std::stop_token) {
      ++count;
      count.notify_all();
    };
  };
  service_->set_background_passes({.webhook_delivery = counting(deliveries), .runtime = counting(runtime_passes)});
  service_->start_background();
  // Both loops must be asleep first, or time could move before a loop has set its wake-up time.
  clock_.wait_for_sleepers(2);
  clock_.advance(5s);
  deliveries.wait(0);
  clock_.advance(5s);
  runtime_passes.wait(0);
  deliveries.wait(1);
  service_->stop_background();
  // A loop still alive would wake within this hour and raise its count.
  clock_.advance(1h);
  EXPECT_EQ(deliveries.load(), 2);
  EXPECT_EQ(runtime_passes.load(), 1);
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace tarvel::merchant
