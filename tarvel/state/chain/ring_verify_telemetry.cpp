/*
 * Sorts verification timings into buckets by ring size and derives averages, cost ratios and at
 * most one anomaly from them. record_ring_verify adds to raw nanosecond counters, and snapshot
 * computes its figures from those counters under the same mutex. write_json works on the finished
 * copy, so it needs no lock.
 */
#include "tarvel/state/chain/ring_verify_telemetry.h"

#include <algorithm>

#include "common/json_writer.h"

namespace tarvel::chain {

namespace {
constexpr double kNsPerMs = 1'000'000;
}

// At least one bucket exists, so size() - 1 in record_ring_verify cannot wrap below zero.
RingVerifyTelemetry::RingVerifyTelemetry(std::size_t buckets) : buckets_(std::max<std::size_t>(buckets, 1)) {}

void RingVerifyTelemetry::record_ring_verify(std::uint32_t ring_size, std::uint64_t elapsed_ns, bool ok) {
  std::lock_guard lock(mu_);
  Bucket& bucket = buckets_[std::min<std::size_t>(ring_size, buckets_.size() - 1)];
  ++samples_;
  ++bucket.count;
  bucket.total_ns += elapsed_ns;
  bucket.max_ns = std::max(bucket.max_ns, elapsed_ns);
  if (ok) {
    ++ok_;
    ++bucket.ok;
  } else {
    ++fail_;
    ++bucket.fail;
  }
}

RingVerifyTelemetrySnapshot RingVerifyTelemetry::snapshot() const {
  std::lock_guard lock(mu_);
  RingVerifyTelemetrySnapshot s;
  s.samples = samples_;
  s.ok = ok_;
  s.fail = fail_;
  std::uint64_t total_ns = 0;
  std::uint64_t total_count = 0;
  // The mean latency of the smallest sampled ring, even when it rounds to 0 ns.
  std::optional<std::uint64_t> baseline_ns;
  for (const Bucket& bucket : buckets_) {
    total_ns += bucket.total_ns;
    total_count += bucket.count;
    // Buckets ascend by ring size, so the first non-empty one sets the baseline. Integer division
    // drops fractions of a nanosecond.
    if (!baseline_ns && bucket.count > 0) baseline_ns = bucket.total_ns / bucket.count;
  }
  // Covers both no samples and a zero mean; dividing by 1 then makes a ratio equal to the mean in
  // nanoseconds.
  const double ratio_base = double(baseline_ns.value_or(0) == 0 ? 1 : *baseline_ns);
  // Weighted by sample, not by bucket. The guard keeps an empty snapshot at 0 instead of NaN.
  if (total_count > 0) s.avg_ms = double(total_ns) / double(total_count) / kNsPerMs;

  for (std::uint32_t m = 0; m < buckets_.size(); ++m) {
    const Bucket& bucket = buckets_[m];
    // Also protects the division by bucket.count below.
    if (bucket.count == 0) continue;
    const std::uint64_t mean_ns = bucket.total_ns / bucket.count;
    const double max_ms = double(bucket.max_ns) / kNsPerMs;
    s.buckets.push_back({.m = m,
                         .samples = bucket.count,
                         .ok = bucket.ok,
                         .fail = bucket.fail,
                         .avg_ms = double(mean_ns) / kNsPerMs,
                         .max_ms = max_ms,
                         .cost_ratio = double(mean_ns) / ratio_base});
    // Both comparisons are strict: exactly 50 ms is no anomaly, and on a tie the smaller ring,
    // visited first, stays.
    if (max_ms > kRingVerifyAnomalyThresholdMs && (!s.anomaly || max_ms > s.anomaly->max_ms)) {
      s.anomaly = RingVerifyTelemetryAnomaly{.m = m, .max_ms = max_ms};
    }
  }
  return s;
}

namespace {

void write_json(common::JsonWriter& w, const RingVerifyTelemetryBucket& b) {
  w.begin_object()
      .field("m", b.m)
      .field("samples", b.samples)
      .field("ok", b.ok)
      .field("fail", b.fail)
      .field("avg_ms", b.avg_ms)
      .field("max_ms", b.max_ms)
      .field("cost_ratio", b.cost_ratio)
      .end_object();
}

void write_json(common::JsonWriter& w, const RingVerifyTelemetryAnomaly& a) {
  w.begin_object()
      .field("m", a.m)
      .field("max_ms", a.max_ms)
      .field("threshold_ms", a.threshold_ms)
      .field("message", a.message)
      .end_object();
}

}  // namespace

void write_json(common::JsonWriter& w, const RingVerifyTelemetrySnapshot& s) {
  w.begin_object().field("samples", s.samples).field("ok", s.ok).field("fail", s.fail).field("avg_ms", s.avg_ms);
  w.key("buckets").begin_array();
  for (const RingVerifyTelemetryBucket& bucket : s.buckets) write_json(w, bucket);
  w.end_array();
  // The key is written inside the branch, as a key without a value would break the JSON.
  if (s.anomaly) {
    w.key("anomaly");
    write_json(w, *s.anomaly);
  }
  w.end_object();
}

}  // namespace tarvel::chain
