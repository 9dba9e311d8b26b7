/*
 * Checks the telemetry through its public calls: timings go in with record_ring_verify, and the
 * snapshot and its JSON text are compared with figures worked out by hand. The cases cover an
 * empty recorder, clamping to the last bucket, a zero baseline and the strict anomaly limit. Each
 * test builds its own recorder, so no counts carry over.
 */
#include "tarvel/state/chain/ring_verify_telemetry.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace tarvel::chain {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(RingVerifyTelemetry, Empty) {
  RingVerifyTelemetry telemetry;
  // Equality with a default snapshot also shows that the average is 0, since NaN would compare
  // unequal.
  EXPECT_EQ(telemetry.snapshot(), RingVerifyTelemetrySnapshot{});
  EXPECT_EQ(*common::to_json(telemetry.snapshot()), "{\"samples\":0,\"ok\":0,\"fail\":0,\"avg_ms\":0,\"buckets\":[]}");
}

TEST(RingVerifyTelemetry, BucketsRatiosAndAnomaly) {
  RingVerifyTelemetry telemetry;
  telemetry.record_ring_verify(2, 30 * kMs, true);
  telemetry.record_ring_verify(16, 80 * kMs, false);
  telemetry.record_ring_verify(16, 40 * kMs, true);
  telemetry.record_ring_verify(40, 10 * kMs, true);  // beyond the last bucket: counts in bucket 32
  const auto s = telemetry.snapshot();
  EXPECT_EQ(s.samples, 4u);
  EXPECT_EQ(s.ok, 3u);
  EXPECT_EQ(s.fail, 1u);
  // (30 + 80 + 40 + 10) / 4 samples; averaging the three bucket means would give 33.3 instead.
  EXPECT_EQ(s.avg_ms, 40);
  ASSERT_EQ(s.buckets.size(), 3u);
  EXPECT_EQ(s.buckets[0], (RingVerifyTelemetryBucket{2, 1, 1, 0, 30, 30, 1}));
  // Mean (80 + 40) / 2 = 60, worst 80, and ratio 60 / 30 against ring size 2.
  EXPECT_EQ(s.buckets[1], (RingVerifyTelemetryBucket{16, 2, 1, 1, 60, 80, 2}));
  EXPECT_EQ(s.buckets[2].m, 32u);
  EXPECT_EQ(s.buckets[2].cost_ratio, 1.0 / 3);
  ASSERT_TRUE(s.anomaly);
  // The worst latency of 80 counts here, not the mean of 60; threshold and message keep their
  // defaults.
  EXPECT_EQ(*s.anomaly, (RingVerifyTelemetryAnomaly{16, 80}));
  EXPECT_EQ(*common::to_json(s),
            "{\"samples\":4,\"ok\":3,\"fail\":1,\"avg_ms\":40,\"buckets\":["
            "{\"m\":2,\"samples\":1,\"ok\":1,\"fail\":0,\"avg_ms\":30,\"max_ms\":30,\"cost_ratio\":1},"
            "{\"m\":16,\"samples\":2,\"ok\":1,\"fail\":1,\"avg_ms\":60,\"max_ms\":80,\"cost_ratio\":2},"
            "{\"m\":32,\"samples\":1,\"ok\":1,\"fail\":0,\"avg_ms\":10,\"max_ms\":10,\"cost_ratio\":0.3333333333333333}],"
            "\"anomaly\":{\"m\":16,\"max_ms\":80,\"threshold_ms\":50,\"message\":\"max latency exceeded safety budget\"}}");
}

// The smallest sampled ring is the baseline even when its mean rounds to 0 ns; the ratios then
// divide by 1.
TEST(RingVerifyTelemetry, BaselineIsTheSmallestSampledRingEvenAtZero) {
  RingVerifyTelemetry telemetry;
  telemetry.record_ring_verify(1, 0, true);
  telemetry.record_ring_verify(4, 10 * kMs, true);
  const auto s = telemetry.snapshot();
  ASSERT_EQ(s.buckets.size(), 2u);
  EXPECT_EQ(s.buckets[0].cost_ratio, 0);
  EXPECT_EQ(s.buckets[1].cost_ratio, double(10 * kMs));
}

TEST(RingVerifyTelemetry, AnomalyNeedsMoreThanFiftyMilliseconds) {
  RingVerifyTelemetry telemetry;
  telemetry.record_ring_verify(3, 50 * kMs, true);
  EXPECT_FALSE(telemetry.snapshot().anomaly);
  // Equal worst latencies: the smaller ring is named.
  telemetry.record_ring_verify(9, 51 * kMs, true);
  // Recorded after ring size 9, so bucket order and not arrival order settles the tie.
  telemetry.record_ring_verify(5, 51 * kMs, true);
  EXPECT_EQ(telemetry.snapshot().anomaly->m, 5u);
}

}  // namespace
}  // namespace tarvel::chain
