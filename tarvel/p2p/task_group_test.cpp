#include "tarvel/p2p/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>

namespace tarvel::p2p {
namespace {

TEST(TaskGroup, StopJoinsEveryTaskIncludingThoseStartedByTasks) {
  TaskGroup group;
  std::atomic<int> finished{0};
  std::latch started(3);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
      started.count_down();
      std::mutex mu;
      std::condition_variable_any wake;
      std::unique_lock lock(mu);
      wake.wait(lock, stop, [] { return false; });
      ++finished;
    }));
  }
  ASSERT_TRUE(group.spawn([&](std::stop_token) {
    // A task that starts another, which waits for the stop signal.
    group.spawn([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      ++finished;
    });
    started.count_down();
    ++finished;
  }));
  started.wait();
  group.stop_and_join();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(group.thread_count(), 0u);
  EXPECT_FALSE(group.spawn([](std::stop_token) {}));
  group.stop_and_join();  // again: nothing to do
}

TEST(TaskGroup, FinishedThreadsAreCollectedAsNewTasksStart) {
  TaskGroup group;
  for (int i = 0; i < 50; ++i) {
    std::latch done(1);
    ASSERT_TRUE(group.spawn([&](std::stop_token) { done.count_down(); }));
    done.wait();
  }
  // Each spawn joins the threads that have finished by then, so the count comes back down to the
  // one just started (were they never collected, this would not end).
  while (group.thread_count() > 1) {
    std::this_thread::yield();
    ASSERT_TRUE(group.spawn([](std::stop_token) {}));
  }
}

}  // namespace
}  // namespace tarvel::p2p
