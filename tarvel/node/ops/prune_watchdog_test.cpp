/*
 * Drives the watchdog with scripted disk readings and prune results on a fake clock, so the
 * threshold and the interval are tested to the byte and the nanosecond. The harness records the
 * probed paths, the keep values and the log lines for the tests to compare. Two tests call check()
 * directly on the test thread; the third starts the task and steps the clock around its waits.
 */
#include "tarvel/node/ops/prune_watchdog.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

namespace tarvel::ops {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A watchdog whose disk answers and prune results are scripted, on a fake clock.
struct Harness {
  common::FakeClock clock;
  // Guards the scripts and the records, since a started watchdog calls the callbacks below from
  // its own task.
  std::mutex mu;
  std::deque<common::Result<std::uint64_t>> free_answers;  // the last one repeats
  std::deque<common::Result<std::int64_t>> prune_answers;  // the last one repeats
  std::vector<std::string> probed_paths;
  std::vector<std::int64_t> prune_keeps;
  std::vector<std::string> lines;
  common::Logger out{[this](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }};
  // Declared last so that it is destroyed first: its destructor stops the task while the clock,
  // logger, mutex and queues used by the callbacks still exist.
  PruneWatchdog watchdog{{.store_path = "/data/mainnet/db",
                          .keep = 2016,
                          .min_free_gb = 10,
                          .check_every = 6h,
                          .min_interval = 1h},
                         [this](std::int64_t keep) {
                           std::lock_guard lock(mu);
                           prune_keeps.push_back(keep);
                           return next(prune_answers);
                         },
                         [this](std::string_view path) {
                           std::lock_guard lock(mu);
                           probed_paths.emplace_back(path);
                           return next(free_answers);
                         },
                         clock, out};

  template <typename T>
  static T next(std::deque<T>& answers) {
    // The script must be set before the first call, as front() on an empty deque is undefined. The
    // caller holds `mu`.
    T answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
  std::size_t probes() {
    std::lock_guard lock(mu);
    return probed_paths.size();
  }
};

TEST(PruneWatchdog, PrunesOnlyBelowTheThresholdAndNotTwiceWithinTheInterval) {
  Harness h;
  h.free_answers = {10 * kGiB, 10 * kGiB - 1, 3 * kGiB + kGiB / 4};
  h.prune_answers = {std::int64_t{0}, std::int64_t{120}, std::int64_t{130}};
  h.watchdog.check();  // exactly at the threshold: nothing
  EXPECT_TRUE(h.prune_keeps.empty());
  h.watchdog.check();  // one byte below: prunes, but nothing was removed, so no interval starts
  // 3.25 GiB free: this prune returns 120, which starts the interval.
  h.watchdog.check();
  EXPECT_EQ(h.prune_keeps, (std::vector<std::int64_t>{2016, 2016}));
  EXPECT_EQ(h.lines, (std::vector<std::string>{"[Storage] pruned raw+undo up to height 120 (disk free 3.25 GiB)\n"}));

  h.clock.advance(1h - 1ns);
  h.watchdog.check();
  EXPECT_EQ(h.prune_keeps.size(), 2u) << "pruned again within the minimum interval";
  // Exactly one hour after the prune to 120 is enough to prune again.
  h.clock.advance(1ns);
  h.watchdog.check();
  EXPECT_EQ(h.prune_keeps.size(), 3u);
  EXPECT_EQ(h.lines.back(), "[Storage] pruned raw+undo up to height 130 (disk free 3.25 GiB)\n");
  EXPECT_EQ(h.probed_paths.front(), "/data/mainnet/db");
}

TEST(PruneWatchdog, ReportsFailuresAndGoesOn) {
  Harness h;
  h.free_answers = {common::Result<std::uint64_t>(common::fail("statvfs: no such file or directory")), kGiB};
  h.prune_answers = {common::Result<std::int64_t>(common::fail("prune raw blocks: disk gone")), std::int64_t{7}};
  // The failed probe leads to no prune, so the first prune answer is left for the second check.
  // The clock stands still, so the third check also shows that a failed prune starts no interval.
  h.watchdog.check();
  h.watchdog.check();
  h.watchdog.check();
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         "[Storage] prune watchdog disk check failed: statvfs: no such file or directory\n",
                         "[Storage] prune failed: prune raw blocks: disk gone\n",
                         "[Storage] pruned raw+undo up to height 7 (disk free 1.00 GiB)\n",
                     }));
}

TEST(PruneWatchdog, ChecksAtOnceThenEveryPeriod) {
  Harness h;
  h.free_answers = {100 * kGiB};
  h.prune_answers = {std::int64_t{0}};
  h.watchdog.start();
  h.clock.wait_for_sleepers(1);
  EXPECT_EQ(h.probes(), 1u) << "the first check runs before the first wait";
  h.clock.advance(6h - 1ns);
  EXPECT_EQ(h.probes(), 1u);
  // Completes the six hours; the probe then happens on the task's thread, hence the loop that
  // waits for it.
  h.clock.advance(1ns);
  while (h.probes() < 2) std::this_thread::yield();
  h.clock.wait_for_sleepers(1);
  h.watchdog.stop();
  EXPECT_EQ(h.probes(), 2u);
}

}  // namespace
}  // namespace tarvel::ops
