#include "common/parallel_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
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

TEST(ParallelScan, HardwareThreadsStayWithinTheCap) {
  EXPECT_EQ(hardware_threads_up_to(1), 1u);
  EXPECT_EQ(hardware_threads_up_to(0), 1u);
  const unsigned eight = hardware_threads_up_to(8);
  EXPECT_GE(eight, 1u);
  EXPECT_LE(eight, 8u);
}

}  // namespace
}  // namespace common
