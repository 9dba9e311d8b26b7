#pragma once
// Ring-verification telemetry: the shadow verifications of hybrid ring witnesses that the UTXO set
// performs while it connects blocks, counted per ring size with their latencies, and the ring size
// whose worst latency exceeded 50 ms. In memory only; it starts empty and grows until the process
// ends.
//
// Threading: one leaf lock guards the counters; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/state/utxo/chain_state.h"

namespace common {
class JsonWriter;
}

namespace tarvel::chain {

inline constexpr std::size_t kRingVerifyBuckets = 33;  // ring sizes 0..32
inline constexpr double kRingVerifyAnomalyThresholdMs = 50;

struct RingVerifyTelemetryBucket {
  std::uint32_t m = 0;  // ring size
  std::uint64_t samples = 0;
  std::uint64_t ok = 0;
  std::uint64_t fail = 0;
  double avg_ms = 0;
  double max_ms = 0;
  double cost_ratio = 0;  // this bucket's mean latency over the lowest sampled bucket's
  bool operator==(const RingVerifyTelemetryBucket&) const = default;
};

struct RingVerifyTelemetryAnomaly {
  std::uint32_t m = 0;
  double max_ms = 0;
  double threshold_ms = kRingVerifyAnomalyThresholdMs;
  std::string message = "max latency exceeded safety budget";
  bool operator==(const RingVerifyTelemetryAnomaly&) const = default;
};

struct RingVerifyTelemetrySnapshot {
  std::uint64_t samples = 0;
  std::uint64_t ok = 0;
  std::uint64_t fail = 0;
  double avg_ms = 0;
  std::vector<RingVerifyTelemetryBucket> buckets;  // sampled buckets, ascending ring size
  std::optional<RingVerifyTelemetryAnomaly> anomaly;
  bool operator==(const RingVerifyTelemetrySnapshot&) const = default;
};

// "samples", "ok", "fail", "avg_ms", "buckets" (each "m", "samples", "ok", "fail", "avg_ms",
// "max_ms", "cost_ratio"), and "anomaly" ("m", "max_ms", "threshold_ms", "message") only when
// there is one.
void write_json(common::JsonWriter& writer, const RingVerifyTelemetrySnapshot& snapshot);

class RingVerifyTelemetry final : public utxo::ShadowRingRecorder {
 public:
  // REQUIRES: buckets >= 1. Ring sizes from buckets - 1 up share the last bucket.
  explicit RingVerifyTelemetry(std::size_t buckets = kRingVerifyBuckets);

  void record_ring_verify(std::uint32_t ring_size, std::uint64_t elapsed_ns, bool ok) override;
  RingVerifyTelemetrySnapshot snapshot() const;

 private:
  struct Bucket {
    std::uint64_t count = 0, ok = 0, fail = 0, total_ns = 0, max_ns = 0;
  };
  mutable std::mutex mu_;
  std::uint64_t samples_ = 0;    // guarded by mu_
  std::uint64_t ok_ = 0;         // guarded by mu_
  std::uint64_t fail_ = 0;       // guarded by mu_
  std::vector<Bucket> buckets_;  // guarded by mu_; size fixed at construction
};

}  // namespace tarvel::chain
