/*
 * Drives the token take and the two prunes against a real database file, with a fake clock that
 * moves only when a test advances it. The fixture reads rows back through the separate raw
 * connection, so the expectations cover what was stored as well as what was returned. The last
 * test forks two processes to show that they share one bucket.
 */
#include "tarvel/merchant/store/rate_limits.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/process_test_support.h"
#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using std::chrono::seconds;

class RateLimits : public testing::StoreTest {
 protected:
  bool take(std::string_view key, std::int64_t limit = 10, common::Duration window = seconds(60)) {
    return take_rate_limit_token(*store_, key, limit, window);
  }
  // "tokens reset_at updated_at" of the bucket, times relative to the test's start.
  std::string bucket(std::string_view key) {
    SQLite::Statement query(*raw_, "SELECT tokens, reset_at, updated_at FROM rate_limit_buckets WHERE bucket_key = ?1");
    query.bind(1, std::string(key));
    if (!query.executeStep()) return "absent";
    const std::int64_t start = testing::kTestNow.unix_seconds();
    return fmt::format("{} {} {}", query.getColumn(0).getDouble(), query.getColumn(1).getInt64() - start,
                       query.getColumn(2).getInt64() - start);
  }
};

TEST_F(RateLimits, AWindowAllowsItsLimitAndARefusalNeverMovesItsEnd) {
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(take("1.2.3.4|/login|GET")) << "request " << i;
  EXPECT_FALSE(take("1.2.3.4|/login|GET"));
  EXPECT_EQ(bucket("1.2.3.4|/login|GET"), "0 60 0");

  clock_.advance(seconds(59));
  // One second before the end at 60 the window still holds, so nothing is refilled.
  EXPECT_FALSE(take("1.2.3.4|/login|GET"));
  EXPECT_EQ(bucket("1.2.3.4|/login|GET"), "0 60 59") << "a refusal stamps the bucket, not its window";
  clock_.advance(seconds(1));
  EXPECT_TRUE(take("1.2.3.4|/login|GET"));
  // At 60 s the bucket is refilled to 10 and one token is taken, which leaves 9; the new end is 60
  // + 60 = 120.
  EXPECT_EQ(bucket("1.2.3.4|/login|GET"), "9 120 60") << "the first request after the end opens a window";
}

TEST_F(RateLimits, KeysLimitsAndWindows) {
  EXPECT_TRUE(take("1.2.3.4|/api|GET", 1));
  EXPECT_FALSE(take("1.2.3.4|/api|GET", 1));
  EXPECT_TRUE(take("1.2.3.4|/api|POST", 1)) << "the method is part of the key";

  EXPECT_FALSE(take("zero", 0));
  EXPECT_FALSE(take("negative", -3));

  for (const common::Duration window :
       {common::Duration::zero(), common::Duration(std::chrono::milliseconds(999)), common::Duration(-seconds(5))}) {
    // Without this, the next round would find the row of the previous one, with 4 tokens left, and
    // never use its own window.
    raw_->exec("DELETE FROM rate_limit_buckets");
    EXPECT_TRUE(take("short", 5, window));
    EXPECT_EQ(bucket("short"), "4 60 0");
  }
}

TEST_F(RateLimits, PruningDropsEndedWindowsAndOldUsage) {
  EXPECT_TRUE(take("early", 1));
  clock_.advance(seconds(30));
  EXPECT_TRUE(take("late", 1));
  clock_.advance(seconds(30));  // "early" ends now, "late" in 30 s
  EXPECT_EQ(prune_rate_limit_buckets(*store_, clock_.now()).value(), 1);
  EXPECT_EQ(bucket("early"), "absent");
  EXPECT_EQ(bucket("late"), "0 90 30");
  EXPECT_TRUE(take("early", 1)) << "a pruned key starts as a new one";

  // Integer division rounds down to the start of the minute: 125 would give 120.
  const std::int64_t minute = clock_.now().unix_seconds() / 60 * 60;
  raw_->exec(
      fmt::format("INSERT INTO api_key_usage_counters VALUES ('key_1', {0}, 3), ('key_1', {1}, 1), "
                  "('key_2', {1}, 8)",
                  minute - 60, minute));
  // The bound is exclusive: the counter a minute earlier goes, and the two that begin at `minute`
  // stay.
  EXPECT_EQ(prune_api_key_usage(*store_, common::Time::from_unix(minute)).value(), 1);
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM api_key_usage_counters").getInt(), 2);
}

// A plain TEST, because the fixture keeps connections open, which must not happen across a fork.
TEST(RateLimitProcesses, TwoProcessesDrawOnOneBucket) {
  common::testing::TempDir temp;
  const auto path = temp.path() / "merchant.sqlite";
  ASSERT_TRUE(Store::open(path).has_value());  // created, then closed again before the fork

  constexpr int kLimit = 10;
  testing::Pipe start;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(testing::fork_child([&] {
      // The child's own copy of the write end would otherwise keep its `receive` from ever seeing
      // the end of input.
      start.close_end(1);
      common::FakeClock clock(testing::kTestNow);  // both in one window, whatever the real time
      auto store = Store::open(path, {.clock = &clock});
      if (!store) return 99;
      start.receive();  // the end of input releases both at once
      int allowed = 0;
      for (int n = 0; n < kLimit; ++n) allowed += take_rate_limit_token(**store, "shared", kLimit, seconds(60));
      // The count travels as the exit status, so it must stay small; 99 for a failed open, or 128
      // and more for a signal, exceeds kLimit and fails the parent's check.
      return allowed;
    }));
    ASSERT_GT(children.back(), 0);
  }
  start.close_end(1);
  int allowed = 0;
  for (pid_t child : children) {
    const int status = testing::wait_child(child);
    ASSERT_LE(status, kLimit);
    allowed += status;
  }
  // The two make 20 attempts between them; any split, such as 7 and 3, is fine as long as the sum
  // is 10.
  EXPECT_EQ(allowed, kLimit);
  SQLite::Database db(path.string());
  EXPECT_EQ(db.execAndGet("SELECT tokens FROM rate_limit_buckets WHERE bucket_key = 'shared'").getDouble(), 0);
}

}  // namespace
}  // namespace tarvel::merchant
