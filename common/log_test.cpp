/*
 * Exercises Logger through sinks that capture its output in memory. The fixture fixes the clock
 * and uses UTC, so prefixes do not depend on the machine's time zone; the concurrency test builds
 * its own logger with no prefix.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace common {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // Logger holds a mutex and cannot be moved, so it must be returned directly as a temporary. Its
  // sink and clock refer to the fixture, which must outlive it.
  Logger make(LogPrefix prefix) {
    return Logger([this](std::string_view line) { lines.emplace_back(line); }, prefix, clock, /*utc=*/true);
  }

  FakeClock clock{Time::from_unix(1234567890)};  // 2009-02-13T23:31:30Z
  std::vector<std::string> lines;
};

TEST_F(LoggerTest, PrefixesAndNewlines) {
  struct Case {
    LogPrefix prefix;
    std::string_view message;
    std::string_view line;
  };
  const Case cases[] = {
      {LogPrefix::none, "plain", "plain\n"},
      {LogPrefix::none, "", "\n"},
      {LogPrefix::none, "ends with newline\n", "ends with newline\n"},
      {LogPrefix::timestamp, "started", "2009/02/13 23:31:30 started\n"},
      {LogPrefix::timestamp, "two\nlines", "2009/02/13 23:31:30 two\nlines\n"},
      {LogPrefix::info, "[Sync] height=5", "2009/02/13 23:31:30 INFO: [Sync] height=5\n"},
  };
  for (const Case& c : cases) {
    lines.clear();
    make(c.prefix).print(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST_F(LoggerTest, FollowsTheClock) {
  Logger log = make(LogPrefix::timestamp);
  log.print("a");
  // One hour past 23:31:30 crosses midnight, so the date must change as well.
  clock.advance(std::chrono::hours(1));
  log.printf("b={}", 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"2009/02/13 23:31:30 a\n", "2009/02/14 00:31:30 b=2\n"}));
}

TEST_F(LoggerTest, BracketedTags) {
  Logger log = make(LogPrefix::none);
  log.tagged({"Mine"}, "height={} hash={}", 5, "00ab");
  log.tagged({"MurokNative", "PayloadApply"}, "ok={}", true);
  log.tagged({}, "untagged");
  EXPECT_EQ(lines, (std::vector<std::string>{"[Mine] height=5 hash=00ab\n", "[MurokNative][PayloadApply] ok=true\n",
                                             "untagged\n"}));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  // The sink appends byte by byte with no lock of its own: only the logger keeps lines whole.
  std::string written;
  Logger log([&](std::string_view line) {
    for (char c : line) written.push_back(c);
  });
  constexpr int kThreads = 8, kLines = 200;
  {
    // The inner scope makes the jthreads join before the captured text is read, which needs no
    // lock after that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing t.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.printf("thread={} line={} padding=................................", t, i);
      });
    }
  }
  std::size_t count = 0;
  // Walks from newline to newline. A torn line would fail the start or end check, and a lost one
  // would leave the count short of 8 * 200 = 1600.
  for (std::size_t start = 0; start < written.size(); ++count) {
    const std::size_t end = written.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = written.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("thread=") && line.ends_with("padding=................................")) << line;
    start = end + 1;
  }
  EXPECT_EQ(count, std::size_t{kThreads * kLines});
}

}  // namespace
}  // namespace common
