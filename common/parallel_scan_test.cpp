#include "common/parallel_scan.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

// Every index below the answer is checked exactly once and passed; none is checked twice.
TEST(ParallelScan, AnswersTheLowestFailureAsALoopWould) {
  struct Row {
    std::size_t count;
    std::set<std::size_t> failing;
    std::optional<std::size_t> lowest;
  };
  const Row rows[] = {
      {0, {}, std::nullopt},     {1, {}, std::nullopt},   {1, {0}, 0},         {5, {}, std::nullopt},
      {4, {1, 3}, 1},            {4, {3, 1}, 1},          {64, {63}, 63},      {64, {5, 6, 40}, 5},
      {3, {0, 1, 2}, 0},
  };
  for (const Row& row : rows) {
    for (unsigned threads : {0u, 1u, 2u, 4u, 9u}) {
      SCOPED_TRACE("count=" + std::to_string(row.count) + " threads=" + std::to_string(threads));
      std::vector<std::atomic<int>> checked(row.count);
      const auto lowest = lowest_failing_index(row.count, threads, [&](std::size_t i) {
        ++checked[i];
        return !row.failing.contains(i);
      });
      EXPECT_EQ(lowest, row.lowest);
      for (std::size_t i = 0; i < row.count; ++i) {
        EXPECT_LE(checked[i].load(), 1) << i;
        if (i <= row.lowest.value_or(row.count)) {
          EXPECT_EQ(checked[i].load(), 1) << i;
        }
      }
    }
  }
}

// Several checks fail at once, each on a thread of its own: they meet before failing, then return
// in a forced order, so the lowest failure is recorded first in some rows and last in others. The
// answer is the lowest whichever way the threads raced.
TEST(ParallelScan, SimultaneousFailuresAnswerTheLowest) {
  struct Row {
    std::size_t count;
    std::vector<std::size_t> failing_in_return_order;
    std::size_t lowest;
  };
  const Row rows[] = {
      {2, {1, 0}, 0}, {2, {0, 1}, 0}, {4, {3, 1}, 1}, {4, {1, 3}, 1}, {6, {5, 2, 4}, 2}, {6, {2, 5, 4}, 2},
  };
  constexpr int kRuns = 50;  // the forced order holds up to the last few instructions of a check
  for (const Row& row : rows) {
    SCOPED_TRACE("count=" + std::to_string(row.count) + " first=" + std::to_string(row.failing_in_return_order[0]));
    for (int run = 0; run < kRuns; ++run) {
      std::barrier met(std::ptrdiff_t(row.failing_in_return_order.size()));
      std::atomic<std::size_t> returned = 0;
      // One thread per index, so every failing check is under way before any fails.
      const auto lowest = lowest_failing_index(row.count, unsigned(row.count), [&](std::size_t i) {
        const auto at = std::ranges::find(row.failing_in_return_order, i);
        if (at == row.failing_in_return_order.end()) return true;
        met.arrive_and_wait();
        const auto turn = std::size_t(at - row.failing_in_return_order.begin());
        while (returned.load() != turn) std::this_thread::yield();
        ++returned;
        return false;
      });
      ASSERT_EQ(lowest, row.lowest) << "run " << run;
    }
  }
}

// A scan's threads split its allowance: a scan nested in its checks gets the share of the thread it
// runs on, so a row of rows never runs more threads than the outer scan asked for.
TEST(ParallelScan, NestedScansShareTheOuterAllowance) {
  struct Row {
    std::size_t outer_count;
    unsigned outer_threads;
    unsigned seen_by_outer_checks;
    unsigned seen_by_inner_checks;  // of an inner scan of 4 on 8 threads
  };
  const Row rows[] = {
      {1, 8, 8, 2}, {4, 8, 2, 1}, {3, 8, 2, 1}, {16, 8, 1, 1}, {2, 4, 2, 1}, {4, 0, 1, 1},
  };
  constexpr unsigned kUnbounded = std::numeric_limits<unsigned>::max();
  for (const Row& row : rows) {
    SCOPED_TRACE("count=" + std::to_string(row.outer_count) + " threads=" + std::to_string(row.outer_threads));
    std::mutex mu;
    std::set<unsigned> outer_seen, inner_seen;
    std::size_t most_inner = 0;
    ASSERT_EQ(scan_thread_allowance(), kUnbounded);
    (void)lowest_failing_index(row.outer_count, row.outer_threads, [&](std::size_t) {
      const unsigned outer = scan_thread_allowance();
      std::set<std::thread::id> inner_threads;
      (void)lowest_failing_index(4, 8, [&](std::size_t) {
        std::lock_guard lock(mu);
        inner_seen.insert(scan_thread_allowance());
        inner_threads.insert(std::this_thread::get_id());
        return true;
      });
      std::lock_guard lock(mu);
      outer_seen.insert(outer);
      most_inner = std::max(most_inner, inner_threads.size());
      return true;
    });
    EXPECT_EQ(outer_seen, std::set<unsigned>{row.seen_by_outer_checks});
    EXPECT_EQ(inner_seen, std::set<unsigned>{row.seen_by_inner_checks});
    EXPECT_LE(most_inner, row.seen_by_outer_checks);  // an inner scan ran on at most its allowance
    EXPECT_EQ(scan_thread_allowance(), kUnbounded);   // restored after the scan
  }
}

std::size_t threads_in_process() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::size_t(std::distance(begin(tasks), end(tasks)));
}

// Runs a scan of two on two threads whose checks wait for each other, so a helper surely joins it,
// and returns the helper's thread id.
pid_t helper_of_a_scan() {
  std::barrier both(2);
  std::atomic<pid_t> helper = 0;
  const pid_t caller = gettid();
  EXPECT_EQ(lowest_failing_index(2, 2,
                                 [&](std::size_t) {
                                   both.arrive_and_wait();
                                   if (gettid() != caller) helper = gettid();
                                   return true;
                                 }),
            std::nullopt);
  return helper;
}

// A scan's helper is kept for the next scan, not a thread started and ended for each.
TEST(ParallelScan, HelpersOutliveTheirScanAndServeTheNext) {
  const pid_t helper = helper_of_a_scan();
  ASSERT_NE(helper, 0);
  EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(helper)));
  const std::size_t threads = threads_in_process();
  EXPECT_NE(helper_of_a_scan(), 0);
  EXPECT_EQ(threads_in_process(), threads);
}

TEST(ParallelScan, HardwareThreadsStayWithinTheCap) {
  EXPECT_EQ(hardware_threads_up_to(1), 1u);
  EXPECT_EQ(hardware_threads_up_to(0), 1u);
  const unsigned eight = hardware_threads_up_to(8);
  EXPECT_GE(eight, 1u);
  EXPECT_LE(eight, 8u);
}

}  // namespace
}  // namespace common
