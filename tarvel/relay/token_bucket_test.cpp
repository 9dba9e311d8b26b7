#include "tarvel/relay/token_bucket.h"

#include <gtest/gtest.h>

namespace tarvel::relay {
namespace {

using namespace std::chrono_literals;
using Time = common::Clock::SteadyTime;

TEST(TokenBucket, RefillIsExactAndAddsUpShortIntervals) {
  TokenBucket bucket = TokenBucket::full(3);
  const Time start{};
  bucket.refill(start);  // the first refill only notes the time
  EXPECT_EQ(bucket.tokens, 3);
  EXPECT_TRUE(bucket.take(3));
  EXPECT_FALSE(bucket.take(1));
  bucket.refill(start + 300ms);  // 0.9 of a token: nothing, and the interval is kept
  EXPECT_EQ(bucket.tokens, 0);
  bucket.refill(start + 400ms);  // 1.2 tokens since the last refill: one
  EXPECT_EQ(bucket.tokens, 1);
  EXPECT_EQ(*bucket.last, start + 400ms);
  bucket.refill(start + 300ms);  // time going back adds nothing
  EXPECT_EQ(bucket.tokens, 1);
}

TEST(TokenBucket, LongPausesFillToCapacityWithoutOverflow) {
  TokenBucket bucket = TokenBucket::full(1'048'576);
  const Time start{};
  bucket.refill(start);
  ASSERT_TRUE(bucket.take(1'048'576));
  bucket.refill(start + 24h * 365 * 200);  // nanoseconds x rate is far beyond 64 bits
  EXPECT_EQ(bucket.tokens, 1'048'576);
  TokenBucket huge = TokenBucket::full(INT64_MAX);
  huge.refill(start);
  ASSERT_TRUE(huge.take(INT64_MAX));
  huge.refill(start + 1h);
  EXPECT_EQ(huge.tokens, INT64_MAX);
}

}  // namespace
}  // namespace tarvel::relay
