#pragma once
// A token bucket of bytes: the gateway's per-address and per-node budgets for bridged traffic.

#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace tarvel::relay {

struct TokenBucket {
  std::int64_t capacity = 0;  // most tokens held
  std::int64_t rate = 0;      // tokens added per second
  std::int64_t tokens = 0;
  std::optional<common::Clock::SteadyTime> last;  // time of the last refill; none before the first

  // A full bucket: capacity, rate and tokens all `per_second`, so the burst is one second's worth.
  static TokenBucket full(std::int64_t per_second) { return {per_second, per_second, per_second, std::nullopt}; }

  // Adds floor(elapsed nanoseconds x rate / 1e9) tokens, capped at capacity, computed without
  // overflow however long the pause. The first call only notes the time; an interval that earns
  // less than one token leaves `last` alone, so short intervals add up.
  void refill(common::Clock::SteadyTime now);

  // Takes n tokens when there are that many. REQUIRES: n > 0.
  bool take(std::int64_t n);
};

}  // namespace tarvel::relay
